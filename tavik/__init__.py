"""tavik: QPBO graph-cut minimisation of energies over binary variables.

Every solver type is named after its family (``Qpbo``, serial; ``ParallelQpbo``, on worker
threads over blocks of nodes), its capacity type and its arc and node index types, for example
``QpboCapInt32ArcIdxUInt32NodeIdxUInt32`` and ``ParallelQpboCapInt32ArcIdxUInt32NodeIdxUInt32``.
"""
from tavik import _tavik

_CAPS = ("Int16", "Int32", "Int64", "Float32", "Float64")
_INDICES = ("UInt32", "UInt64")
_FAMILIES = ("Qpbo", "ParallelQpbo")

# The solver types in the module's registration order.
__all__ = [
    f"{family}Cap{cap}ArcIdx{arc}NodeIdx{node}"
    for cap in _CAPS
    for arc in _INDICES
    for node in _INDICES
    for family in _FAMILIES
]

globals().update({name: getattr(_tavik, name) for name in __all__})
