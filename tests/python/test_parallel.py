"""What only the parallel types have: the constructor's fourth argument, add_node with a block,
add_pairwise_terms_parallel and the thread count; their results against the serial type of the
same combination; and failures on worker threads, which must reach Python as exceptions."""
import array
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import PARALLEL, SANITIZER

# ---------------------------------------------------------------------------------------------
# Constructor.


def small_energy(s, blocks=True):
    """Builds a fixed three-node energy on `s` (in two blocks unless `blocks` is false) and
    returns (labels, twice-energy) after solve."""
    if blocks:
        s.add_node(2, 0)
        s.add_node(1, 1)
    else:
        s.add_node(3)
    s.add_unary_term(0, 0, 4)
    s.add_unary_term(2, 3, 0)
    s.add_pairwise_term(0, 1, 0, 2, 2, 0)
    s.add_pairwise_term(1, 2, 0, 5, 5, 0)
    s.solve()
    return [s.get_label(k) for k in range(3)], s.compute_twice_energy()


@pytest.mark.parametrize("args,kwargs", [
    ((), {}), ((1, 2, False, 3), {}),
    ((), {"expected_blocks": 3, "expect_nonsubmodular": False, "expected_pairwise_terms": 2,
          "expected_nodes": 1}),
    ((1, 2), {"expected_blocks": 3}), ((1, 2, True), {"expected_blocks": 2**16 + 5}),
    ((2.9, 0, [], 2.9), {}), ((0,), {"expected_blocks": 2**62}),
])
def test_constructor_takes_four_arguments(parallel, args, kwargs):
    s = parallel.type(*args, **kwargs)
    assert small_energy(s) == small_energy(parallel.serial_type(), blocks=False)


@pytest.mark.parametrize("kwargs,error,message", [
    ({"expected_blocks": -1}, OverflowError, "can't convert negative value to size_t"),
    ({"expected_blocks": 2**64}, OverflowError, None),
    ({"expected_blocks": None}, TypeError, "an integer is required"),
    ({"expected_blocks": "3"}, TypeError, "an integer is required"),
])
def test_constructor_refuses_a_bad_block_count(parallel, kwargs, error, message):
    with pytest.raises(error) as info:
        parallel.type(**kwargs)
    if message is not None:
        assert str(info.value) == message


def hardware_threads():
    """What the standard library may report as the hardware thread count here."""
    return {os.cpu_count(), len(os.sched_getaffinity(0))}


def test_new_solver_has_the_hardware_thread_count(parallel):
    assert parallel.type().get_num_threads() in hardware_threads()
    assert parallel.type(10, 10, False, 4).get_num_threads() in hardware_threads()


# ---------------------------------------------------------------------------------------------
# add_node with a block.


class IntOnly:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


NEG16 = "can't convert negative value to uint16_t"
LARGE16 = "value too large to convert to uint16_t"
BLOCK_CASES = [
    (0, None), (65535, None), (True, None), (2.9, None), (-0.5, None), (IntOnly(7), None),
    (np.uint16(3), None),
    (-1, (OverflowError, NEG16)), (-2**40, (OverflowError, NEG16)),
    (-1.5, (OverflowError, NEG16)),
    (2**16, (OverflowError, LARGE16)), (2**32 - 1, (OverflowError, LARGE16)),
    (2**32, (OverflowError, None)), (2**70, (OverflowError, None)),
    (None, (TypeError, "an integer is required")), ("1", (TypeError, "an integer is required")),
    (IntOnly(2.0), (TypeError, "__int__ returned non-int (type float)")),
    (float("nan"), (ValueError, None)),
]


@pytest.mark.parametrize("block,error", BLOCK_CASES)
def test_block_conversion(parallel, block, error):
    s = parallel.type()
    s.add_node(2)
    for call in (lambda: s.add_node(3, block), lambda: s.add_node(num=3, block=block),
                 lambda: s.add_node(block=block, num=3)):
        if error is None:
            first = call()
            assert s.add_node(0) == first + 3
        else:
            with pytest.raises(error[0]) as info:
                call()
            if error[1] is not None:
                assert str(info.value) == error[1]
            assert s.add_node(0) == 2


def test_num_is_converted_before_block(parallel):
    s = parallel.type()
    with pytest.raises(OverflowError) as info:
        s.add_node(-1, -1)
    assert str(info.value) == "can't convert negative value to size_t"
    with pytest.raises(TypeError) as info:
        s.add_node("3", 2**16)
    assert str(info.value) == "an integer is required"
    assert s.add_node(0) == 0


def test_add_node_returns_the_first_new_index(parallel):
    s = parallel.type()
    assert s.add_node(3) == 0
    assert s.add_node(2, 5) == 3
    assert s.add_node(4, 2**16 - 1) == 5
    assert s.add_node(0) == 9
    assert s.add_node(0, 7) == 9
    assert s.add_node(True, block=2.5) == 9
    assert [s.get_label(k) for k in range(10)] == [-1] * 10
    # Nodes in far-apart blocks, joined by terms: every label as the serial type finds it.
    t = parallel.serial_type()
    t.add_node(10)
    for x in (s, t):
        for k in range(10):
            x.add_unary_term(k, k % 3, 1)
        for k in range(9):
            x.add_pairwise_term(k, k + 1, 0, 1, 1, 0)
        x.solve()
    assert [s.get_label(k) for k in range(10)] == [t.get_label(k) for k in range(10)]
    assert s.compute_twice_energy() == t.compute_twice_energy()


def test_add_node_beyond_the_index_type_adds_nothing(parallel):
    s = parallel.type()
    s.add_node(4, 1)
    for num in (2**parallel.node_bits - 4, 2**64 - 1):
        with pytest.raises(OverflowError) as info:
            s.add_node(num, 3)
        assert str(info.value) == ("Node count exceeds capacity of index type. Please increase "
                                   "capacity of NodeIdx type.")
    assert s.add_node(0) == 4


# ---------------------------------------------------------------------------------------------
# add_pairwise_terms_parallel.


def arrays(combo, i, j, *e):
    return [combo.nodes(i), combo.nodes(j), *[combo.caps(x) for x in e]]


def state(s, n):
    """What can be read of a solver: its twice-energy before and after solve, and the labels."""
    before = s.compute_twice_energy()
    s.solve()
    return before, [s.get_label(k) for k in range(n)], s.compute_twice_energy()


def twin_pair(combo, n=3):
    s, twin = combo.type(), combo.type()
    for x in (s, twin):
        x.add_node(n - 1, 0)
        x.add_node(1, 1)
        x.add_unary_term(0, 0, 2)
        x.add_pairwise_term(0, 2, 0, 1, 1, 0)
    return s, twin


def test_one_term(parallel):
    s, twin = twin_pair(parallel)
    assert s.add_pairwise_terms_parallel(*arrays(parallel, [1], [2], [0], [3], [4], [0])) is None
    twin.add_pairwise_term(1, 2, 0, 3, 4, 0)
    assert state(s, 3) == state(twin, 3)


OUT_OF_BOUNDS = "Out of bounds on buffer access (axis 0)"


def refusals(c):
    ok = lambda: arrays(c, [0, 1, 2], [1, 2, 0], [1] * 3, [2] * 3, [3] * 3, [0] * 3)
    mismatch = "Buffer dtype mismatch, expected '{}' but got {}"
    node = f"NodeIdx{c.node}"
    wrong_node = np.uint64 if c.node == "UInt32" else np.uint32
    wrong_name = "'unsigned long'" if c.node == "UInt32" else "'unsigned int'"
    wrong_cap = np.int8

    def replaced(k, value):
        a = ok()
        a[k] = value
        return a

    def readonly(k):
        a = ok()
        a[k].flags.writeable = False
        return a

    return [
        (lambda: arrays(c, [], [], [], [], [], []), IndexError, OUT_OF_BOUNDS),
        (lambda: [None] * 6, IndexError, OUT_OF_BOUNDS),
        (lambda: replaced(0, None), AssertionError, ""),
        (lambda: replaced(5, c.caps([1, 2])), AssertionError, ""),
        (lambda: replaced(1, c.nodes([0, 1])), AssertionError, ""),
        (lambda: replaced(0, np.zeros(3, wrong_node)), ValueError,
         mismatch.format(node, wrong_name)),
        (lambda: replaced(0, np.zeros(3, np.int32 if c.node == "UInt32" else np.int64)),
         ValueError, mismatch.format(node, "'int'" if c.node == "UInt32" else "'long'")),
        (lambda: replaced(2, np.zeros((3, 1), c.cap_dtype)), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda: replaced(4, np.zeros(3, wrong_cap)), ValueError,
         mismatch.format(f"Cap{c.cap}", "'signed char'")),
        (lambda: readonly(3), (ValueError, BufferError), None),
        (lambda: replaced(5, [1, 2, 3]), TypeError, None),
        # Acquisition comes first, argument by argument: a wrong j before a wrong e00, and a
        # wrong element type before unequal lengths.
        (lambda: [*ok()[:1], np.zeros(3, np.int8), np.zeros(3, np.int8), *ok()[3:]],
         ValueError, mismatch.format(node, "'signed char'")),
        (lambda: [*ok()[:4], np.zeros(2, wrong_cap), c.caps([1])], ValueError,
         mismatch.format(f"Cap{c.cap}", "'signed char'")),
    ]


def test_refused_batches_leave_the_solver_unchanged(parallel):
    for k, (make, error, message) in enumerate(refusals(parallel)):
        s, twin = twin_pair(parallel)
        with pytest.raises(error) as info:
            s.add_pairwise_terms_parallel(*make())
        if message is not None:
            assert str(info.value) == message, k
        assert s.add_node(0) == 3
        assert state(s, 3) == state(twin, 3), k


def test_arguments_bind_by_position_and_name(parallel):
    a, b, c, d, e, f = arrays(parallel, [0, 1], [2, 2], [1, 0], [3, 2], [0, 4], [2, 0])
    results = []
    for call in (lambda s: s.add_pairwise_terms_parallel(a, b, c, d, e, f),
                 lambda s: s.add_pairwise_terms_parallel(i=a, j=b, e00=c, e01=d, e10=e, e11=f),
                 lambda s: s.add_pairwise_terms_parallel(a, b, c, d, e11=f, e10=e),
                 lambda s: s.add_pairwise_terms_parallel(e11=f, e10=e, e01=d, e00=c, j=b, i=a)):
        s, _ = twin_pair(parallel)
        call(s)
        results.append(state(s, 3))
    twin = twin_pair(parallel)[1]
    for k in range(2):
        twin.add_pairwise_term(int(a[k]), int(b[k]), *[x[k].item() for x in (c, d, e, f)])
    assert results == [state(twin, 3)] * 4


def test_one_array_may_fill_several_parameters(parallel):
    s, twin = twin_pair(parallel)
    idx = parallel.nodes([0, 1, 2])
    e = parallel.caps([1, 2, 3])
    s.add_pairwise_terms_parallel(idx, idx, e, e, e, e)
    for k in range(3):
        twin.add_pairwise_term(k, k, *[e[k].item()] * 4)
    assert state(s, 3) == state(twin, 3)


def test_energies_are_passed_through_unchanged(parallel):
    s, twin = twin_pair(parallel)
    values = [-5, -1, 7, -3] if not parallel.floating else [-0.5, float("nan"), 2.0, -1.0]
    s.add_pairwise_terms_parallel(*arrays(parallel, [0], [1], *[[v] for v in values]))
    twin.add_pairwise_term(0, 1, *[parallel.caps([v])[0].item() for v in values])
    got, expected = state(s, 3), state(twin, 3)
    if parallel.floating:  # the NaN reaches the twice-energy, before and after solve
        assert np.isnan([got[0], got[2], expected[0], expected[2]]).all()
        got, expected = got[1], expected[1]
    assert got == expected


def test_unaligned_buffers_give_the_same_terms(parallel):
    """Arrays at an odd offset into a byte buffer are read like aligned ones."""
    def unaligned(values, dtype):
        dtype = np.dtype(dtype)
        raw = bytearray(len(values) * dtype.itemsize + 1)
        a = np.frombuffer(raw, dtype=dtype, offset=1, count=len(values))
        a[:] = values
        assert not a.flags.aligned
        return a

    i, j = [0, 1, 2, 0], [1, 2, 0, 2]
    e = [[0, 1, 2, 0], [3, 0, 1, 2], [2, 2, 0, 1], [0, 1, 3, 0]]
    s, twin = twin_pair(parallel)
    s.add_pairwise_terms_parallel(unaligned(i, parallel.node_dtype),
                                  unaligned(j, parallel.node_dtype),
                                  *[unaligned(x, parallel.cap_dtype) for x in e])
    twin.add_pairwise_terms_parallel(*arrays(parallel, i, j, *e))
    assert state(s, 3) == state(twin, 3)


# ---------------------------------------------------------------------------------------------
# Thread count.


class IntSub(int):
    pass


THREAD_CASES = [
    (3, 3), (1, 1), (0, 0), (2**32 - 1, 2**32 - 1), (2**31, 2**31), (2.9, 2), (-0.5, 0),
    (True, 1), (IntSub(5), 5), (IntOnly(4), 4), (np.int64(6), 6),
    (-1, (OverflowError, "can't convert negative value to unsigned int")),
    (-2**70, (OverflowError, "can't convert negative value to unsigned int")),
    (2**32, (OverflowError, None)), (2**64, (OverflowError, None)),
    (None, (TypeError, "an integer is required")), ("4", (TypeError, "an integer is required")),
    (IntOnly("4"), (TypeError, "__int__ returned non-int (type str)")),
    (float("nan"), (ValueError, None)), (float("inf"), (OverflowError, None)),
]


@pytest.mark.parametrize("value,expected", THREAD_CASES)
def test_thread_count_conversion(parallel, value, expected):
    s, other = parallel.type(), parallel.type()
    s.set_num_threads(7)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            s.set_num_threads(value)
        if expected[1] is not None:
            assert str(info.value) == expected[1]
        assert s.get_num_threads() == 7
    else:
        assert s.set_num_threads(value) is None
        got = s.get_num_threads()
        assert got == expected and type(got) is int
    assert other.get_num_threads() in hardware_threads()


@pytest.mark.parametrize("threads", [0, 1, 2, 3, 16, 2**32 - 1])
def test_every_thread_count_solves(parallel, threads):
    """0 runs one worker; a count above the number of blocks starts no more workers than
    there are blocks."""
    s = parallel.type()
    s.set_num_threads(threads)
    assert small_energy(s) == small_energy(parallel.serial_type(), blocks=False)


def test_thread_count_after_solve_changes_nothing_else(parallel):
    s = parallel.type()
    result = small_energy(s)
    s.set_num_threads(1)
    assert s.get_num_threads() == 1
    assert ([s.get_label(k) for k in range(3)], s.compute_twice_energy()) == result


# ---------------------------------------------------------------------------------------------
# Results.


@pytest.mark.parametrize("combo", [c for c in PARALLEL if c.cap in ("Int32", "Float64")],
                         ids=repr)
def test_two_nodes(combo):
    s = combo.type()
    s.add_node(2)
    s.add_unary_term(0, 5, 1)
    s.add_pairwise_term(0, 1, 0, 3, 3, 0)
    energy = s.compute_twice_energy()
    assert energy == 10 and type(energy) is (float if combo.floating else int)
    assert (s.get_label(0), s.get_label(1)) == (-1, -1)
    assert s.solve() is None
    assert (s.get_label(0), s.get_label(1), s.compute_twice_energy()) == (1, 1, 2)


@pytest.mark.parametrize("combo", [c for c in PARALLEL if c.cap in ("Int64", "Float32")],
                         ids=repr)
def test_wide_and_narrow_energies(combo):
    s = combo.type()
    s.add_node(1)
    if combo.cap == "Int64":
        s.add_unary_term(0, 2**40, 2**40)
        assert s.compute_twice_energy() == 2**41
        s.solve()
        assert s.compute_twice_energy() == 2**41
    else:  # twice the nearest single-precision value, summed in double
        s.add_unary_term(0, 0.1, 0.1)
        assert s.compute_twice_energy() == 2 * float(np.float32(0.1)) != 0.2


def test_empty_solver(parallel):
    s = parallel.type()
    assert s.solve() is None
    energy = s.compute_twice_energy()
    assert energy == 0 and type(energy) is (float if parallel.floating else int)
    assert s.compute_weak_persistencies() is None


def test_solved_once(parallel):
    """After solve the solver takes no nodes or terms; solve and the queries may be repeated
    and change nothing."""
    s = parallel.type()
    s.add_node(3, 1)
    s.add_unary_term(0, 0, 4)
    s.add_pairwise_term(0, 1, 2, 0, 0, 2)  # non-submodular
    s.add_pairwise_term(1, 2, 0, 3, 3, 0)
    assert s.compute_weak_persistencies() is None  # before solve: nothing to do
    assert [s.get_label(k) for k in range(3)] == [-1] * 3
    s.solve()
    result = ([s.get_label(k) for k in range(3)], s.compute_twice_energy())
    assert result == ([0, 1, 1], 0)
    one = (parallel.nodes([0]), parallel.nodes([1]), *[parallel.caps([1])] * 4)
    refusals = [
        (lambda: s.add_node(1), "Cannot add nodes after solve()."),
        (lambda: s.add_node(0, 4), "Cannot add nodes after solve()."),
        (lambda: s.add_unary_term(0, 1, 2), "Cannot add unary terms after solve()."),
        (lambda: s.add_unary_terms(one[0], one[2], one[3]),
         "Cannot add unary terms after solve()."),
        (lambda: s.add_pairwise_term(0, 1, 1, 2, 3, 4), "Cannot add pairwise terms after solve()."),
        (lambda: s.add_pairwise_terms(*one), "Cannot add pairwise terms after solve()."),
        (lambda: s.add_pairwise_terms_parallel(*one), "Cannot add pairwise terms after solve()."),
    ]
    for call, message in refusals:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
        s.solve()
        s.compute_weak_persistencies()
        assert ([s.get_label(k) for k in range(3)], s.compute_twice_energy()) == result


# ---------------------------------------------------------------------------------------------
# Against the serial type of the same combination.


class GridEnergy:
    """A random energy over an h x w grid with 4-neighbour terms and a few long-range ones,
    its nodes in horizontal slabs (blocks) of random heights. Energies are small integers
    (halves for a floating Cap, so every sum is exact)."""

    def __init__(self, rng, combo, h, w, submodular):
        self.n = h * w
        step = 0.5 if combo.floating else 1
        draw = lambda *shape: rng.integers(-9, 10, shape) * step
        index = np.arange(self.n).reshape(h, w)
        i = np.concatenate([index[:, :-1].ravel(), index[:-1, :].ravel(),
                            rng.integers(0, self.n, self.n // 8)])
        j = np.concatenate([index[:, 1:].ravel(), index[1:, :].ravel(),
                            rng.integers(0, self.n, self.n // 8)])
        order = rng.permutation(len(i))
        self.i, self.j = i[order], j[order]
        self.unary = draw(self.n, 2)
        self.e = draw(len(self.i), 4)
        if submodular:
            excess = self.e[:, 0] + self.e[:, 3] - self.e[:, 1] - self.e[:, 2]
            self.e[:, 1] += np.maximum(excess, 0)
        cuts = np.sort(rng.choice(np.arange(1, h), size=min(h - 1, int(rng.integers(0, 7))),
                                  replace=False))
        self.rows = np.diff(np.concatenate([[0], cuts, [h]])) * w  # nodes per block

    def build(self, s, combo, how):
        """Adds the energy; `how` is "scalars", "arrays" or "parallel" (in three batches)."""
        if combo.parallel:
            for b, count in enumerate(self.rows):
                s.add_node(int(count), b)
        else:
            s.add_node(self.n)
        py = (lambda v: float(v)) if combo.floating else (lambda v: int(v))
        if how == "scalars":
            for k in range(self.n):
                s.add_unary_term(k, py(self.unary[k, 0]), py(self.unary[k, 1]))
            for t in range(len(self.i)):
                s.add_pairwise_term(int(self.i[t]), int(self.j[t]), *map(py, self.e[t]))
            return
        s.add_unary_terms(combo.nodes(np.arange(self.n)), combo.caps(self.unary[:, 0]),
                          combo.caps(self.unary[:, 1]))
        if how == "arrays":
            s.add_pairwise_terms(combo.nodes(self.i), combo.nodes(self.j),
                                 *[combo.caps(self.e[:, k]) for k in range(4)])
            return
        for part in np.array_split(np.arange(len(self.i)), 3):
            s.add_pairwise_terms_parallel(combo.nodes(self.i[part]), combo.nodes(self.j[part]),
                                          *[combo.caps(self.e[part, k]) for k in range(4)])


def outcome(s, n):
    """Twice-energy before solve; labels and twice-energy after it, and after weak
    persistencies."""
    before = s.compute_twice_energy()
    s.solve()
    strong = (np.array([s.get_label(k) for k in range(n)]), s.compute_twice_energy())
    s.compute_weak_persistencies()
    weak = (np.array([s.get_label(k) for k in range(n)]), s.compute_twice_energy())
    return before, strong, weak


@pytest.mark.parametrize("submodular", [True, False], ids=["submodular", "nonsubmodular"])
def test_parallel_equals_serial(parallel, submodular):
    rng = np.random.default_rng(7000 + 2 * PARALLEL.index(parallel) + submodular)
    for case in range(6):
        energy = GridEnergy(rng, parallel, int(rng.integers(4, 20)), int(rng.integers(4, 20)),
                            submodular)
        serial = parallel.serial_type()
        energy.build(serial, parallel.serial, "arrays")
        expected = outcome(serial, energy.n)
        for threads in (1, 2, 3, 8):
            s = parallel.type(energy.n, len(energy.i), not submodular, len(energy.rows))
            s.set_num_threads(threads)
            energy.build(s, parallel, "parallel")
            before, (lab, twice), (weak, weak_twice) = outcome(s, energy.n)
            assert before == expected[0], (case, threads)
            assert np.array_equal(lab, expected[1][0]), (case, threads)
            assert twice == expected[1][1], (case, threads)
            assert np.array_equal(weak, expected[2][0]), (case, threads)
            assert weak_twice == expected[2][1], (case, threads)
            if submodular:
                assert set(lab) <= {0, 1} and np.array_equal(weak, lab)


def test_scalar_array_and_parallel_insertion_agree(parallel):
    rng = np.random.default_rng(8000 + PARALLEL.index(parallel))
    for case in range(4):
        energy = GridEnergy(rng, parallel, int(rng.integers(3, 9)), int(rng.integers(3, 9)),
                            submodular=bool(case % 2))
        results = []
        for how in ("scalars", "arrays", "parallel"):
            s = parallel.type()
            s.set_num_threads(int(rng.integers(1, 5)))
            energy.build(s, parallel, how)
            before, (lab, twice), (weak, weak_twice) = outcome(s, energy.n)
            results.append((before, list(lab), twice, list(weak), weak_twice))
        assert results[0] == results[1] == results[2], case


# ---------------------------------------------------------------------------------------------
# Failures on worker threads, provoked in a child process under an address-space limit. The
# child starts with an 8 MiB stack limit, which sizes every thread's stack.

STACK = 8 << 20
MiB = 1 << 20

CHILD = """
import resource, sys
import numpy as np
import tavik

T = tavik.ParallelQpboCapInt32ArcIdxUInt32NodeIdxUInt32
UNUSABLE = "The solver is unusable: an earlier parallel operation failed."


def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


def star(k, blocks=1):
    # Node c (index k) on the source side holds k free nodes; node k - 1 also reaches t (index
    # k + 1) on the sink side. The first augmentation cuts c from the source, and the adoption
    # that follows orphans all k children at once: one allocation of the order of 4k bytes on
    # the worker thread that runs the max-flow.
    s = T(k + 2, k + 1, False, blocks)
    s.add_node(k + 2)
    s.add_unary_term(k, 0, 1)
    s.add_unary_term(k + 1, 1, 0)
    big = np.full(k, 1000, np.int32)
    zero = np.zeros(k, np.int32)
    s.add_pairwise_terms(np.full(k, k, np.uint32), np.arange(k, dtype=np.uint32), zero, big, big,
                         zero)
    s.add_pairwise_term(k - 1, k + 1, 0, 1000, 1000, 0)
    return s


def limited(margin, call):
    # Runs call() with the address space limited to what is mapped now plus `margin` bytes.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + margin, hard))
    try:
        call()
        return "ok"
    except Exception as e:
        return type(e).__name__
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def after(s):
    # What the solver says afterwards, and that its thread count still works.
    try:
        s.get_label(0)
        state = "usable"
    except RuntimeError as e:
        state = "unusable" if str(e) == UNUSABLE else repr(e)
    s.set_num_threads(2)
    return state + " " + str(s.get_num_threads())


case, margin = sys.argv[1], int(sys.argv[2])
if case == "solve":  # margin: one thread stack and a little
    s = star(1 << 21)
    s.set_num_threads(1)
    print(limited(margin, s.solve), after(s))
elif case == "solve-small":  # the same limit, with an allocation that fits
    s = star(1000)
    s.set_num_threads(1)
    print(limited(margin, s.solve), after(s))
else:  # a ring over four blocks, on four threads
    n = 4000
    s = T(n, n, False, 4)
    for b in range(4):
        s.add_node(n // 4, b)
    s.add_unary_terms(np.arange(0, n, 7, dtype=np.uint32), np.zeros(572, np.int32),
                      np.full(572, 3, np.int32))
    s.set_num_threads(4)
    i = np.arange(n, dtype=np.uint32)
    j = ((i + 1) % n).astype(np.uint32)
    e = np.ones(n, np.int32)
    if case == "insert-threads":
        print(limited(margin, lambda: s.add_pairwise_terms_parallel(i, j, e, e, e, e)), after(s))
    else:
        s.add_pairwise_terms(i, j, e, e * 2, e * 2, e)
        print(limited(margin, s.solve), after(s))
"""


# A sanitizer runtime maps terabytes of shadow memory: no address-space limit leaves it room.
needs_address_limit = pytest.mark.skipif(
    SANITIZER is not None, reason=f"{SANITIZER} sanitizer: no address-space limit can be set")


def run_child(case, margin):
    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (STACK, resource.getrlimit(
            resource.RLIMIT_STACK)[1]))

    r = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), case, str(margin)],
                       capture_output=True, text=True, timeout=120, preexec_fn=limit_stack)
    assert r.returncode == 0, r.stderr  # never an abort
    return r.stdout.strip()


@needs_address_limit
def test_allocation_failure_on_a_worker_thread_is_memory_error():
    assert run_child("solve", STACK + 3 * MiB) == "MemoryError unusable 2"
    assert run_child("solve-small", STACK + 3 * MiB) == "ok usable 2"


@needs_address_limit
@pytest.mark.parametrize("case", ["solve-threads", "insert-threads"])
@pytest.mark.parametrize("margin", [2 * MiB, STACK + 3 * MiB], ids=["none", "one"])
def test_thread_that_cannot_start_is_runtime_error(case, margin):
    """With room for no thread stack, or for one of four: the threads already started are
    joined and the failure reaches Python."""
    assert run_child(case, margin) == "RuntimeError unusable 2"
