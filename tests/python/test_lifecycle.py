"""Instances of the solver types: construction, pickling refusal, missing attribute dict and
weak references, subclassing and destruction."""
import abc
import copy
import gc
import pickle
import sys
import weakref

import pytest

from conftest import COMBOS

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"

PICKLING = {
    "pickle0": lambda s: pickle.dumps(s, 0),
    "pickle2": lambda s: pickle.dumps(s, 2),
    "pickle5": lambda s: pickle.dumps(s, pickle.HIGHEST_PROTOCOL),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "reduce": lambda s: s.__reduce__(),
    "reduce_ex": lambda s: s.__reduce_ex__(2),
    "setstate_none": lambda s: s.__setstate__(None),
    "setstate_dict": lambda s: s.__setstate__({}),
}


@pytest.mark.parametrize("how", PICKLING, ids=list(PICKLING))
def test_pickling_and_copying_are_refused(combo, how):
    s = combo.type(3)
    with pytest.raises(TypeError) as info:
        PICKLING[how](s)
    assert str(info.value) == REFUSAL
    assert s.add_node(1) == 0  # the instance still works


def test_pickling_methods_check_their_argument_count(combo):
    s = combo.type()
    with pytest.raises(TypeError) as info:
        s.__reduce__(1)
    assert str(info.value) != REFUSAL
    with pytest.raises(TypeError) as info:
        s.__setstate__()
    assert str(info.value) != REFUSAL


def test_type_dict_holds_the_refusal_and_nothing_else_for_pickling(combo):
    d = vars(combo.type)
    assert "__reduce__" in d and "__setstate__" in d
    assert not {"__getstate__", "__reduce_ex__", "__getnewargs__", "__getnewargs_ex__"} & set(d)


def test_instances_have_no_dict_and_no_weak_references(combo):
    s = combo.type()
    with pytest.raises(AttributeError):
        s.label = 1
    with pytest.raises(TypeError):
        weakref.ref(s)
    assert not hasattr(s, "__dict__")
    assert s == s and s != combo.type() and hash(s) == object.__hash__(s)
    assert repr(s).startswith(f"<tavik._tavik.{combo.name} object at ")


def test_constructor_accepts_positions_and_keywords(combo):
    for args, kwargs in [((), {}), ((100, 50, False), {}),
                         ((), {"expect_nonsubmodular": False, "expected_nodes": 100,
                               "expected_pairwise_terms": 50}),
                         ((100,), {"expected_pairwise_terms": 50, "expect_nonsubmodular": 0}),
                         ((2.7,), {}), ((True, 1), {})]:
        s = combo.type(*args, **kwargs)
        assert s.add_node(4) == 0 and s.add_node(1) == 4


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize("flag", [None, False, 0, 0.0, [], "", True, 1, "x", object(),
                                  Truth(False), Truth(True)])
def test_constructor_flag_takes_any_truth_value(combo, flag):
    s = combo.type(3, 3, flag)
    s.add_node(2)
    s.add_unary_term(0, 0, 3)
    s.add_pairwise_term(0, 1, 1, 0, 0, 1)  # non-submodular, whatever the flag said
    s.solve()
    assert (s.get_label(0), s.get_label(1), s.compute_twice_energy()) == (0, 1, 0)


def test_constructor_flag_whose_truth_test_raises(combo):
    with pytest.raises(ZeroDivisionError):
        combo.type(1, 1, Truth(ZeroDivisionError("no truth")))


def test_constructor_reservation_beyond_container_limits_is_memory_error(combo):
    with pytest.raises(MemoryError) as info:
        combo.type(2**62, 0, False)
    assert "vector" in str(info.value)
    with pytest.raises(MemoryError):
        combo.type(0, 2**61, False)


# Reservations whose element counts do not fit 64 bits (2 * expected_nodes with the mirrored
# graph expected, 2 or 4 * expected_pairwise_terms): the products saturate, so that they are
# refused at once like any reservation beyond the greatest size.
WRAPPING_RESERVATIONS = [(2**63,), (2**64 - 1,), (0, 2**62), (0, 2**63, False),
                         (0, 2**64 - 1, False), (2**63, 2**62)]


@pytest.mark.parametrize("args", WRAPPING_RESERVATIONS)
def test_constructor_reservation_that_wraps_is_memory_error(combo, args):
    with pytest.raises(MemoryError) as info:
        combo.type(*args)
    assert "vector" in str(info.value)


def test_subclass_gets_the_constructor_arguments(combo):
    seen = []

    class Sub(combo.type):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))

    s = Sub(7, expected_pairwise_terms=2)
    assert seen == [((7,), {"expected_pairwise_terms": 2})]
    assert isinstance(s, combo.type) and type(s) is Sub
    s.extra = 1  # subclasses get an attribute dict and weak references
    assert weakref.ref(s)() is s
    assert s.add_node(3) == 0
    with pytest.raises(OverflowError):
        Sub(-1)
    with pytest.raises(TypeError) as info:
        pickle.dumps(s)
    assert str(info.value) == REFUSAL


def test_abstract_subclass_cannot_be_instantiated(combo):
    class Abstract(combo.type, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def needed(self):
            pass

    with pytest.raises(TypeError) as info:
        Abstract(3)
    assert "abstract" in str(info.value)


def test_two_solver_types_cannot_be_combined():
    a, b = COMBOS[0].type, COMBOS[5].type
    with pytest.raises(TypeError):
        type("Both", (a, b), {})


def test_methods_refuse_instances_of_other_solver_types():
    a, b = COMBOS[0].type, COMBOS[19].type
    with pytest.raises(TypeError):
        a.add_node(b(), 1)
    with pytest.raises(TypeError):
        a.solve(object())


@pytest.mark.parametrize("slots", [False, True])
def test_finalizer_of_a_subclass_runs_once(combo, slots):
    calls = []

    class Sub(combo.type):
        if slots:
            __slots__ = ()

        def __del__(self):
            calls.append(self.add_node(1))

    s = Sub()
    s.add_node(2)
    del s
    gc.collect()
    assert calls == [2]


def test_finalizer_after_a_failed_construction_finds_no_engine(combo):
    unraisable = []

    class Sub(combo.type):
        def __del__(self):
            self.solve()

    old = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        with pytest.raises(OverflowError):
            Sub(-1)
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(unraisable) == 1
    assert isinstance(unraisable[0].exc_value, RuntimeError)
    assert str(unraisable[0].exc_value).endswith("object was not constructed")


def test_resurrected_instance_keeps_its_engine(combo):
    saved = []

    class Sub(combo.type):
        def __del__(self):
            if not saved:
                saved.append(self)

    s = Sub()
    s.add_node(3)
    s.add_unary_term(1, 0, 5)
    del s
    gc.collect()
    (s,) = saved
    s.solve()
    assert [s.get_label(i) for i in range(3)] == [0, 0, 0]
    saved.clear()
    del s
    gc.collect()
