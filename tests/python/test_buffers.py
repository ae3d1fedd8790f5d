"""Typed array arguments: which buffers each element type accepts, every refusal message, and
that every buffer a call acquired is released on every path."""
import array
import struct

import numpy as np
import pytest

from conftest import COMBOS, RawBuffer

MISMATCH = "Buffer dtype mismatch, expected '{}' but got {}"
END = "Buffer dtype mismatch, expected end but got {}"
OFFSET = "Buffer dtype mismatch; next field is at offset {} but 0 expected"
DIMS = "Buffer has wrong number of dimensions (expected 1, got {})"
NOT_UNDERSTOOD = "Does not understand character buffer dtype format string ('{}')"
LENGTH = "Buffer length does not match its shape."
NEGATIVE = "Buffer has a negative length."
NO_MEMORY = "Buffer has a length but no memory."
OK = "ok"


def raw(fmt, itemsize, length=None, shapeless=False, null=False, **kw):
    """A hand-made buffer of two items unless `shape` says otherwise; `length` overrides the
    byte length that its shape implies; `shapeless` gives no shape, `null` a null address."""
    def make():
        b = RawBuffer(fmt, itemsize, **{"shape": (2,), **kw})
        if length is not None:
            b._len = length
        if shapeless:
            b._shape = None
        b._null_data = null
        return b
    return make


def nd(dtype, shape=(2,)):
    return lambda: np.zeros(shape, dtype=dtype)


# Format strings against CapInt32 (a signed 4-byte element), as hand-made buffers of item
# size 4 unless the case says otherwise.
FORMATS_INT32 = [
    ("i", OK), ("=i", OK), ("<i", OK), ("@i", OK), ("^i", OK), ("1i", OK), ("=l", OK),
    ("<l", OK), ("i:a:", OK), ("T{i}", OK), ("T{i:a:}", OK), ("T{T{i}}", OK), ("()i", OK),
    ("( )i", OK), (" i\r\n", OK), ("T{}i", OK), ("0T{h}i", OK), ("0xi", OK), ("ix", OK),
    ("l", MISMATCH.format("CapInt32", "'long'")),  # 8 bytes natively on this platform
    ("q", MISMATCH.format("CapInt32", "'long long'")),
    ("h", MISMATCH.format("CapInt32", "'short'")),
    ("I", MISMATCH.format("CapInt32", "'unsigned int'")),
    ("d", MISMATCH.format("CapInt32", "'double'")),
    ("f", MISMATCH.format("CapInt32", "'float'")),
    ("Zf", MISMATCH.format("CapInt32", "'complex float'")),
    ("c", MISMATCH.format("CapInt32", "'char'")),
    ("4s", MISMATCH.format("CapInt32", "a string")),
    ("O", MISMATCH.format("CapInt32", "Python object")),
    ("", MISMATCH.format("CapInt32", "end")),
    ("3x", MISMATCH.format("CapInt32", "end")),
    (None, MISMATCH.format("CapInt32", "'unsigned char'")),  # no format: unsigned bytes
    ("2i", END.format("'int'")), ("ii", END.format("'int'")), ("i=i", END.format("'int'")),
    ("2T{i}", END.format("'int'")), ("T{ih}", END.format("'short'")),
    ("xi", OFFSET.format(4)), ("=xi", OFFSET.format(1)), ("^xi", OFFSET.format(1)),
    ("T{x}i", OFFSET.format(4)), ("4x2T{x}i", OFFSET.format(8)),
    (">i", "Big-endian buffer not supported on little-endian compiler"),
    ("!i", "Big-endian buffer not supported on little-endian compiler"),
    ("h>", "Big-endian buffer not supported on little-endian compiler"),
    # A run of count 0 is checked as its first item would be, then refused for its count.
    ("0i", END.format("'int'")), ("0h", MISMATCH.format("CapInt32", "'short'")),
    ("i0h", END.format("'short'")), ("i0d", END.format("'double'")), ("x0i", OFFSET.format(4)),
    ("=x0i", OFFSET.format(1)), ("0ii", OK), ("T{0i}", END.format("'int'")),
    ("(1)i", "Expected 0 dimension(s), got 1"), ("(2,3)i", "Expected 0 dimension(s), got 2"),
    ("2(1)i", "Cannot handle repeated arrays in format string"),
    ("(1a)i", "Expected a comma in format string, got 'a'"),
    ("(a)i", NOT_UNDERSTOOD.format("a")), ("(,)i", NOT_UNDERSTOOD.format(",")),
    ("(1", "Unexpected end of format string, expected ')'"),
    ("(", "Unexpected end of format string, expected ')'"),
    ("Ti", "Buffer acquisition: Expected '{' after 'T'"),
    ("T{i", "Unexpected end of format string, expected '}'"),
    ("i:a", "Unexpected end of format string, expected ':'"),
    ("Zi", "Unexpected format string character: 'Z'"),
    ("e", NOT_UNDERSTOOD.format("e")), ("\ti", NOT_UNDERSTOOD.format("\t")),
    ("i}", NOT_UNDERSTOOD.format("}")), ("i?x}", END.format("'bool'")),
    ("T{" * 64 + "i" + "}" * 64, OK),
    ("T{" * 65 + "i" + "}" * 65, "Buffer format string nests sub-structures too deeply"),
    ("T{" * 100000, "Buffer format string nests sub-structures too deeply"),
    ("2T{" * 40 + "i" + "}" * 40, END.format("'int'")),
]

# Per element type: (how the array is made, outcome).
BY_ELEMENT = {
    "CapInt16": [
        (nd(np.int16), OK), (lambda: array.array("h", [1, 2]), OK), (raw("=h", 2), OK),
        (nd([("a", "<i2")]), OK),
        (nd([("a", "<i2"), ("b", "<i4")]), END.format("'int'")),
        (nd(np.uint16), MISMATCH.format("CapInt16", "'unsigned short'")),
        (nd(np.int32), MISMATCH.format("CapInt16", "'int'")),
        (nd(np.float16), NOT_UNDERSTOOD.format("e")),
        (nd("S2"), MISMATCH.format("CapInt16", "a string")),
        (lambda: bytearray(4), MISMATCH.format("CapInt16", "'unsigned char'")),
    ],
    "CapInt32": [
        (nd(np.int32), OK), (nd(np.intc), OK), (lambda: array.array("i", [1]), OK),
        (nd([("a", "<i4")]), OK),
        (nd(np.int64), MISMATCH.format("CapInt32", "'long'")),
        (nd(np.float64), MISMATCH.format("CapInt32", "'double'")),
        (nd(">i4"), "Big-endian buffer not supported on little-endian compiler"),
        (nd({"names": ["a"], "formats": ["<i4"], "offsets": [4], "itemsize": 8}),
         OFFSET.format(4)),
        (nd([("a", "<i4", (1,))]), "Expected 0 dimension(s), got 1"),
        (nd({"names": ["a"], "formats": ["<i4"], "offsets": [0], "itemsize": 8}),
         "Item size of buffer (8 bytes) does not match size of 'CapInt32' (4 bytes)"),
        (raw("i", 8), "Item size of buffer (8 bytes) does not match size of 'CapInt32' (4 bytes)"),
        (raw("i", 1), "Item size of buffer (1 byte) does not match size of 'CapInt32' (4 bytes)"),
    ] + [(raw(fmt, 4), outcome) for fmt, outcome in FORMATS_INT32],
    "CapInt64": [
        (nd(np.int64), OK), (nd(np.longlong), OK), (lambda: array.array("q", [1]), OK),
        (lambda: array.array("l", [1]), OK), (raw("=q", 8), OK),
        (raw("<l", 4), MISMATCH.format("CapInt64", "'long'")),
        (nd(np.int32), MISMATCH.format("CapInt64", "'int'")),
        (nd(np.uint64), MISMATCH.format("CapInt64", "'unsigned long'")),
        (nd(np.float64), MISMATCH.format("CapInt64", "'double'")),
        (nd(object), MISMATCH.format("CapInt64", "Python object")),
        (nd(np.complex64), MISMATCH.format("CapInt64", "'complex float'")),
    ],
    "CapFloat32": [
        (nd(np.float32), OK), (lambda: array.array("f", [1]), OK), (raw("<f", 4), OK),
        (nd(np.float64), MISMATCH.format("CapFloat32", "'double'")),
        (nd(np.int32), MISMATCH.format("CapFloat32", "'int'")),
        (nd(np.float16), NOT_UNDERSTOOD.format("e")),
    ],
    "CapFloat64": [
        (nd(np.float64), OK), (lambda: array.array("d", [1]), OK), (raw("=d", 8), OK),
        (nd(np.longdouble), MISMATCH.format("CapFloat64", "'long double'")),
        (raw("=g", 8), MISMATCH.format("CapFloat64", "'long double'")),
        (nd(np.complex128), MISMATCH.format("CapFloat64", "'complex double'")),
        (nd(np.complex64), MISMATCH.format("CapFloat64", "'complex float'")),
        (nd(np.float32), MISMATCH.format("CapFloat64", "'float'")),
        (nd(np.int64), MISMATCH.format("CapFloat64", "'long'")),
    ],
    "NodeIdxUInt32": [
        (nd(np.uint32), OK), (lambda: array.array("I", [0]), OK), (raw("=L", 4), OK),
        (raw("<L", 4), OK),
        (nd(np.int32), MISMATCH.format("NodeIdxUInt32", "'int'")),
        (nd(np.uint64), MISMATCH.format("NodeIdxUInt32", "'unsigned long'")),
        (nd(np.uint16), MISMATCH.format("NodeIdxUInt32", "'unsigned short'")),
        (nd(np.float32), MISMATCH.format("NodeIdxUInt32", "'float'")),
    ],
    "NodeIdxUInt64": [
        (nd(np.uint64), OK), (nd(np.ulonglong), OK), (lambda: array.array("Q", [0]), OK),
        (lambda: array.array("L", [0]), OK),
        (raw("=L", 4), MISMATCH.format("NodeIdxUInt64", "'unsigned long'")),
        (nd(np.uint32), MISMATCH.format("NodeIdxUInt64", "'unsigned int'")),
        (nd(np.int64), MISMATCH.format("NodeIdxUInt64", "'long'")),
        (nd(np.bool_), MISMATCH.format("NodeIdxUInt64", "'bool'")),
    ],
}


def layout_cases(dtype):
    """Element-independent cases for arrays of the element's own dtype."""
    size = np.dtype(dtype).itemsize
    code = np.dtype(dtype).char

    def readonly():
        a = np.zeros(2, dtype)
        a.flags.writeable = False
        return a

    return [
        (lambda: None, OK),
        (nd(dtype, (0,)), OK),
        (nd(dtype, (1, 2)), DIMS.format(2)),
        (nd(dtype, (1, 1)), DIMS.format(2)),
        (nd(dtype, ()), DIMS.format(0)),
        (lambda: np.zeros(4, dtype)[::2][:1], OK),  # one element may have any stride
        (raw(code, size, shape=(1,), strides=[3 * size]), OK),
        (raw(code, size, strides=[2 * size]),
         "Buffer and memoryview are not contiguous in the same dimension."),
        (raw(code, size, strides=None, suboffsets=[0]), "Buffer exposes suboffsets but no strides"),
        (raw(code, size, suboffsets=[0]), "Buffer not compatible with direct access in dimension 0."),
        (raw(code, size, suboffsets=[-1]), OK),
        (raw(code, size, shape=(2, 1)), DIMS.format(2)),
        (raw(code, size, shape=(3,), length=0), LENGTH),  # would be read beyond its memory
        (raw(code, size, shape=(3,), length=2 * size), LENGTH),
        (raw(code, size, shape=(1,), length=size + 1), LENGTH),
        (raw(code, size, shape=(-1,), length=0), LENGTH),
        (raw(code, size, length=-2 * size), NEGATIVE),
        (raw(code, size, length=-2 * size, shapeless=True), NEGATIVE),  # would read far beyond
        (raw(code, size, shapeless=True, length=-1), NEGATIVE),
        (raw(code, size, null=True), NO_MEMORY),
        (raw(code, size, null=True, shapeless=True), NO_MEMORY),
        (raw(code, size, shape=(0,), null=True), OK),
        (lambda: np.zeros(4, dtype)[::2], (ValueError, BufferError)),  # the exporter refuses
        (readonly, (ValueError, BufferError)),
        (lambda: bytes(8), BufferError),
        (lambda: [0, 1], TypeError),
        (lambda: 3, TypeError),
    ]


def element_types(combo):
    return {f"NodeIdx{combo.node}": ("i", combo.node_dtype), f"Cap{combo.cap}": ("e0", combo.cap_dtype)}


def try_array(combo, slot, make):
    """Passes one array in `slot` of add_unary_terms with None elsewhere: the outcome is OK
    when the array was accepted (None is the answer for an empty array, AssertionError for a
    longer one, since None is empty), else the exception."""
    s = combo.type()
    s.add_node(1)
    arrays = {"i": None, "e0": None, "e1": None}
    obj = make()
    arrays[slot] = obj
    try:
        s.add_unary_terms(**arrays)
    except AssertionError:
        pass
    except Exception as e:  # noqa: BLE001 - the outcome is the exception
        return e, obj
    return OK, obj


def check_outcome(got, expected):
    if isinstance(expected, str) and expected != OK:
        assert isinstance(got, ValueError) and str(got) == expected, repr(got)
    elif expected == OK:
        assert got == OK, repr(got)
    else:
        assert isinstance(got, expected), repr(got)


def test_element_type_formats_and_sizes(combo):
    for name, (slot, _) in element_types(combo).items():
        for k, (make, expected) in enumerate(BY_ELEMENT[name]):
            got, obj = try_array(combo, slot, make)
            check_outcome(got, expected)
            assert getattr(obj, "exports", 0) == 0, (name, k)


def test_layout_rules(combo):
    for name, (slot, dtype) in element_types(combo).items():
        for k, (make, expected) in enumerate(layout_cases(dtype)):
            got, obj = try_array(combo, slot, make)
            check_outcome(got, expected)
            assert getattr(obj, "exports", 0) == 0, (name, k)


def shapeless(code, size, values):
    """A one-dimensional buffer of `values` whose exporter gives no shape (as a buffer may when
    the request does not ask for one)."""
    b = RawBuffer(code, size, shape=(len(values),))
    struct.pack_into(f"={len(values)}{code}", b._data, 0, *values)
    b._shape = None
    return b


def test_buffer_without_a_shape_has_len_over_itemsize_items(combo):
    idx = shapeless(ARRAY_CODES[combo.node], combo.node_dtype.itemsize, [0, 1, 1])
    e0 = shapeless(ARRAY_CODES[combo.cap], combo.cap_dtype.itemsize, [1, 2, 3])
    s = combo.type()
    s.add_node(2)
    s.add_unary_terms(idx, e0, combo.caps([0, 0, 0]))  # three items, so the lengths agree
    assert s.compute_twice_energy() == 12  # every label still -1, read as 0
    with pytest.raises(AssertionError):
        s.add_unary_terms(idx, e0, combo.caps([0, 0]))
    assert s.compute_twice_energy() == 12
    assert idx.exports == e0.exports == 0


def test_empty_arrays_of_a_wrong_type_are_refused(combo):
    s = combo.type()
    wrong_cap = np.zeros(0, np.int8)
    wrong_index = np.zeros(0, np.int8)
    with pytest.raises(ValueError):
        s.add_unary_terms(None, wrong_cap, None)
    with pytest.raises(ValueError):
        s.add_pairwise_terms(wrong_index, None, None, None, None, None)
    assert s.add_unary_terms(combo.nodes([]), combo.caps([]), combo.caps([])) is None
    assert s.add_pairwise_terms(*[None] * 6) is None
    if combo.parallel:
        with pytest.raises(ValueError):
            s.add_pairwise_terms_parallel(wrong_index, None, None, None, None, None)


# ---------------------------------------------------------------------------------------------
# Release of buffers on every path.

ARRAY_CODES = {"Int16": "h", "Int32": "i", "Int64": "q", "Float32": "f", "Float64": "d",
               "UInt32": "I", "UInt64": "Q"}


def test_buffers_are_released_on_every_path(combo):
    cap, node = ARRAY_CODES[combo.cap], ARRAY_CODES[combo.node]

    def exporters():
        return ([array.array(node, [0, 1]), array.array(node, [1, 0])],
                [array.array(cap, [1, 2]) for _ in range(4)])

    def unary(idx, caps):
        return (idx[0], caps[0], caps[1])

    def pairwise(idx, caps):
        return (idx[0], idx[1], *caps)

    s = combo.type()
    s.add_node(2)
    paths = []  # (arguments maker, method, expected exception or None)
    methods = [("add_unary_terms", unary), ("add_pairwise_terms", pairwise)]
    if combo.parallel:
        methods.append(("add_pairwise_terms_parallel", pairwise))
        # An empty batch is refused once all six arrays are held.
        paths.append((lambda: [array.array(node) for _ in range(2)]
                      + [array.array(cap) for _ in range(4)],
                      "add_pairwise_terms_parallel", IndexError))
    for method, pack in methods:
        n = 3 if method == "add_unary_terms" else 6
        for bad in range(n):
            # Argument `bad` refused by its element type: the ones before it were acquired.
            def refused(bad=bad, pack=pack, n=n):
                idx, caps = exporters()
                args = list(pack(idx, caps))
                args[bad] = bytearray(4 * (bad + 1))
                return args
            paths.append((refused, method, ValueError))
        paths.append((lambda pack=pack: [*pack(*exporters())[:-1], array.array(cap, [1])],
                      method, AssertionError))
        paths.append((lambda pack=pack: pack([array.array(node, [0, 2]), array.array(node, [1, 0])],
                                            exporters()[1]), method, IndexError))
        paths.append((lambda pack=pack: pack(*exporters()), method, None))
    for make, method, expected in paths:
        args = make()
        if expected is None:
            getattr(s, method)(*args)
        else:
            with pytest.raises(expected):
                getattr(s, method)(*args)
        for a in args:
            # A held export makes resizing fail with BufferError.
            if isinstance(a, bytearray):
                a.extend(b"\0")
            elif a is not None:
                a.append(0)


def test_buffers_are_released_when_the_engine_refuses(combo):
    s = combo.type()
    s.add_node(2)
    s.add_pairwise_term(0, 1, 0, 5, 5, 0)
    s.add_pairwise_term(0, 1, 5, 0, 0, 5)  # non-submodular: solve builds the mirrored graph
    s.solve()
    idx = array.array(ARRAY_CODES[combo.node], [0])
    caps = [array.array(ARRAY_CODES[combo.cap], [1]) for _ in range(4)]
    with pytest.raises(RuntimeError):
        s.add_unary_terms(idx, caps[0], caps[1])
    with pytest.raises(RuntimeError):
        s.add_pairwise_terms(idx, idx, *caps)
    if combo.parallel:
        with pytest.raises(RuntimeError):
            s.add_pairwise_terms_parallel(idx, idx, *caps)
    for a in [idx, *caps]:
        a.append(a[0])


def test_one_object_may_fill_several_parameters(combo):
    s, t = combo.type(), combo.type()
    for x in (s, t):
        x.add_node(3)
    idx = combo.nodes([0, 1, 2])
    e = combo.caps([1, 2, 3])
    s.add_unary_terms(idx, e, e)
    s.add_pairwise_terms(idx, idx[::-1].copy(), e, e, e, e)
    for k in range(3):
        t.add_unary_term(k, e[k].item(), e[k].item())
        t.add_pairwise_term(k, 2 - k, *[e[k].item()] * 4)
    assert s.compute_twice_energy() == t.compute_twice_energy()
    s.solve()
    t.solve()
    assert [s.get_label(k) for k in range(3)] == [t.get_label(k) for k in range(3)]
    assert s.compute_twice_energy() == t.compute_twice_energy()


def test_held_buffers_keep_strides_that_lead_into_them(combo):
    """An exporter may point a buffer's strides into the Py_buffer that it fills, as array.array
    does: the Py_buffer that it is given back is the one it filled, its strides still leading
    into it. (Under AddressSanitizer the binding's own check at release reads array.array's.)"""
    cap, node = ARRAY_CODES[combo.cap], ARRAY_CODES[combo.node]

    def raw(code, values):
        b = RawBuffer(code, struct.calcsize(code), shape=(len(values),), strides="in view")
        struct.pack_into(f"={len(values)}{code}", b._data, 0, *values)
        return b

    methods = [("add_unary_terms", 1, 2), ("add_pairwise_terms", 2, 4)]
    if combo.parallel:
        methods.append(("add_pairwise_terms_parallel", 2, 4))
    s, t = combo.type(), combo.type()
    for x in (s, t):
        x.add_node(2)
    for method, num_index, num_cap in methods:
        for solver, make in ((s, raw), (t, array.array)):
            args = ([make(node, [0, 1]), make(node, [1, 0])][:num_index]
                    + [make(cap, [k + 1, 2 * k + 1]) for k in range(num_cap)])
            getattr(solver, method)(*args)
            for a in args:
                if isinstance(a, RawBuffer):
                    assert (a.exports, a.released) == (0, [True]), method
                else:
                    a.append(0)  # released
    assert s.compute_twice_energy() == t.compute_twice_energy()
