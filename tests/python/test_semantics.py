"""What the solver types compute, against a brute-force oracle over every labelling of small
random energies, and how they keep their state when a call is refused."""
import subprocess
import sys

import numpy as np
import pytest

from conftest import COMBOS, SANITIZER, SERIAL

STATE_ERROR = {"Qpbo": "after solve() has built the mirrored graph of a non-submodular energy.",
               "ParallelQpbo": "after solve()."}


class Energy:
    """A random energy with its terms, and its value for every labelling at once. For a parallel
    type the nodes go to random blocks and the solver gets a random thread count."""

    def __init__(self, rng, combo, n, m, submodular, scale=12):
        self.n = n
        self.blocks = rng.integers(0, 4, n) if combo.parallel else None
        self.threads = int(rng.integers(0, 5)) if combo.parallel else None
        step = 0.5 if combo.floating else 1
        draw = lambda *shape: rng.integers(-scale, scale + 1, shape) * step
        self.unary = draw(n, 2)
        self.i = rng.integers(0, n, m)
        self.j = np.where(rng.random(m) < 0.15, self.i, rng.integers(0, n, m))
        self.e = draw(m, 4)  # e00, e01, e10, e11
        if submodular:
            excess = self.e[:, 0] + self.e[:, 3] - self.e[:, 1] - self.e[:, 2]
            self.e[:, 1] += np.maximum(excess, 0)
        self.labellings = (np.arange(2**n)[:, None] >> np.arange(n)) & 1

    def __call__(self, x):
        """E of each row of x (labellings as 0/1 integers)."""
        x = np.atleast_2d(x)
        rows = np.arange(self.n)
        value = self.unary[rows, x].sum(axis=1)
        return value + self.e[np.arange(len(self.i)), 2 * x[:, self.i] + x[:, self.j]].sum(axis=1)

    def add_nodes(self, s):
        """Adds the n nodes; returns the index of the first."""
        if self.blocks is None:
            return s.add_node(self.n)
        s.set_num_threads(self.threads)
        first = s.add_node(0)
        for b in self.blocks:
            s.add_node(1, int(b))
        return first

    def add_scalars(self, s, combo):
        self.add_nodes(s)
        for k in range(self.n):
            s.add_unary_term(k, *self.python(self.unary[k], combo))
        for t in range(len(self.i)):
            s.add_pairwise_term(int(self.i[t]), int(self.j[t]), *self.python(self.e[t], combo))

    def add_arrays(self, s, combo):
        first = self.add_nodes(s)
        assert first == 0
        s.add_unary_terms(combo.nodes(np.arange(self.n)), combo.caps(self.unary[:, 0]),
                          e1=combo.caps(self.unary[:, 1]))
        s.add_pairwise_terms(combo.nodes(self.i), combo.nodes(self.j),
                             *[combo.caps(self.e[:, k]) for k in range(4)])

    @staticmethod
    def python(values, combo):
        return [float(v) if combo.floating else int(v) for v in values]


def labels(s, n):
    return np.array([s.get_label(k) for k in range(n)])


def check_persistent(energy, lab):
    """Overwriting any labelling with the solver's labels where it gave one never raises E."""
    y = energy.labellings
    fused = np.where(lab >= 0, lab, y)
    assert np.all(energy(fused) <= energy(y)), lab


def check_twice_energy(s, energy, lab):
    assert s.compute_twice_energy() == 2 * energy(np.maximum(lab, 0))[0]


def test_submodular_energies_reach_the_minimum(combo):
    rng = np.random.default_rng(1000 + COMBOS.index(combo))
    for case in range(30):
        n = int(rng.integers(1, 9))
        energy = Energy(rng, combo, n, int(rng.integers(0, 14)), submodular=True)
        s = combo.type(n, 4)
        energy.add_arrays(s, combo)
        s.solve()
        lab = labels(s, n)
        assert set(lab) <= {0, 1}, case
        assert s.compute_twice_energy() == 2 * energy(energy.labellings).min(), case
        check_twice_energy(s, energy, lab)
        s.compute_weak_persistencies()  # nothing to do without the mirrored graph
        assert np.array_equal(labels(s, n), lab)


def test_nonsubmodular_labels_are_persistent(combo):
    rng = np.random.default_rng(2000 + COMBOS.index(combo))
    for case in range(30):
        n = int(rng.integers(1, 9))
        energy = Energy(rng, combo, n, int(rng.integers(1, 16)), submodular=False)
        s = combo.type(n, int(rng.integers(0, 5)), bool(case % 2))
        energy.add_arrays(s, combo)
        s.solve()
        strong = labels(s, n)
        check_persistent(energy, strong)
        check_twice_energy(s, energy, strong)
        s.compute_weak_persistencies()
        weak = labels(s, n)
        assert np.all((strong == -1) | (weak == strong)), case
        check_persistent(energy, weak)
        check_twice_energy(s, energy, weak)
        if np.all(weak >= 0):
            assert s.compute_twice_energy() == 2 * energy(energy.labellings).min(), case


def test_scalar_and_array_methods_build_the_same_energy(combo):
    rng = np.random.default_rng(3000 + COMBOS.index(combo))
    for case in range(12):
        n = int(rng.integers(1, 10))
        energy = Energy(rng, combo, n, int(rng.integers(0, 20)), submodular=bool(case % 3 == 0))
        by_scalars, by_arrays = combo.type(), combo.type()
        energy.add_scalars(by_scalars, combo)
        energy.add_arrays(by_arrays, combo)
        results = []
        for s in (by_scalars, by_arrays):
            before = s.compute_twice_energy()
            s.solve()
            strong = (labels(s, n), s.compute_twice_energy())
            s.compute_weak_persistencies()
            results.append((before, strong, labels(s, n), s.compute_twice_energy()))
        (b0, (l0, t0), w0, u0), (b1, (l1, t1), w1, u1) = results
        assert b0 == b1 and t0 == t1 and u0 == u1, case
        assert np.array_equal(l0, l1) and np.array_equal(w0, w1), case


def test_float32_scalars_are_rounded_like_their_arrays():
    for combo in (c for c in COMBOS if c.cap == "Float32"):
        values = [0.1, 1 / 3, 1e-8, 12345.678]
        s, t = combo.type(), combo.type()
        for x in (s, t):
            x.add_node(len(values))
        for k, v in enumerate(values):
            s.add_unary_term(k, v, -v)
        t.add_unary_terms(combo.nodes(range(4)), combo.caps(values), combo.caps(values) * -1)
        assert s.compute_twice_energy() == t.compute_twice_energy()
        assert s.compute_twice_energy() == 2 * sum(float(np.float32(v)) for v in values)


@pytest.mark.parametrize("combo", SERIAL, ids=repr)
def test_terms_added_after_a_submodular_solve_are_solved_again(combo):
    rng = np.random.default_rng(4000 + COMBOS.index(combo))
    for case in range(10):
        n = int(rng.integers(2, 8))
        energy = Energy(rng, combo, n, 10, submodular=True)
        s = combo.type()
        energy.add_nodes(s)
        for k in range(n):
            s.add_unary_term(k, *energy.python(energy.unary[k], combo))
        s.solve()
        for t in range(len(energy.i)):
            s.add_pairwise_term(int(energy.i[t]), int(energy.j[t]),
                                *energy.python(energy.e[t], combo))
        s.solve()
        assert s.compute_twice_energy() == 2 * energy(energy.labellings).min(), case


def test_results_and_their_types(combo):
    s = combo.type()
    assert s.add_node(0) == 0
    assert s.add_node(5) == 0
    assert s.add_node(3) == 5
    assert s.add_node(0) == 8
    assert all(s.get_label(k) == -1 for k in range(8))
    assert s.solve() is None and s.compute_weak_persistencies() is None
    energy = s.compute_twice_energy()
    assert type(energy) is (float if combo.floating else int) and energy == 0
    if combo.cap == "Int16":
        # The twice-energy is summed in 64 bits: 2 * 200000 * 30000 needs more than 32.
        t = combo.type()
        t.add_node(1)
        n = 200_000
        t.add_unary_terms(combo.nodes(np.zeros(n)), combo.caps(np.full(n, 30000)),
                          combo.caps(np.full(n, 30000)))
        assert t.compute_twice_energy() == 2 * n * 30000


def test_node_count_beyond_the_index_type_is_refused(combo):
    s = combo.type()
    s.add_node(4)
    limit = 2**combo.node_bits - 1
    for num in (limit - 3, 2**64 - 1):
        with pytest.raises(OverflowError) as info:
            s.add_node(num)
        assert str(info.value) == ("Node count exceeds capacity of index type. Please increase "
                                   "capacity of NodeIdx type.")
    assert s.add_node(0) == 4


def refused_calls(combo, n):
    idx = combo.nodes
    e = combo.caps
    parallel = [
        (lambda s: s.add_pairwise_terms_parallel(idx([0, 1, 0]), idx([1, n + 1, 1]),
                                                 *[e([1, 9, 9])] * 2, *[e([9, 1, 1])] * 2), n + 1),
        (lambda s: s.add_pairwise_terms_parallel(idx([0, 1, n + 2]), idx([1, 0, 1]),
                                                 *[e([1, 9, 9])] * 2, *[e([9, 1, 1])] * 2), n + 2),
        (lambda s: s.add_pairwise_terms_parallel(idx([2**combo.node_bits - 1]), idx([0]),
                                                 *[e([1])] * 4), 2**combo.node_bits - 1),
    ]
    return (parallel if combo.parallel else []) + [
        (lambda s: s.get_label(n), n),
        (lambda s: s.add_unary_term(n, 1, 2), n),
        (lambda s: s.add_pairwise_term(0, n + 7, 1, 2, 3, 4), n + 7),
        (lambda s: s.add_pairwise_term(n, 0, 1, 2, 3, 4), n),
        (lambda s: s.add_unary_terms(idx([0, 1, n]), e([5, 5, 5]), e([1, 1, 1])), n),
        (lambda s: s.add_pairwise_terms(idx([0, 1, 0]), idx([1, n + 1, 1]),
                                        *[e([1, 9, 9])] * 2, *[e([9, 1, 1])] * 2), n + 1),
        (lambda s: s.add_pairwise_terms(idx([2**combo.node_bits - 1]), idx([0]), *[e([1])] * 4),
         2**combo.node_bits - 1),
    ]


@pytest.mark.parametrize("submodular", [True, False])
def test_out_of_range_index_leaves_the_solver_unchanged(combo, submodular):
    rng = np.random.default_rng(5000 + COMBOS.index(combo))
    n = 5
    energy = Energy(rng, combo, n, 8, submodular=submodular)
    for k, (call, bad) in enumerate(refused_calls(combo, n)):
        s, twin = combo.type(), combo.type()
        energy.add_arrays(s, combo)
        energy.add_arrays(twin, combo)
        with pytest.raises(IndexError) as info:
            call(s)
        assert str(info.value) == f"Node index {bad} out of range for {n} nodes.", k
        assert s.add_node(0) == n
        for x in (s, twin):
            x.solve()
            x.compute_weak_persistencies()
        assert np.array_equal(labels(s, n), labels(twin, n)), k
        assert s.compute_twice_energy() == twin.compute_twice_energy(), k


# A child process: a solver with two nodes in two blocks, a batch of cross-block terms whose arcs
# do not fit in the address space left, and what the solver holds afterwards.
OUT_OF_MEMORY_CHILD = """
import resource, sys
import numpy as np
import tavik
T = getattr(tavik, sys.argv[1])
s = T(0, 0, False, *([2] if sys.argv[1].startswith("Parallel") else []))
s.add_node(1, *([0] if sys.argv[1].startswith("Parallel") else []))
s.add_node(1, *([1] if sys.argv[1].startswith("Parallel") else []))
s.add_pairwise_term(0, 1, 0, 1, 1, 0)
n = 8_000_000
i, j = np.zeros(n, np.uint32), np.ones(n, np.uint32)
one, two = np.ones(n, np.int32), np.full(n, 2, np.int32)
vm = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + 64 * 2**20, hard))
try:
    s.add_pairwise_terms(i, j, one, two, two, one)  # 192 MB of arcs
    outcome = "added"
except MemoryError:
    outcome = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
s.add_pairwise_terms(i[:3], j[:3], one[:3], two[:3], two[:3], one[:3])
s.solve()
print(outcome, [s.get_label(v) for v in (0, 1)], s.compute_twice_energy())
"""


@pytest.mark.skipif(SANITIZER is not None,
                    reason=f"{SANITIZER} sanitizer: no address-space limit can be set")
@pytest.mark.parametrize("name", ["QpboCapInt32ArcIdxUInt32NodeIdxUInt32",
                                  "ParallelQpboCapInt32ArcIdxUInt32NodeIdxUInt32"])
def test_batch_that_runs_out_of_memory_adds_nothing(name):
    """The batch is refused before its first term: afterwards the solver holds the one term
    before it and the three after it (twice energy 2 * 3 for labels 0 0)."""
    r = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, name], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split(None, 1) == ["MemoryError", "[0, 0] 6\n"]


def test_mirrored_graph_refuses_further_changes(combo):
    s = combo.type(2)
    s.add_node(3)
    s.add_unary_term(0, 0, 4)
    s.add_pairwise_term(0, 1, 2, 0, 0, 2)  # non-submodular
    s.add_pairwise_term(1, 2, 0, 3, 3, 0)
    s.solve()
    lab, energy = labels(s, 3), s.compute_twice_energy()
    assert list(lab) == [0, 1, 1] and energy == 0
    refusals = [
        (lambda: s.add_node(1), "Cannot add nodes " + STATE_ERROR[combo.family]),
        (lambda: s.add_node(0), "Cannot add nodes " + STATE_ERROR[combo.family]),
        (lambda: s.add_unary_term(0, 1, 2), "Cannot add unary terms " + STATE_ERROR[combo.family]),
        (lambda: s.add_unary_terms(combo.nodes([1]), combo.caps([1]), combo.caps([2])),
         "Cannot add unary terms " + STATE_ERROR[combo.family]),
        (lambda: s.add_pairwise_term(0, 1, 1, 2, 3, 4),
         "Cannot add pairwise terms " + STATE_ERROR[combo.family]),
        (lambda: s.add_pairwise_terms(combo.nodes([0]), combo.nodes([2]), *[combo.caps([1])] * 4),
         "Cannot add pairwise terms " + STATE_ERROR[combo.family]),
    ]
    if combo.parallel:
        refusals.append((lambda: s.add_pairwise_terms_parallel(
            combo.nodes([0]), combo.nodes([2]), *[combo.caps([1])] * 4),
            "Cannot add pairwise terms " + STATE_ERROR[combo.family]))
    for call, message in refusals:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(IndexError) as info:
        s.get_label(3)  # the node array now holds the mirrors too
    assert str(info.value) == "Node index 3 out of range for 3 nodes."
    s.solve()
    s.compute_weak_persistencies()
    s.compute_weak_persistencies()
    assert np.array_equal(labels(s, 3), lab) and s.compute_twice_energy() == energy
    # The empty array calls still add nothing and succeed.
    assert s.add_unary_terms(None, None, None) is None


def special_values(combo):
    if combo.floating:
        return [np.inf, -np.inf, np.nan, 0.0, -0.0, 1e30, -1e30, 1.5]
    info = np.iinfo(combo.cap_dtype)
    return [info.max, info.min, info.max - 1, info.min + 1, 0, -1, 1]


def test_extreme_energies_never_crash(combo):
    rng = np.random.default_rng(6000 + COMBOS.index(combo))
    values = np.array(special_values(combo), dtype=combo.cap_dtype)
    for case in range(40):
        n = int(rng.integers(1, 7))
        m = int(rng.integers(0, 12))
        s = combo.type()
        s.add_node(n)
        s.add_unary_terms(combo.nodes(rng.integers(0, n, 2 * n)), rng.choice(values, 2 * n),
                          rng.choice(values, 2 * n))
        s.add_pairwise_terms(combo.nodes(rng.integers(0, n, m)), combo.nodes(rng.integers(0, n, m)),
                             *[rng.choice(values, m) for _ in range(4)])
        try:
            s.solve()
        except OverflowError as e:
            assert "Max-flow cannot progress" in str(e)
            if combo.parallel:
                check_unusable(s)
                continue
        lab = labels(s, n)
        assert set(lab) <= {-1, 0, 1}
        s.compute_weak_persistencies()
        assert set(labels(s, n)) <= {-1, 0, 1}
        s.compute_twice_energy()


UNUSABLE = "The solver is unusable: an earlier parallel operation failed."


def check_unusable(s):
    """A parallel solver after a failure on a worker thread: every call refuses but the two
    thread-count accessors."""
    for call in (lambda: s.get_label(0), s.solve, s.compute_twice_energy,
                 s.compute_weak_persistencies, lambda: s.add_node(1),
                 lambda: s.add_unary_term(0, 1, 2), lambda: s.add_pairwise_term(0, 0, 1, 2, 3, 4)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == UNUSABLE
    s.set_num_threads(3)
    assert s.get_num_threads() == 3


NO_PROGRESS = "Max-flow cannot progress: the bottleneck capacity of an augmenting path is " \
              "infinite or NaN."


@pytest.mark.parametrize("serial", [c for c in SERIAL if c.floating], ids=repr)
def test_failed_serial_solve_leaves_no_labels(serial):
    """A solve whose second max-flow cannot progress (a NaN term, whose arcs join the graph only
    there) leaves every label -1, also those of an earlier solve; each later solve runs that
    max-flow again and fails the same way."""
    s = serial.type()
    s.add_node(3)
    s.add_unary_term(0, 0, 5)
    s.add_unary_term(1, 0, 5)
    s.add_unary_term(2, 4, 0)
    s.add_pairwise_term(1, 2, 0, 2, 2, 0)
    s.solve()
    assert list(labels(s, 3)) == [0, 0, 1]
    s.add_pairwise_term(0, 1, float("nan"), 0, 0, 0)
    for _ in range(3):
        with pytest.raises(OverflowError) as info:
            s.solve()
        assert str(info.value) == NO_PROGRESS
        assert list(labels(s, 3)) == [-1, -1, -1]
    s.compute_weak_persistencies()
    assert list(labels(s, 3)) == [-1, -1, -1]
