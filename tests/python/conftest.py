"""Shared tables of the Python tests: the solver types and the NumPy dtypes they take."""
import ctypes
import gc

import pytest

_process = ctypes.CDLL(None)
# NumPy's import leaves allocations behind that nothing ever frees. Under LeakSanitizer it runs
# with leak detection off on this thread, so that they are not reported and nothing else is
# hidden. (Scripts that import this module import it before NumPy.)
if hasattr(_process, "__lsan_disable"):
    _process.__lsan_disable()
    try:
        import numpy as np
    finally:
        _process.__lsan_enable()
else:
    import numpy as np

import tavik._tavik as _tavik  # noqa: E402

CAPS = {
    "Int16": np.int16,
    "Int32": np.int32,
    "Int64": np.int64,
    "Float32": np.float32,
    "Float64": np.float64,
}
INDICES = {"UInt32": np.uint32, "UInt64": np.uint64}


FAMILIES = ("Qpbo", "ParallelQpbo")


def _sanitizer():
    """The sanitizer whose runtime is loaded into this process: "address", "thread" or None."""
    for name, symbol in (("address", "__asan_init"), ("thread", "__tsan_init")):
        if hasattr(_process, symbol):
            return name
    return None


class Combo:
    """One solver type, serial or parallel, with the element dtypes of its arrays."""

    def __init__(self, family, cap, arc, node):
        self.family, self.cap, self.arc, self.node = family, cap, arc, node
        self.parallel = family == "ParallelQpbo"
        self.name = f"{family}Cap{cap}ArcIdx{arc}NodeIdx{node}"
        self.type = getattr(_tavik, self.name)
        self.serial_type = getattr(_tavik, f"QpboCap{cap}ArcIdx{arc}NodeIdx{node}")
        self.cap_dtype = np.dtype(CAPS[cap])
        self.node_dtype = np.dtype(INDICES[node])
        self.floating = cap.startswith("Float")
        self.node_bits = 32 if node == "UInt32" else 64

    def __repr__(self):
        return self.name

    def caps(self, values):
        return np.array(values, dtype=self.cap_dtype)

    def nodes(self, values):
        return np.array(values, dtype=self.node_dtype)


# Registration order: Cap outermost, then (ArcIdx, NodeIdx), then the serial type before the
# parallel one.
COMBOS = [Combo(f, c, a, n) for c in CAPS for a in INDICES for n in INDICES for f in FAMILIES]
SERIAL = [c for c in COMBOS if not c.parallel]
PARALLEL = [c for c in COMBOS if c.parallel]
for _c in COMBOS:
    _c.serial = next(d for d in SERIAL if (d.cap, d.arc, d.node) == (_c.cap, _c.arc, _c.node))

SANITIZER = _sanitizer()


def pytest_collection_finish(session):
    """The lifecycle tests run full garbage collections: keep the many objects of the test
    collection out of them."""
    gc.freeze()


@pytest.fixture(autouse=True, scope="module")
def _earlier_objects_frozen():
    """The leak, reference and lifecycle tests run full garbage collections, row by row: what
    the modules before theirs left is collected once and frozen, so that those collections walk
    only the objects of their own module."""
    gc.collect()
    gc.freeze()


@pytest.fixture(params=COMBOS, ids=[c.name for c in COMBOS])
def combo(request):
    return request.param


@pytest.fixture(params=PARALLEL, ids=[c.name for c in PARALLEL])
def parallel(request):
    return request.param


# ---------------------------------------------------------------------------------------------
# An exporter of hand-made buffers: any format string, item size, shape, strides and
# suboffsets, granted for every request. It counts the exports it holds.

_ssize_p = ctypes.POINTER(ctypes.c_ssize_t)


class _PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int),
                ("ndim", ctypes.c_int), ("format", ctypes.c_char_p), ("shape", _ssize_p),
                ("strides", _ssize_p), ("suboffsets", _ssize_p), ("internal", ctypes.c_void_p)]


class _Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class _Spec(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int),
                ("itemsize", ctypes.c_int), ("flags", ctypes.c_uint),
                ("slots", ctypes.POINTER(_Slot))]


_ITEMSIZE_OFFSET = _PyBuffer.itemsize.offset

_GETBUFFER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(_PyBuffer),
                              ctypes.c_int)
_RELEASEBUFFER = ctypes.CFUNCTYPE(None, ctypes.py_object, ctypes.POINTER(_PyBuffer))


def _getbuffer(self, view, flags):
    v = view.contents
    v.buf = None if self._null_data else ctypes.addressof(self._data)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(self))
    v.obj = id(self)
    v.len = self._len
    v.itemsize = self._itemsize
    v.readonly = 0
    v.ndim = self._ndim
    v.format = self._format
    v.shape = self._shape
    v.strides = self._strides
    if self._strides_in_view:
        v.strides = ctypes.cast(ctypes.addressof(v) + _ITEMSIZE_OFFSET, _ssize_p)
    v.suboffsets = self._suboffsets
    v.internal = None
    self.exports += 1
    return 0


def _releasebuffer(self, view):
    self.exports -= 1
    if self._strides_in_view:
        v = view.contents
        strides = ctypes.cast(v.strides, ctypes.c_void_p).value
        self.released.append(strides == ctypes.addressof(v) + _ITEMSIZE_OFFSET
                             and v.strides[0] == v.itemsize)


_callbacks = (_GETBUFFER(_getbuffer), _RELEASEBUFFER(_releasebuffer))
_slots = (_Slot * 3)(_Slot(1, ctypes.cast(_callbacks[0], ctypes.c_void_p)),
                     _Slot(2, ctypes.cast(_callbacks[1], ctypes.c_void_p)), _Slot(0, None))
_spec = _Spec(b"conftest.RawBufferBase", 0, 0, (1 << 18) | (1 << 10), _slots)
ctypes.pythonapi.PyType_FromSpec.restype = ctypes.py_object
ctypes.pythonapi.PyType_FromSpec.argtypes = [ctypes.POINTER(_Spec)]
_RawBufferBase = ctypes.pythonapi.PyType_FromSpec(ctypes.byref(_spec))


def _ssize_array(values):
    return None if values is None else (ctypes.c_ssize_t * len(values))(*values)


class RawBuffer(_RawBufferBase):
    """A buffer with `format` (None: no format string), `itemsize`, `shape`, `strides`
    (None: none) and `suboffsets` over zero-filled memory of `nbytes` bytes. With strides
    "in view" the strides lead to the itemsize field of the Py_buffer that the exporter fills
    (as array.array's do), and each release records in `released` whether the Py_buffer given
    back is that one, its strides still leading into it. A test may then set `_len`, `_shape`
    (None: no shape) or `_null_data` (the buffer's address is null)."""

    def __init__(self, format, itemsize, shape=(1,), strides="contiguous", suboffsets=None,
                 nbytes=None):
        self._strides_in_view = strides == "in view"
        self.released = []
        if self._strides_in_view:
            strides = "contiguous"
        self._format = None if format is None else format.encode()
        self._itemsize = itemsize
        self._ndim = len(shape)
        count = 1
        for n in shape:
            count *= n
        self._len = count * itemsize
        self._data = ctypes.create_string_buffer(max(nbytes or 0, self._len, 1) * 2)
        if strides == "contiguous":
            strides = [itemsize] * self._ndim
        self._shape_values = _ssize_array(list(shape))
        self._strides_values = _ssize_array(strides)
        self._suboffsets_values = _ssize_array(suboffsets)
        self._shape = ctypes.cast(self._shape_values, _ssize_p) if shape else None
        self._strides = None if strides is None else ctypes.cast(self._strides_values, _ssize_p)
        self._suboffsets = (None if suboffsets is None
                            else ctypes.cast(self._suboffsets_values, _ssize_p))
        self._null_data = False
        self.exports = 0
