"""Shared tables of the Python tests: the solver types and the NumPy dtypes they take."""
import numpy as np
import pytest

import tavik._tavik as _tavik

CAPS = {
    "Int16": np.int16,
    "Int32": np.int32,
    "Int64": np.int64,
    "Float32": np.float32,
    "Float64": np.float64,
}
INDICES = {"UInt32": np.uint32, "UInt64": np.uint64}


class Combo:
    """One serial solver type with the element dtypes of its arrays."""

    def __init__(self, cap, arc, node):
        self.cap, self.arc, self.node = cap, arc, node
        self.name = f"QpboCap{cap}ArcIdx{arc}NodeIdx{node}"
        self.type = getattr(_tavik, self.name)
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


# Registration order: Cap outermost, then (ArcIdx, NodeIdx).
COMBOS = [Combo(c, a, n) for c in CAPS for a in INDICES for n in INDICES]


@pytest.fixture(params=COMBOS, ids=[c.name for c in COMBOS])
def combo(request):
    return request.param
