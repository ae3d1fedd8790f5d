"""Argument binding and scalar conversions: every message, every converter's edges, and that
failing calls change nothing and keep no reference to their arguments."""
import ctypes
import sys
import warnings
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from conftest import COMBOS

# ---------------------------------------------------------------------------------------------
# Binding: (method, positional, keywords, message), for both families unless a row names one.
# The constructor is the method None.

U = "add_unary_term"
P = "add_pairwise_term"
N = "add_node"
B = "add_pairwise_terms_parallel"
BOTH = [
    (U, (), {}, "add_unary_term() takes exactly 3 positional arguments (0 given)"),
    (U, (0, 1, 2, 3), {}, "add_unary_term() takes exactly 3 positional arguments (4 given)"),
    (U, (0, 1, 2, 3), {"e0": 1}, "add_unary_term() takes exactly 3 positional arguments (4 given)"),
    (U, (0,), {"foo": 1}, "add_unary_term() takes exactly 3 positional arguments (1 given)"),
    (U, (), {"e0": 1, "e1": 2}, "add_unary_term() takes exactly 3 positional arguments (0 given)"),
    (U, (0, 1, 2), {"i": 0}, "add_unary_term() got multiple values for keyword argument 'i'"),
    (U, (0, 1), {"e1": 2, "foo": 3}, "add_unary_term() got an unexpected keyword argument 'foo'"),
    (U, (0, 1), {"foo": 3, "e1": 2}, "add_unary_term() got an unexpected keyword argument 'foo'"),
    (U, (0, 1, 2), {"foo": 1, "i": 0}, "add_unary_term() got an unexpected keyword argument 'foo'"),
    (U, (0, 1, 2), {"e0": 1, "foo": 1}, "add_unary_term() got multiple values for keyword argument 'e0'"),
    ("add_unary_terms", (None,), {}, "add_unary_terms() takes exactly 3 positional arguments (1 given)"),
    (P, (0, 1, 0, 0, 0), {}, "add_pairwise_term() takes exactly 6 positional arguments (5 given)"),
    (P, (0, 1), {"e00": 0, "e10": 0}, "add_pairwise_term() takes exactly 6 positional arguments (3 given)"),
    ("add_pairwise_terms", (), {"i": None}, "add_pairwise_terms() takes exactly 6 positional arguments (1 given)"),
    ("add_pairwise_terms", (None,) * 6, {"e11": None}, "add_pairwise_terms() got multiple values for keyword argument 'e11'"),
    (None, (10,), {"expected_nodes": 1}, "__cinit__() got multiple values for keyword argument 'expected_nodes'"),
    (None, (), {"expected_nodes": 1, "foo": 1, "bar": 2}, "__cinit__() got an unexpected keyword argument 'foo'"),
    (None, (), {"foo": 1, "expected_nodes": -1}, "__cinit__() got an unexpected keyword argument 'foo'"),
]
SERIAL_ONLY = [
    (None, (1, 2, 3, 4), {}, "__cinit__() takes at most 3 positional arguments (4 given)"),
    (None, (1, 2, 3, 4), {"foo": 1}, "__cinit__() takes at most 3 positional arguments (4 given)"),
    (None, (), {"expected_blocks": 1}, "__cinit__() got an unexpected keyword argument 'expected_blocks'"),
]
PARALLEL_ONLY = [
    (None, (1, 2, 3, 4, 5), {}, "__cinit__() takes at most 4 positional arguments (5 given)"),
    (None, (1, 2, 3, 4, 5), {"expected_blocks": 1}, "__cinit__() takes at most 4 positional arguments (5 given)"),
    (None, (1, 2, 3), {"expected_blocks": 1, "expect_nonsubmodular": 0}, "__cinit__() got multiple values for keyword argument 'expect_nonsubmodular'"),
    (None, (), {"blocks": 2}, "__cinit__() got an unexpected keyword argument 'blocks'"),
    (None, (), {"expected_blocks": 2, "expected_nodes": 1, "blocks": 2}, "__cinit__() got an unexpected keyword argument 'blocks'"),
    (N, (), {}, "add_node() takes at least 1 positional argument (0 given)"),
    (N, (), {"block": 1}, "add_node() takes at least 1 positional argument (0 given)"),
    (N, (), {"foo": 1}, "add_node() takes at least 1 positional argument (0 given)"),
    (N, (), {"block": 1, "foo": 1}, "add_node() takes at least 1 positional argument (0 given)"),
    (N, (1, 2, 3), {}, "add_node() takes at most 2 positional arguments (3 given)"),
    (N, (1, 2, 3), {"block": 0}, "add_node() takes at most 2 positional arguments (3 given)"),
    (N, (5,), {"num": 3}, "add_node() got multiple values for keyword argument 'num'"),
    (N, (5, 1), {"block": 2}, "add_node() got multiple values for keyword argument 'block'"),
    (N, (5,), {"foo": 1}, "add_node() got an unexpected keyword argument 'foo'"),
    (N, (5,), {"foo": 1, "num": 2}, "add_node() got an unexpected keyword argument 'foo'"),
    (N, (5,), {"num": 2, "foo": 1}, "add_node() got multiple values for keyword argument 'num'"),
    (N, (), {"num": 1, "block": 0, "blocks": 1}, "add_node() got an unexpected keyword argument 'blocks'"),
    (B, (None,) * 5, {}, "add_pairwise_terms_parallel() takes exactly 6 positional arguments (5 given)"),
    (B, (None,) * 2, {"e00": None, "e01": None, "e11": None}, "add_pairwise_terms_parallel() takes exactly 6 positional arguments (4 given)"),
    (B, (None,) * 7, {}, "add_pairwise_terms_parallel() takes exactly 6 positional arguments (7 given)"),
    (B, (), {}, "add_pairwise_terms_parallel() takes exactly 6 positional arguments (0 given)"),
    (B, (None,) * 6, {"i": None}, "add_pairwise_terms_parallel() got multiple values for keyword argument 'i'"),
    (B, (None,) * 6, {"x": None}, "add_pairwise_terms_parallel() got an unexpected keyword argument 'x'"),
]

def family_cases(both, serial_only, parallel_only):
    """(type, *row) for every type and every row that applies to its family."""
    return [pytest.param(c, *row, id=f"{c.name}-{k}")
            for c in COMBOS
            for k, row in enumerate(both + (parallel_only if c.parallel else serial_only))]


def call(s_or_type, method, args, kwargs):
    if method is None:
        return s_or_type(*args, **kwargs)
    return getattr(s_or_type, method)(*args, **kwargs)


@pytest.mark.parametrize("combo,method,args,kwargs,message",
                         family_cases(BOTH, SERIAL_ONLY, PARALLEL_ONLY))
def test_binding_errors(combo, method, args, kwargs, message):
    s = combo.type()
    s.add_node(2)
    with pytest.raises(TypeError) as info:
        call(combo.type if method is None else s, method, args, kwargs)
    assert str(info.value) == message
    assert s.add_node(0) == 2
    s.solve()
    assert s.compute_twice_energy() == 0  # nothing was added


def call_with_raw_keywords(callable_, args, kwargs):
    """Calls through the C API, which (unlike Python syntax) lets any key through."""
    api = ctypes.pythonapi.PyObject_Call
    api.restype = ctypes.py_object
    api.argtypes = [ctypes.py_object] * 3
    return api(callable_, args, kwargs)


@pytest.mark.parametrize("combo,method,args,kwargs,function", family_cases([
    (U, (0, 1, 2), {1: 2}, "add_unary_term"),
    (U, (0,), {"e0": 1, "e1": 2, 3: 4}, "add_unary_term"),
    ("add_pairwise_terms", (None,) * 6, {b"i": None}, "add_pairwise_terms"),
    (None, (), {"expected_nodes": 1, 2: 3}, "__cinit__"),
], [], [
    (N, (1,), {1: 2}, "add_node"),
    (N, (), {"num": 1, "block": 0, 5: 1}, "add_node"),
    (B, (None,) * 5, {"e11": None, b"x": None}, "add_pairwise_terms_parallel"),
    (None, (), {"expected_blocks": 1, 2: 3}, "__cinit__"),
]))
def test_keywords_must_be_strings(combo, method, args, kwargs, function):
    s = combo.type()
    s.add_node(1)
    target = combo.type if method is None else getattr(s, method)
    with pytest.raises(TypeError) as info:
        call_with_raw_keywords(target, args, kwargs)
    assert str(info.value) == f"{function}() keywords must be strings"


class Key(str):
    pass


def test_keywords_bind_by_name_in_any_order(combo):
    results = []
    for args, kwargs in [((0, 3, 5), {}), ((), {"e1": 5, "i": 0, "e0": 3}),
                         ((0,), {"e1": 5, "e0": 3}), ((0,), {Key("e1"): 5, Key("e0"): 3})]:
        s = combo.type()
        s.add_node(1)
        s.add_unary_term(*args, **kwargs)
        results.append(s.compute_twice_energy())
        s.solve()
        results.append((s.get_label(0), s.compute_twice_energy()))
    assert results == [6, (0, 6)] * 4


@pytest.mark.parametrize("combo,call_", family_cases([
    (lambda s: s.get_label(),), (lambda s: s.get_label(0, 0),), (lambda s: s.get_label(i=0),),
    (lambda s: s.solve(1),), (lambda s: s.compute_twice_energy(None),),
    (lambda s: s.compute_weak_persistencies(x=1),), (lambda s: s.compute_twice_energy(0),),
], [
    (lambda s: s.add_node(num=1),), (lambda s: s.add_node(),), (lambda s: s.add_node(1, 2),),
], [
    (lambda s: s.set_num_threads(),), (lambda s: s.set_num_threads(1, 2),),
    (lambda s: s.set_num_threads(n=1),), (lambda s: s.get_num_threads(1),),
    (lambda s: s.compute_weak_persistencies(None),),
]))
def test_positional_only_methods_refuse_keywords_and_counts(combo, call_):
    import traceback

    s = combo.type()
    s.add_node(1)
    threads = s.get_num_threads() if combo.parallel else None
    with pytest.raises(TypeError) as info:
        call_(s)
    # The interpreter refuses the call before the method runs: no entry of the method.
    assert not any(e.name.startswith("tavik._tavik.")
                   for e in traceback.extract_tb(info.value.__traceback__))
    assert s.add_node(0) == 1
    if combo.parallel:
        assert s.get_num_threads() == threads


# ---------------------------------------------------------------------------------------------
# Scalar conversions.

class IntOnly:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class IndexOnly:
    def __index__(self):
        return 1


class FloatOnly:
    def __float__(self):
        return 2.5


class IntSub(int):
    pass


NEG = "can't convert negative value to {}"
TOO_LARGE_16 = "value too large to convert to int16_t"
INT_REQUIRED = "an integer is required"
# Outcomes: an int (the converted value), or (exception type, message or None for the
# interpreter's own text).
OVERFLOW = (OverflowError, None)

SIZE_CASES = [
    (0, 0), (3, 3), (True, 1), (False, 0), (2.9, 2), (-0.5, 0), (IntSub(2), 2),
    (IntOnly(2), 2), (np.int64(3), 3), (Decimal("2.5"), 2), (Fraction(7, 2), 3),
    (-1, (OverflowError, NEG.format("size_t"))),
    (-2**70, (OverflowError, NEG.format("size_t"))),
    (-1.5, (OverflowError, NEG.format("size_t"))),
    (2**64, OVERFLOW),
    (None, (TypeError, INT_REQUIRED)), ("3", (TypeError, INT_REQUIRED)),
    (IndexOnly(), (TypeError, INT_REQUIRED)), (b"1", (TypeError, INT_REQUIRED)),
    (float("nan"), (ValueError, None)), (float("inf"), (OverflowError, None)),
    (IntOnly(2.0), (TypeError, "__int__ returned non-int (type float)")),
    (IntOnly("2"), (TypeError, "__int__ returned non-int (type str)")),
    (IntOnly(KeyError("inner")), (KeyError, None)),
]


def outcome(f, value):
    try:
        return f(value)
    except (TypeError, ValueError, OverflowError, KeyError, IndexError) as e:
        return type(e), str(e)


def check(got, expected):
    if isinstance(expected, tuple):
        assert isinstance(got, tuple) and got[0] is expected[0], got
        if expected[1] is not None:
            assert got[1] == expected[1]
    else:
        assert got == expected and not isinstance(got, tuple)


@pytest.mark.parametrize("value,expected", SIZE_CASES)
def test_count_conversion(combo, value, expected):
    s = combo.type()

    def add(v):
        first = s.add_node(v)
        return s.add_node(0) - first

    check(outcome(add, value), expected)
    if isinstance(expected, tuple):
        assert s.add_node(0) == 0
        check(outcome(combo.type, value), expected)  # expected_nodes converts alike


def index_cases(combo):
    bits = combo.node_bits
    name = f"uint{bits}_t"
    n = 3  # nodes in the solver
    out_of_range = lambda i: (IndexError, f"Node index {i} out of range for {n} nodes.")
    return [
        (0, 0), (2, 2), (True, 1), (2.9, 2), (-0.5, 0), (IntOnly(1), 1), (np.uint64(2), 2),
        (3, out_of_range(3)),
        (2**bits - 1, out_of_range(2**bits - 1)),
        (2**32, OVERFLOW if bits == 32 else out_of_range(2**32)),
        (2**bits, OVERFLOW),
        (-1, (OverflowError, NEG.format(name))),
        (-2**70, (OverflowError, NEG.format(name))),
        (None, (TypeError, INT_REQUIRED)), ("0", (TypeError, INT_REQUIRED)),
        (IndexOnly(), (TypeError, INT_REQUIRED)),
        (float("nan"), (ValueError, None)),
        (IntOnly(1.0), (TypeError, "__int__ returned non-int (type float)")),
    ]


def labelled(combo, labels):
    """A solved solver whose node k is labelled labels[k]."""
    s = combo.type()
    s.add_node(len(labels))
    for k, label in enumerate(labels):
        s.add_unary_term(k, 1 if label else 0, 0 if label else 1)
    s.solve()
    return s


def odd_node(combo, add_term):
    """The node that add_term(solver) reached: every node of three is drawn to label 1, and the
    term that add_term adds draws its node to 0."""
    s = combo.type()
    s.add_node(3)
    for k in range(3):
        s.add_unary_term(k, 2, 0)
    add_term(s)
    s.solve()
    labels = [s.get_label(k) for k in range(3)]
    assert sorted(labels) == [0, 1, 1], labels
    return labels.index(0)


def test_node_index_conversion(combo):
    """Each outcome is the node that the converted index reached, or the error."""
    # Node k is labelled by bit b of k in solver b, so two labels name the node.
    by_bit = [labelled(combo, [(k >> b) & 1 for k in range(3)]) for b in range(2)]
    for value, expected in index_cases(combo):
        other = 1 if expected == 0 else 0  # a node other than the one expected
        check(outcome(lambda v: sum(s.get_label(v) << b for b, s in enumerate(by_bit)), value),
              expected)
        check(outcome(lambda v: odd_node(combo, lambda s: s.add_unary_term(v, 0, 4)), value),
              expected)
        # The term costs 4 for label 1 of its first node or of its second.
        check(outcome(lambda v: odd_node(
            combo, lambda s: s.add_pairwise_term(v, other, 0, 0, 4, 4)), value), expected)
        check(outcome(lambda v: odd_node(
            combo, lambda s: s.add_pairwise_term(other, v, 0, 4, 0, 4)), value), expected)


def energy_cases(combo):
    if combo.cap == "Int16":
        return [(32767, 32767), (-32768, -32768), (2.9, 2), (-2.9, -2), (True, 1),
                (IntOnly(-5), -5), (np.int16(-3), -3),
                (32768, (OverflowError, TOO_LARGE_16)), (-32769, (OverflowError, TOO_LARGE_16)),
                (2**31 - 1, (OverflowError, TOO_LARGE_16)),
                (-2**31, (OverflowError, TOO_LARGE_16)),
                (2**31, OVERFLOW), (-2**31 - 1, OVERFLOW), (2**80, OVERFLOW),
                (None, (TypeError, INT_REQUIRED)), ("1", (TypeError, INT_REQUIRED)),
                (IndexOnly(), (TypeError, INT_REQUIRED)), (float("inf"), (OverflowError, None))]
    if combo.cap == "Int32":
        return [(2**31 - 1, 2**31 - 1), (-2**31, -2**31), (-7.99, -7),
                (2**31, OVERFLOW), (-2**31 - 1, OVERFLOW), (None, (TypeError, INT_REQUIRED)),
                (float("nan"), (ValueError, None))]
    if combo.cap == "Int64":
        return [(2**61, 2**61), (-2**61, -2**61), (2.0**61, 2**61),
                (2**63, OVERFLOW), (-2**63 - 1, OVERFLOW),
                (IntOnly(2.5), (TypeError, "__int__ returned non-int (type float)"))]
    floats = [(3, 3.0), (True, 1.0), (2.5, 2.5), (FloatOnly(), 2.5), (IndexOnly(), 1.0),
              (np.float32(0.5), 0.5), ("1", (TypeError, None)), (None, (TypeError, None)),
              (2**2000, OVERFLOW)]
    if combo.cap == "Float32":
        return floats + [(0.1, float(np.float32(0.1))), (16777217, 16777216.0),
                         (1e39, float("inf")), (-1e39, float("-inf")), (3.5e38, float("inf")),
                         (1e-50, 0.0)]
    return floats + [(0.1, 0.1), (1e39, 1e39), (16777217, 16777217.0)]


def test_energy_conversion(combo):
    def converted(v):
        # Before any solve every label is -1 (read as 0): the twice-energy is 2 * e0.
        s = combo.type()
        s.add_node(1)
        s.add_unary_term(0, v, 0)
        return s.compute_twice_energy() / 2 if combo.floating else s.compute_twice_energy() // 2

    for value, expected in energy_cases(combo):
        check(outcome(converted, value), expected)


@pytest.mark.parametrize("combo", [c for c in COMBOS if c.floating], ids=repr)
def test_nan_energy_is_passed_on(combo):
    s = combo.type()
    s.add_node(1)
    s.add_unary_term(0, float("nan"), 0)
    assert np.isnan(s.compute_twice_energy())


def test_int_subclass_from_int_warns(combo):
    s = combo.type()
    with pytest.warns(DeprecationWarning) as record:
        assert s.add_node(IntOnly(True)) == 0
    assert str(record[0].message) == (
        "__int__ returned non-int (type bool).  The ability to return an instance of a strict "
        "subclass of int is deprecated, and may be removed in a future version of Python.")
    assert s.add_node(0) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            s.add_node(IntOnly(IntSub(4)))
    assert s.add_node(0) == 1


def test_converters_of_one_call_run_in_parameter_order(combo):
    s = combo.type()
    s.add_node(2)
    order = []

    class Spy:
        def __init__(self, name, fail=False):
            self.name, self.fail = name, fail

        def __int__(self):
            order.append(self.name)
            if self.fail:
                raise ArithmeticError(self.name)
            return 0

        __float__ = lambda self: float(self.__int__())

    with pytest.raises(ArithmeticError):
        s.add_pairwise_term(e11=Spy("e11"), e00=Spy("e00"), j=Spy("j"), i=Spy("i"),
                            e01=Spy("e01", fail=True), e10=Spy("e10"))
    assert order == ["i", "j", "e00", "e01"]
    order.clear()
    with pytest.raises(ArithmeticError):
        combo.type(expected_pairwise_terms=Spy("b", fail=True), expected_nodes=Spy("a"))
    assert order == ["a", "b"]
    if combo.parallel:
        class Flag:
            def __bool__(self):
                order.append("flag")
                raise ValueError("flag")

        order.clear()
        with pytest.raises(ValueError):  # the flag converts before expected_blocks
            combo.type(expected_blocks=Spy("d", fail=True), expect_nonsubmodular=Flag(),
                       expected_nodes=Spy("a"))
        assert order == ["a", "flag"]
        order.clear()
        with pytest.raises(ArithmeticError):  # block is not converted once num failed
            s.add_node(block=Spy("block", fail=True), num=Spy("num", fail=True))
        assert order == ["num"]
        order.clear()
        with pytest.raises(ArithmeticError):
            s.add_node(block=Spy("block", fail=True), num=Spy("num"))
        assert order == ["num", "block"]
    assert s.add_node(0) == 2
    s.solve()
    assert s.compute_twice_energy() == 0


def test_failing_calls_keep_no_reference_to_their_arguments(combo):
    s = combo.type()
    s.add_node(2)
    big = 2**2000
    text = "not a number"
    arr = np.zeros(3, dtype=np.float64 if combo.cap != "Float64" else np.int8)
    idx = combo.nodes([0, 1, 5])
    objs = [big, text, arr, idx]
    before = [sys.getrefcount(o) for o in objs]
    failing = [
        lambda: s.add_node(big), lambda: s.add_node(text), lambda: s.get_label(big),
        lambda: s.add_unary_term(big, 0, 0), lambda: s.add_unary_term(0, text, 0),
        lambda: s.add_unary_term(0, 0, 0, foo=big), lambda: s.add_unary_term(0, e0=text),
        lambda: s.add_pairwise_term(0, 1, 0, 0, 0, big),
        lambda: s.add_unary_terms(None, arr, arr), lambda: s.add_unary_terms(idx, None, None),
        lambda: s.add_pairwise_terms(idx, idx, arr, arr, arr, text),
        lambda: s.add_unary_terms(idx, combo.caps([0, 0, 0]), combo.caps([0, 0, 0])),
        lambda: combo.type(big), lambda: combo.type(text), lambda: combo.type(0, 0, 0, big),
        lambda: combo.type(0, 0, 0, 0, big), lambda: combo.type(expected_nodes=1, foo=big),
    ]
    if combo.parallel:
        caps = combo.caps([0, 0, 0])
        failing += [
            lambda: s.add_node(1, big), lambda: s.add_node(num=1, block=text),
            lambda: s.add_node(big, block=text), lambda: s.set_num_threads(big),
            lambda: s.set_num_threads(text), lambda: combo.type(expected_blocks=big),
            lambda: s.add_pairwise_terms_parallel(idx, idx, arr, arr, arr, text),
            lambda: s.add_pairwise_terms_parallel(idx, idx, caps, caps, caps, None),
            lambda: s.add_pairwise_terms_parallel(idx, idx, caps, caps, caps, caps),  # node 5
            lambda: s.add_pairwise_terms_parallel(i=idx, j=idx, e00=caps, e01=caps, e10=caps,
                                                  e11=caps, e12=big),
        ]
    for f in failing:
        with pytest.raises((TypeError, ValueError, OverflowError, AssertionError, IndexError)):
            f()
    assert [sys.getrefcount(o) for o in objs] == before
    s.solve()
    assert s.compute_twice_energy() == 0


# ---------------------------------------------------------------------------------------------
# Every error raised by a method or constructor carries one entry naming it.

ENTRY_CASES = [
    ("__cinit__", lambda t, s: t(1, 2, 3, 4, 5)),
    ("__cinit__", lambda t, s: t(-1)),
    ("add_node", lambda t, s: s.add_node("1")),
    ("add_node", lambda t, s: s.add_node(2**64 - 1)),
    ("get_label", lambda t, s: s.get_label(-1)),
    ("get_label", lambda t, s: s.get_label(9)),
    ("add_unary_term", lambda t, s: s.add_unary_term(0, 0, 0, x=1)),
    ("add_unary_term", lambda t, s: s.add_unary_term(0, None, 0)),
    ("add_unary_terms", lambda t, s: s.add_unary_terms(None, None, [1])),
    ("add_unary_terms", lambda t, s: s.add_unary_terms(None, None, np.zeros(1, np.int8))),
    ("add_pairwise_term", lambda t, s: s.add_pairwise_term(0, 5, 0, 0, 0, 0)),
    ("add_pairwise_terms", lambda t, s: s.add_pairwise_terms(None, None, None, None, None,
                                                             np.zeros((1, 1)))),
    ("__reduce__", lambda t, s: s.__reduce__()),
    ("__setstate__", lambda t, s: s.__setstate__(0)),
]
PARALLEL_ENTRY_CASES = [
    ("__cinit__", lambda t, s: t(expected_blocks=-1)),
    ("add_node", lambda t, s: s.add_node(1, -1)),
    ("add_node", lambda t, s: s.add_node(1, block=None)),
    ("add_node", lambda t, s: s.add_node(block=1)),
    ("add_pairwise_terms_parallel", lambda t, s: s.add_pairwise_terms_parallel(*[None] * 6)),
    ("add_pairwise_terms_parallel", lambda t, s: s.add_pairwise_terms_parallel(*[None] * 5)),
    ("add_pairwise_terms_parallel",
     lambda t, s: s.add_pairwise_terms_parallel(None, None, None, None, None, [0])),
    ("add_pairwise_terms_parallel",  # the engine refuses node 5 of 2
     lambda t, s: s.add_pairwise_terms_parallel(COMBO_OF[t].nodes([5]), COMBO_OF[t].nodes([0]),
                                                *[COMBO_OF[t].caps([1])] * 4)),
    ("add_node", lambda t, s: (s.solve(), s.add_node(1))),  # the engine refuses after solve
    ("set_num_threads", lambda t, s: s.set_num_threads(-1)),
    ("set_num_threads", lambda t, s: s.set_num_threads("4")),
]
COMBO_OF = {c.type: c for c in COMBOS}


def entry_cases():
    cases = []
    for c in COMBOS:
        rows = ENTRY_CASES + (PARALLEL_ENTRY_CASES if c.parallel else [])
        cases += [pytest.param(c, *row, id=f"{c.name}-{k}-{row[0]}") for k, row in enumerate(rows)]
    return cases


@pytest.mark.parametrize("combo,method,call_", entry_cases())
def test_errors_carry_the_entry_of_their_method(combo, method, call_):
    import traceback

    s = combo.type()
    s.add_node(2)
    with pytest.raises(Exception) as info:
        call_(combo.type, s)
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == f"tavik._tavik.{combo.name}.{method}"
    assert entry.filename.startswith("tavik/src/")
    assert entry.lineno > 0


# Errors and the line of their entry: (method, call, where). Those of binding, converting and
# acquiring the arrays are entered at the method's definition (the line that names it); later
# ones at the statement that raises, whose text contains `where`.
LINE_CASES = [
    ("add_unary_terms", lambda c, s: s.add_unary_terms(None), "definition"),
    ("add_unary_terms", lambda c, s: s.add_unary_terms(None, None, [1]), "definition"),
    ("add_unary_terms", lambda c, s: s.add_unary_terms(None, np.zeros(1, np.int8), None),
     "definition"),
    ("add_unary_terms", lambda c, s: s.add_unary_terms(None, None, c.caps([1])), "check_lengths"),
    ("add_unary_terms", lambda c, s: s.add_unary_terms(c.nodes([2]), *[c.caps([1])] * 2),
     "check_indices"),
    ("add_pairwise_terms", lambda c, s: s.add_pairwise_terms(*[None] * 5), "definition"),
    ("add_pairwise_terms",
     lambda c, s: s.add_pairwise_terms(*[None] * 5, np.zeros((1, 1), c.cap_dtype)), "definition"),
    ("add_pairwise_terms", lambda c, s: s.add_pairwise_terms(c.nodes([0]), *[None] * 5),
     "check_lengths"),
    ("add_pairwise_terms",
     lambda c, s: s.add_pairwise_terms(c.nodes([0]), c.nodes([2]), *[c.caps([1])] * 4),
     "check_indices"),
    ("get_label", lambda c, s: s.get_label(2), "check_index"),
    ("add_pairwise_term", lambda c, s: s.add_pairwise_term(0, 2, 0, 0, 0, 0), "check_index"),
]
PARALLEL_LINE_CASES = [
    ("add_pairwise_terms_parallel", lambda c, s: s.add_pairwise_terms_parallel(i=None),
     "definition"),
    ("add_pairwise_terms_parallel",
     lambda c, s: s.add_pairwise_terms_parallel(*[None] * 5, bytearray(8)), "definition"),
    ("add_pairwise_terms_parallel",
     lambda c, s: s.add_pairwise_terms_parallel(*[None] * 5, c.caps([1])), "check_lengths"),
    ("add_pairwise_terms_parallel", lambda c, s: s.add_pairwise_terms_parallel(*[None] * 6),
     "length() == 0"),
    ("add_pairwise_terms_parallel",
     lambda c, s: s.add_pairwise_terms_parallel(c.nodes([2]), c.nodes([0]), *[c.caps([1])] * 4),
     "s->add_pairwise_terms_parallel("),
    ("add_node", lambda c, s: (s.solve(), s.add_node(1)), "s->add_node("),
]
SOURCE_ROOT = Path(__file__).resolve().parents[2]


def test_errors_are_entered_at_the_line_that_raises(combo):
    import traceback

    rows = LINE_CASES + (PARALLEL_LINE_CASES if combo.parallel else [])
    lines = {}
    for k, (method, call_, where) in enumerate(rows):
        s = combo.type()
        s.add_node(2)
        errors = (TypeError, ValueError, AssertionError, IndexError, RuntimeError)
        with pytest.raises(errors) as info:
            call_(combo, s)
        entry = traceback.extract_tb(info.value.__traceback__)[-1]
        assert entry.name == f"tavik._tavik.{combo.name}.{method}", k
        text = (SOURCE_ROOT / entry.filename).read_text().splitlines()[entry.lineno - 1]
        assert (f'"{method}"' if where == "definition" else where) in text, (k, text)
        lines.setdefault((method, where), set()).add(entry.lineno)
    assert all(len(v) == 1 for v in lines.values()), lines
