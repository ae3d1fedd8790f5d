"""References and memory: no method keeps a reference to its arguments or to its result, calls
that raise leave the memory as it was, and solvers made and destroyed by the hundred thousand,
failed constructions and failed calls among them, leave nothing behind (under AddressSanitizer
its leak check must find nothing; without it, the C heap must not grow)."""
import ctypes
import gc
import subprocess
import sys
import tracemalloc
from pathlib import Path

from conftest import COMBOS, PARALLEL, SANITIZER, SERIAL  # before NumPy (see conftest)

import numpy as np  # noqa: E402
import pytest  # noqa: E402

REPEAT = 100  # calls per row of the reference-count table


def fresh_int(v):
    """An int object of its own (ints from -5 to 256 are shared by the interpreter)."""
    return int(str(v))


def fresh_energy(c, v):
    return float(f"{v}.5") if c.floating else fresh_int(v)


def refcount_changes(objects, call, times=REPEAT):
    """The change of each object's reference count over `times` calls, the collector off."""
    gc.collect()
    gc.disable()
    try:
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(times):
            call()
        after = [sys.getrefcount(o) for o in objects]
    finally:
        gc.enable()
    return [a - b for a, b in zip(after, before)]


def raising(call, error):
    """call() as a function that must raise `error` and drops the exception at once."""
    def run():
        try:
            call()
        except error:
            return
        raise AssertionError(f"no {error.__name__}")
    run.raises = True
    return run


def solver(c, nodes=1100):
    s = c.type()
    s.add_node(nodes)
    return s


def doubled(c):
    """A solver that refuses further terms: solved with a non-submodular term."""
    s = solver(c, 3)
    s.add_pairwise_term(0, 1, 0, 5, 5, 0)
    s.add_pairwise_term(1, 2, 5, 0, 0, 5)
    s.solve()
    return s


def reference_rows(c):
    """(name, call, watched objects, whether the call raises), for every method: calls that
    succeed, and calls refused by the binding and by the engine (test_arguments.py has the
    refusals of each argument's conversion). Scalars are objects of their own; arrays are watched
    too (each view must be released)."""
    i, j = fresh_int(1000), fresh_int(1001)
    e = [fresh_energy(c, 300 + k) for k in range(4)]
    far = fresh_int(10**6)
    text = "not a number"
    idx, jdx = c.nodes([1000, 1001, 3]), c.nodes([3, 4, 1000])
    caps = [c.caps([1, 2, 3]) for _ in range(4)]
    short = c.caps([1, 2])
    wrong = np.zeros(3, np.int8)
    bad_idx = c.nodes([0, 10**6, 1])
    en, ept, eb = fresh_int(400), fresh_int(500), fresh_int(600)
    s, d, small = solver(c), doubled(c), solver(c, 3)
    one = (c.nodes([0]), c.nodes([1]), *[c.caps([1])] * 4)
    rows = [
        ("__cinit__", lambda: c.type(en, ept, False), [en, ept]),
        ("__cinit__ keywords", lambda: c.type(expected_pairwise_terms=ept, expected_nodes=en),
         [en, ept]),
        ("__cinit__ counts", raising(lambda: c.type(en, ept, True, eb, far), TypeError),
         [en, ept, eb, far]),
        ("__cinit__ keyword", raising(lambda: c.type(en, bogus=far), TypeError), [en, far]),
        ("__cinit__ reservation", raising(lambda: c.type(2**62, ept), MemoryError), [ept]),
        ("add_node", lambda: s.add_node(en), [en]),
        ("add_node room", raising(lambda: s.add_node(2**64 - 1), OverflowError), []),
        ("add_node state", raising(lambda: d.add_node(en), RuntimeError), [en]),
        ("add_unary_term", lambda: s.add_unary_term(i, e[0], e[1]), [i, *e[:2]]),
        ("add_unary_term keywords", lambda: s.add_unary_term(e1=e[1], i=i, e0=e[0]),
         [i, *e[:2]]),
        ("add_unary_term index", raising(lambda: s.add_unary_term(far, e[0], e[1]), IndexError),
         [far, *e[:2]]),
        ("add_unary_term conversion",
         raising(lambda: s.add_unary_term(i, e[0], text), TypeError), [i, e[0], text]),
        ("add_unary_term binding",
         raising(lambda: s.add_unary_term(i, e[0], e[1], e0=e[2]), TypeError), [i, *e[:3]]),
        ("add_unary_term state", raising(lambda: d.add_unary_term(0, e[0], e[1]), RuntimeError),
         e[:2]),
        ("add_unary_terms", lambda: s.add_unary_terms(idx, caps[0], caps[1]), [idx, *caps[:2]]),
        ("add_unary_terms lengths",
         raising(lambda: s.add_unary_terms(idx, caps[0], short), AssertionError),
         [idx, caps[0], short]),
        ("add_unary_terms dtype",
         raising(lambda: s.add_unary_terms(idx, wrong, caps[1]), ValueError),
         [idx, wrong, caps[1]]),
        ("add_unary_terms index",
         raising(lambda: s.add_unary_terms(bad_idx, *caps[:2]), IndexError),
         [bad_idx, *caps[:2]]),
        ("add_unary_terms state",
         raising(lambda: d.add_unary_terms(one[0], *one[2:4]), RuntimeError), [one[0], one[2]]),
        ("add_pairwise_term", lambda: s.add_pairwise_term(i, j, *e), [i, j, *e]),
        ("add_pairwise_term index", raising(lambda: s.add_pairwise_term(i, far, *e), IndexError),
         [i, far, *e]),
        ("add_pairwise_term conversion",
         raising(lambda: s.add_pairwise_term(i, j, e[0], text, e[2], e[3]), TypeError),
         [i, j, text, e[0]]),
        ("add_pairwise_term state",
         raising(lambda: d.add_pairwise_term(0, 1, *e), RuntimeError), e),
        ("add_pairwise_terms", lambda: s.add_pairwise_terms(idx, jdx, *caps), [idx, jdx, *caps]),
        ("add_pairwise_terms keywords",
         lambda: s.add_pairwise_terms(idx, jdx, caps[0], caps[1], e11=caps[3], e10=caps[2]),
         [idx, jdx, *caps]),
        ("add_pairwise_terms lengths",
         raising(lambda: s.add_pairwise_terms(idx, jdx, *caps[:3], short), AssertionError),
         [idx, jdx, *caps[:3], short]),
        ("add_pairwise_terms index",
         raising(lambda: s.add_pairwise_terms(idx, bad_idx, *caps), IndexError),
         [idx, bad_idx, *caps]),
        ("add_pairwise_terms dtype",
         raising(lambda: s.add_pairwise_terms(idx, jdx, *caps[:3], wrong), ValueError),
         [idx, jdx, *caps[:3], wrong]),
        ("add_pairwise_terms state", raising(lambda: d.add_pairwise_terms(*one), RuntimeError),
         list(one)),
        ("get_label", lambda: s.get_label(i), [i, -1, 0, 1]),
        ("get_label index", raising(lambda: s.get_label(far), IndexError), [far]),
        ("solve", small.solve, [None]),
        ("compute_weak_persistencies", d.compute_weak_persistencies, [None]),
        ("compute_twice_energy", s.compute_twice_energy, []),
        ("__reduce__", raising(s.__reduce__, TypeError), []),
        ("__setstate__", raising(lambda: s.__setstate__(text), TypeError), [text]),
    ]
    if c.parallel:
        threads = fresh_int(3)
        batch = (c.nodes([0, 1, 1000]), c.nodes([1, 1000, 2]))
        block = fresh_int(300)
        p = c.type()
        p.add_node(600, 0)
        p.add_node(600, 1)
        p.set_num_threads(2)
        rows += [
            ("add_node block", lambda: p.add_node(en, block), [en, block]),
            ("add_node keywords", lambda: p.add_node(block=block, num=en), [en, block]),
            ("add_node block conversion",
             raising(lambda: p.add_node(en, far * 100), OverflowError), [en, far]),
            ("add_node binding", raising(lambda: p.add_node(en, num=en), TypeError), [en]),
            ("add_pairwise_terms_parallel", lambda: p.add_pairwise_terms_parallel(*batch, *caps),
             [*batch, *caps]),
            ("add_pairwise_terms_parallel index",
             raising(lambda: p.add_pairwise_terms_parallel(batch[0], bad_idx, *caps), IndexError),
             [batch[0], bad_idx, *caps]),
            ("add_pairwise_terms_parallel empty",
             raising(lambda: p.add_pairwise_terms_parallel(*[None] * 6), IndexError), [None]),
            ("add_pairwise_terms_parallel state",
             raising(lambda: d.add_pairwise_terms_parallel(*one), RuntimeError), list(one)),
            ("set_num_threads", lambda: p.set_num_threads(threads), [threads, None]),
            ("set_num_threads conversion",
             raising(lambda: p.set_num_threads(-threads), OverflowError), [threads]),
            ("get_num_threads", p.get_num_threads, [3]),
        ]
    # A row raises when its call is wrapped by `raising`.
    return [(name, call, watched, getattr(call, "raises", False)) for name, call, watched in rows]


@pytest.mark.parametrize("combo", [c for c in COMBOS if c.node == c.arc], ids=repr)
def test_calls_keep_no_reference_to_their_arguments(combo):
    for name, call, watched, _ in reference_rows(combo):
        assert refcount_changes(watched, call) == [0] * len(watched), name


def test_results_are_new_references(combo):
    """Each result is handed over with its one reference: kept in a local only, it is seen twice
    by sys.getrefcount (the local and the argument). Results that the interpreter shares (small
    ints, None) are watched by the table above."""
    s = combo.type()
    s.add_node(fresh_int(1000))
    r = s.add_node(fresh_int(1))
    assert r == 1000 and sys.getrefcount(r) == 2
    s.add_unary_term(999, fresh_energy(combo, 2000), 0)
    r = s.compute_twice_energy()
    assert r >= 4000 and sys.getrefcount(r) == 2
    if combo.parallel:
        s.set_num_threads(fresh_int(100000))
        r = s.get_num_threads()
        assert r == 100000 and sys.getrefcount(r) == 2


# ---------------------------------------------------------------------------------------------
# Memory over many calls that raise.

FAILURES = 1000
# A call that leaves one object behind (an exception, a traceback entry, a message, an engine's
# exception) grows a heap by at least FAILURES * 16 bytes; after a warm-up the interpreter's
# own noise stays far below.
GROWTH_LIMIT = 8 * 1024


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def c_heap_in_use():
    """Bytes that the C library's allocator has handed out and not taken back."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def python_heap_in_use():
    return tracemalloc.get_traced_memory()[0]


def growth(measure, call, times=FAILURES):
    for _ in range(times // 10):  # warm-up: free lists, caches
        call()
    gc.collect()
    start = measure()
    for _ in range(times):
        call()
    gc.collect()
    return measure() - start


# Both families, an integer and a floating Cap, both index widths.
HEAP_COMBOS = [c for c in COMBOS if c.name in ("QpboCapInt16ArcIdxUInt32NodeIdxUInt32",
                                               "ParallelQpboCapFloat64ArcIdxUInt64NodeIdxUInt64")]


@pytest.mark.skipif(SANITIZER == "address",
                    reason="tracemalloc never frees its own records; LeakSanitizer checks here")
@pytest.mark.parametrize("combo", HEAP_COMBOS, ids=repr)
def test_calls_that_raise_leave_the_python_heap_as_it_was(combo):
    tracemalloc.start()
    try:
        for name, call, _, raises in reference_rows(combo):
            if raises:
                assert growth(python_heap_in_use, call) < GROWTH_LIMIT, name
    finally:
        tracemalloc.stop()


@pytest.mark.skipif(SANITIZER == "address", reason="the sanitizer's allocator keeps no count")
@pytest.mark.parametrize("combo", HEAP_COMBOS, ids=repr)
def test_calls_that_raise_leave_the_c_heap_as_it_was(combo):
    """The engines' memory and their exceptions."""
    for name, call, _, raises in reference_rows(combo):
        if raises:
            assert growth(c_heap_in_use, call) < GROWTH_LIMIT, name


# ---------------------------------------------------------------------------------------------
# Many solvers.

# Under AddressSanitizer 100,000 solvers of each family; without it a tenth, weighed by the C
# heap.
CYCLES = 100_000 if SANITIZER == "address" else 10_000


def lifecycle(combos, first=0):
    """One cycle of a solver's life, a different type each time: failed constructions, a solver
    with a small energy, calls refused by the binding and by the engine, every 16th cycle a
    solve, and its destruction."""
    state = {"k": first}
    arrays = {c.name: (c.nodes([0, 1]), c.caps([1, 2]), c.caps([1])) for c in combos}

    def cycle():
        k = state["k"] = state["k"] + 1
        c = combos[k % len(combos)]
        idx, two, one = arrays[c.name]
        for args, error in (((-1,), OverflowError), ((2**62,), MemoryError),
                            ((1, 2, 3, 4, 5), TypeError)):
            try:
                c.type(*args)
            except error:
                pass
        s = c.type(2, 2, k % 2 == 0, *([2] if c.parallel else []))
        if c.parallel:
            s.set_num_threads(1)
            s.add_node(1, 0)
            s.add_node(1, 1)
        else:
            s.add_node(2)
        s.add_unary_terms(idx, two, two)
        s.add_pairwise_term(0, 1, 3, 0, 0, 3 if k % 3 else -3)
        for call, error in ((lambda: s.get_label(5), IndexError),
                            (lambda: s.add_node(2**64 - 1), OverflowError),
                            (lambda: s.add_unary_terms(idx, two, one), AssertionError)):
            try:
                call()
            except error:
                pass
        if k % 16 == 0:
            s.solve()
            try:
                s.add_pairwise_term(0, 1, 1, 0, 0, 1)  # refused once solved (or doubled)
            except RuntimeError:
                pass
            s.get_label(1)

    return cycle


def lsan_leak_check():
    """LeakSanitizer's check now; nonzero (and a report on standard error) when it finds leaks."""
    return ctypes.CDLL(None).__lsan_do_recoverable_leak_check()


# Under AddressSanitizer the cycles of each family run in processes of their own (at once, in
# parts), so that the leak check sees no other test's memory.
PARTS = 4


def test_many_solvers_leave_nothing_behind():
    """CYCLES solvers of each family, spread over its 20 types, with their failed
    constructions and failed calls. LeakSanitizer checks each child once its cycles are done,
    and again at its exit; without it, the C heap must not grow."""
    if SANITIZER != "address":
        for family in (SERIAL, PARALLEL):
            assert growth(c_heap_in_use, lifecycle(family), CYCLES) < GROWTH_LIMIT, family[0]
        return
    children = {(family, part): subprocess.Popen(
        [sys.executable, __file__, family, str(part)], cwd=Path(__file__).parent,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for family in ("serial", "parallel") for part in range(PARTS)}
    for key, child in children.items():
        out, err = child.communicate(timeout=600)
        assert (child.returncode, out) == (0, "no leaks\n"), (key, out + err)


if __name__ == "__main__":
    family, part = sys.argv[1], int(sys.argv[2])
    run = lifecycle(SERIAL if family == "serial" else PARALLEL, first=part)
    for _ in range(CYCLES // PARTS):
        run()
    gc.collect()
    leaks = lsan_leak_check()
    print("leaks" if leaks else "no leaks")
    sys.exit(1 if leaks else 0)
