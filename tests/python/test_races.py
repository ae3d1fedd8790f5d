"""Index arrays that another thread rewrites while a method reads them. NumPy releases the
interpreter lock while it copies a large array, so a writer thread can change the indices
between their check and their use. The call may then insert a wrong energy or fail with
IndexError or RuntimeError, but it never addresses memory outside the solver's arrays: the
AddressSanitizer run of this suite reports any access that does. Whether a run meets the short
window between the check and the use is chance; the native tests rewrite a batch at fixed
points of the call."""
import collections
import random
import threading
import time

import numpy as np
import pytest

import tavik

N = 1000  # nodes: two blocks of N // 2 in the parallel types
K = 100_000  # terms of one call
M = 8_000_000  # elements copied before the index array, so that each copy takes a while
SECONDS = 1.5


def race(call, seconds=SECONDS):
    """Calls call(i) until `seconds` have passed while another thread rewrites i between all
    zeros and invalid indices (out of range, or node N - 1 of the second block) from a random
    point of a long copy on; returns how often each outcome occurred."""
    buf = np.zeros(M + K, np.uint32)
    good = np.zeros_like(buf)
    bad = good.copy()
    bad[M::2] = 1 << 30
    bad[M + 1::2] = N - 1
    stop = threading.Event()

    def writer():
        r = random.Random(1)
        while not stop.is_set():
            s = r.randrange(M)
            np.copyto(buf[s:], bad[s:])
            np.copyto(buf, good)

    thread = threading.Thread(target=writer)
    thread.start()
    outcomes = collections.Counter()
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                call(buf[M:])
                outcomes["ok"] += 1
            except (IndexError, RuntimeError) as e:
                outcomes[type(e).__name__] += 1
    finally:
        stop.set()
        thread.join()
    return outcomes


ONES = np.ones(K, np.uint32)
ENERGIES = [np.full(K, v, np.int32) for v in (0, 1, 1, 0)]
SERIAL = tavik.QpboCapInt32ArcIdxUInt32NodeIdxUInt32
PARALLEL = tavik.ParallelQpboCapInt32ArcIdxUInt32NodeIdxUInt32


def parallel_solver():
    p = PARALLEL(N, K, False, 2)
    p.set_num_threads(2)
    p.add_node(N // 2, 0)
    p.add_node(N // 2, 1)
    return p


def serial_solver():
    s = SERIAL(N, K, False)
    s.add_node(N)
    return s


CALLS = {
    "parallel batch":
        (parallel_solver, lambda s, i: s.add_pairwise_terms_parallel(i, ONES, *ENERGIES)),
    "parallel pairwise": (parallel_solver, lambda s, i: s.add_pairwise_terms(i, ONES, *ENERGIES)),
    "parallel unary": (parallel_solver, lambda s, i: s.add_unary_terms(i, *ENERGIES[:2])),
    "serial pairwise": (serial_solver, lambda s, i: s.add_pairwise_terms(i, ONES, *ENERGIES)),
    "serial unary": (serial_solver, lambda s, i: s.add_unary_terms(i, *ENERGIES[:2])),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_rewritten_indices_fail_or_insert_but_stay_inside_the_arrays(name):
    make, insert = CALLS[name]
    # The parallel batch's window between the check and the use of an index is the shortest.
    seconds = 2 * SECONDS if name == "parallel batch" else SECONDS
    outcomes = race(lambda i: insert(make(), i), seconds)
    # The writer ran during the calls: some found valid indices and some invalid ones.
    assert outcomes["ok"] > 0 and sum(outcomes.values()) > outcomes["ok"], outcomes


@pytest.mark.parametrize("name", ["parallel batch", "serial pairwise"])
def test_a_solver_whose_terms_were_rewritten_solves_or_refuses(name):
    """What a failed call leaves: the terms it inserted (the serial family inserts term by term),
    or a parallel solver that refuses every later call once a worker found the arrays changed."""
    make, insert = CALLS[name]

    def call(i):
        s = make()
        try:
            insert(s, i)
        except RuntimeError:
            assert name == "parallel batch"
            with pytest.raises(RuntimeError, match="unusable"):
                s.solve()
            raise
        except IndexError:
            pass  # a refusal before the first term, a serial call part-way, or a worker's
        try:
            s.solve()
        except RuntimeError as e:
            assert name == "parallel batch" and "unusable" in str(e), e
            raise
        assert s.get_label(0) in (0, 1)

    outcomes = race(call)
    assert outcomes["ok"] > 0, outcomes
