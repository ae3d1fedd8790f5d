"""A check of the package under an interpreter that has nothing but the standard library: with
warnings as errors, every solver type solves a small energy given as array.array buffers, and its
labels and twice energy are compared with a brute-force minimum. Run as a script, given the
directory that holds the package; prints one line, or fails at the first difference."""
import array
import itertools
import sys
import warnings

warnings.simplefilter("error")
sys.path.insert(0, sys.argv[1])

import tavik  # noqa: E402

CODES = {"Int16": "h", "Int32": "i", "Int64": "q", "Float32": "f", "Float64": "d",
         "UInt32": "I", "UInt64": "Q"}
CAPS = ("Int16", "Int32", "Int64", "Float32", "Float64")
INDICES = ("UInt32", "UInt64")

# A chain of five nodes, blocks 0, 0, 1, 1, 1 for the parallel types. Two of its pairwise terms
# are not submodular; on a chain QPBO still labels every node. Floating types take the values
# over 10, which do not round exactly.
BLOCKS = (0, 0, 1, 1, 1)
UNARY = ((0, 7, 2), (1, 3, 9), (2, 4, 1), (3, 6, 8), (4, 2, 11))  # (i, e0, e1)
PAIRWISE = ((0, 1, 0, 5, 6, 0), (1, 2, 8, 1, 2, 7), (2, 3, 6, 0, 1, 9),
            (3, 4, 1, 4, 3, 2))  # (i, j, e00, e01, e10, e11)


def energy(labels, scale):
    e = sum(t[1 + labels[t[0]]] for t in UNARY)
    e += sum(t[2 + 2 * labels[t[0]] + labels[t[1]]] for t in PAIRWISE)
    return e * scale


def minimiser():
    """The unique minimiser, by brute force over all labellings."""
    ranked = sorted(itertools.product((0, 1), repeat=len(BLOCKS)), key=lambda x: energy(x, 1))
    assert energy(ranked[0], 1) < energy(ranked[1], 1), "the minimiser is not unique"
    return list(ranked[0])


def column(code, rows, k, scale=1):
    return array.array(code, [r[k] * scale for r in rows])


def solve(family, cap, arc, node, expected):
    name = f"{family}Cap{cap}ArcIdx{arc}NodeIdx{node}"
    floating = cap.startswith("Float")
    scale = 0.1 if floating else 1
    c, n = CODES[cap], CODES[node]
    s = getattr(tavik, name)(len(BLOCKS), len(PAIRWISE))
    if family == "ParallelQpbo":
        s.set_num_threads(2)
        for block in BLOCKS:
            s.add_node(1, block=block)
    else:
        s.add_node(len(BLOCKS))
    s.add_unary_terms(column(n, UNARY, 0), column(c, UNARY, 1, scale), column(c, UNARY, 2, scale))
    pairwise = [column(n, PAIRWISE, 0), column(n, PAIRWISE, 1)]
    pairwise += [column(c, PAIRWISE, k, scale) for k in range(2, 6)]
    if family == "ParallelQpbo":
        s.add_pairwise_terms_parallel(*pairwise)
    else:
        s.add_pairwise_terms(*pairwise)
    s.solve()
    s.compute_weak_persistencies()
    labels = [s.get_label(k) for k in range(len(BLOCKS))]
    twice = s.compute_twice_energy()
    assert labels == expected, (name, labels, expected)
    assert abs(twice - 2 * energy(expected, scale)) <= (1e-4 if floating else 0), (name, twice)
    assert isinstance(twice, float if floating else int), (name, type(twice))


class ReleaseHook(array.array):
    """An array.array whose Python-level release hook (CPython 3.12 and later) reads the view
    it is given: its shape and strides, which lead into the binding's buffer."""

    def __release_buffer__(self, view):
        self.seen = (view.shape, view.strides)


def check_release_hook():
    s = tavik.QpboCapFloat64ArcIdxUInt32NodeIdxUInt32()
    s.add_node(3)
    i = ReleaseHook("I", [0, 1, 2])
    e = ReleaseHook("d", [1.5, 2.5, 3.5])
    s.add_unary_terms(i, e, e)
    assert i.seen == ((3,), (4,)) and e.seen == ((3,), (8,)), (i.seen, e.seen)
    i.append(0)  # every export was released


def main():
    expected = minimiser()
    count = 0
    for cap in CAPS:
        for arc in INDICES:
            for node in INDICES:
                for family in ("Qpbo", "ParallelQpbo"):
                    solve(family, cap, arc, node, expected)
                    count += 1
    assert count == len(tavik.__all__)
    if sys.version_info >= (3, 12):
        check_release_hook()
    print(f"Python {sys.version.split()[0]}: {count} solver types solved")


if __name__ == "__main__":
    main()
