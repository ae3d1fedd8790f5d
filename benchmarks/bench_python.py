"""tavik from Python against the native benchmark and against SciPy's maximum flow.

Run with the project's virtual environment after `make native install` (``make bench`` does):
the native benchmark dumps its energies and its own figures, this script loads the same arrays
with NumPy and times the binding on them, then solves the same energies with
``scipy.sparse.csgraph.maximum_flow`` end to end. ``--image`` adds the photograph's energy of
``bench_serial --image``.

    bench_python.py [--quick] [--image FILE.pgm] [serial] [scipy] [parallel]
"""
import os
import pathlib
import pickle
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

import tavik

ROOT = pathlib.Path(__file__).resolve().parent.parent
NATIVE = ROOT / "build" / "native" / "benchmarks"
ARRAYS = ("ui", "u0", "u1", "pi", "pj", "p00", "p01", "p10", "p11")


def load(directory, name):
    """The arrays of one dumped energy (uint32 indices, int32 energies)."""
    out = {}
    for key in ARRAYS:
        dtype = np.uint32 if key in ("ui", "pi", "pj") else np.int32
        out[key] = np.fromfile(directory / f"{name}.{key}.bin", dtype=dtype)
    return out


def native_figures(directory, name):
    """Build and solve seconds, the minimum, and the number of runs the times are the best of."""
    build, solve, minimum, runs = (directory / f"{name}.native").read_text().split()
    return float(build), float(solve), int(minimum), int(runs)


def in_child(f):
    """What f() returns, computed in a forked child, so that each run starts from a fresh heap
    as the native benchmark's runs do."""
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            with os.fdopen(write_end, "wb") as out:
                pickle.dump(f(), out)
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as source:
        data = source.read()
    _, status = os.waitpid(pid, 0)
    if status != 0 or not data:
        raise RuntimeError("benchmark child failed")
    return pickle.loads(data)


def best_of(runs, f):
    """Element-wise minima of the tuples of `runs` runs of f, each in a child of its own."""
    results = [in_child(f) for _ in range(runs)]
    return tuple(min(column) for column in zip(*results))


def run_tavik(e):
    """Build from the arrays and solve, as the native benchmark does; returns times and minimum."""
    n = len(e["ui"])
    t0 = time.perf_counter()
    s = tavik.QpboCapInt32ArcIdxUInt32NodeIdxUInt32(n, len(e["pi"]), False)
    s.add_node(n)
    s.add_unary_terms(e["ui"], e["u0"], e["u1"])
    s.add_pairwise_terms(e["pi"], e["pj"], e["p00"], e["p01"], e["p10"], e["p11"])
    build = time.perf_counter() - t0
    t0 = time.perf_counter()
    s.solve()
    solve = time.perf_counter() - t0
    return build, solve, s.compute_twice_energy() // 2


def run_scipy(e):
    """The same submodular energy as an s-t graph for SciPy, end to end; returns time, minimum."""
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import maximum_flow

    t0 = time.perf_counter()
    n = len(e["ui"])
    source, sink = n, n + 1
    u0 = e["u0"].astype(np.int64)
    u1 = e["u1"].astype(np.int64)
    e00, e01 = e["p00"].astype(np.int64), e["p01"].astype(np.int64)
    e10, e11 = e["p10"].astype(np.int64), e["p11"].astype(np.int64)
    # E = e00 + (e10 - e00) x_i + (e11 - e10) x_j + w (1 - x_i) x_j with w >= 0.
    unary = u1 - u0
    np.add.at(unary, e["pi"], e10 - e00)
    np.add.at(unary, e["pj"], e11 - e10)
    constant = int(u0.sum() + e00.sum() + np.minimum(unary, 0).sum())
    w = e01 + e10 - e00 - e11
    nodes = np.arange(n)
    tails = np.concatenate([e["pi"], np.full(n, source), nodes])
    heads = np.concatenate([e["pj"], nodes, np.full(n, sink)])
    caps = np.concatenate([w, np.maximum(unary, 0), np.maximum(-unary, 0)])
    keep = caps > 0
    graph = csr_matrix((caps[keep].astype(np.int32), (tails[keep], heads[keep])),
                       shape=(n + 2, n + 2))
    flow = maximum_flow(graph, source, sink, method="dinic").flow_value
    return time.perf_counter() - t0, constant + int(flow)


def section_serial(directory, names):
    # Timed as the native figures are: the best of as many runs, each in a fresh process.
    print("\n== Serial types from Python against the native benchmark (same arrays) ==")
    print(f"{'energy':<14} {'terms':>9} {'runs':>5} {'build s':>9} {'native':>9} {'overhead':>9} "
          f"{'ns/term':>8} {'solve s':>9} {'native':>9} {'overhead':>9}  minimum")
    for name in names:
        e = load(directory, name)
        nb, ns, nmin, runs = native_figures(directory, name)
        build, solve, minimum = best_of(runs, lambda: run_tavik(e))
        terms = len(e["ui"]) + len(e["pi"])
        print(f"{name:<14} {terms:>9} {runs:>5} {build:>9.3f} {nb:>9.3f} "
              f"{100 * (build / nb - 1):>8.1f}% {1e9 * (build - nb) / terms:>8.2f} "
              f"{solve:>9.3f} {ns:>9.3f} {100 * (solve / ns - 1):>8.1f}%  "
              f"{'same' if minimum == nmin else 'DIFFERS'}")


def section_scipy(directory, names):
    print("\n== End to end (build and solve) against scipy.sparse.csgraph.maximum_flow ==")
    print(f"{'energy':<14} {'tavik s':>9} {'scipy s':>9} {'speedup':>9}  minimum")
    for name in names:
        e = load(directory, name)
        build, solve, minimum = run_tavik(e)
        seconds, reference = run_scipy(e)
        total = build + solve
        print(f"{name:<14} {total:>9.3f} {seconds:>9.3f} {seconds / total:>8.1f}x  "
              f"{'same' if minimum == reference else f'DIFFERS ({minimum} vs {reference})'}")


def section_parallel(quick):
    """The 3-D energy of the parallel benchmark in 16 slabs: insertion one term at a time against
    parallel batches, and serial against parallel solves, beside the native figures."""
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        command = [str(NATIVE / "bench_parallel"), "dump", tmp] + (["--quick"] if quick else [])
        print("\nnative:", " ".join(command))
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        (figures,) = directory.glob("*.parallel")
        name = figures.name[:-len(".parallel")]
        native = {}
        for line in figures.read_text().split("\n"):
            if line:
                what, threads, seconds = line.split()
                native[what, int(threads)] = float(seconds)
        e = load(directory, name)
    n = len(e["ui"])
    side = round(n ** (1 / 3))
    plane = side * side
    serial_type = tavik.QpboCapInt32ArcIdxUInt32NodeIdxUInt32
    parallel_type = tavik.ParallelQpboCapInt32ArcIdxUInt32NodeIdxUInt32

    def parallel_solver(threads):
        s = parallel_type(n, len(e["pi"]), False, 16)
        s.set_num_threads(threads)
        for b in range(16):
            first, last = plane * (b * side // 16), plane * ((b + 1) * side // 16)
            s.add_node(last - first, b)
        return s

    def insertion(threads):
        s = parallel_solver(max(threads, 1))
        t0 = time.perf_counter()
        if threads == 0:
            s.add_pairwise_terms(e["pi"], e["pj"], e["p00"], e["p01"], e["p10"], e["p11"])
        else:
            s.add_pairwise_terms_parallel(e["pi"], e["pj"], e["p00"], e["p01"], e["p10"],
                                          e["p11"])
        return time.perf_counter() - t0

    def solve(threads):
        if threads == 0:
            s = serial_type(n, len(e["pi"]), False)
            s.add_node(n)
        else:
            s = parallel_solver(threads)
        s.add_unary_terms(e["ui"], e["u0"], e["u1"])
        s.add_pairwise_terms(e["pi"], e["pj"], e["p00"], e["p01"], e["p10"], e["p11"])
        t0 = time.perf_counter()
        s.solve()
        return time.perf_counter() - t0

    runs = 1 if quick else 3  # the native figures are the best of as many runs, each fresh
    print(f"\n== {name}, 16 slabs: Python against the native figures (best of {runs}) ==")
    print(f"{'operation':<34} {'python s':>9} {'native s':>9} {'ratio':>7}")
    for (what, threads), reference in sorted(native.items()):
        run = insertion if what == "insert" else solve
        (seconds,) = best_of(runs, lambda: (run(threads),))
        if what == "insert":
            label = ("add_pairwise_terms" if threads == 0
                     else f"add_pairwise_terms_parallel, {threads:>2} thr.")
        else:
            label = "serial solve" if threads == 0 else f"parallel solve, {threads:>2} threads"
        print(f"{label:<34} {seconds:>9.3f} {reference:>9.3f} {seconds / reference:>6.2f}x")


def main(argv):
    quick = "--quick" in argv
    image = argv[argv.index("--image") + 1] if "--image" in argv[:-1] else None
    sections = [a for a in argv if not a.startswith("--") and a != image]
    sections = sections or ["serial", "scipy", "parallel"]
    if "serial" in sections or "scipy" in sections:
        with tempfile.TemporaryDirectory() as tmp:
            directory = pathlib.Path(tmp)
            command = [str(NATIVE / "bench_serial"), "--dump", tmp] + (["--quick"] if quick else [])
            if image:
                command += ["--image", image]
            print("native:", " ".join(command))
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            names = sorted(p.name[:-len(".native")] for p in directory.glob("*.native"))
            names.sort(key=lambda name: name.count("x"))
            if "serial" in sections:
                section_serial(directory, names)
            if "scipy" in sections:
                section_scipy(directory, names)
    if "parallel" in sections:
        section_parallel(quick)


if __name__ == "__main__":
    main(sys.argv[1:])
