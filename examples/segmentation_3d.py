"""Segment noisy balls in a 3-D volume, with the serial and with the parallel solver.

The volume holds a few balls of intensity 0.75 on a background of 0.25, plus Gaussian noise.
The segmentation x (1 = ball) minimises

    E(x) = sum_p (v_p - mu_{x_p})^2  +  sum_(p,q 6-neighbours) w_pq [x_p != x_q],
    w_pq = SMOOTHNESS * exp(-(v_p - v_q)^2 / (2 CONTRAST^2)),

so a label change costs less across a strong intensity edge. Every pairwise term is
submodular, so both solvers find a global minimum and give the same labels. The parallel solver
puts each slab of SLAB slices into a block of its own: the slabs are solved on worker threads,
then merged pair by pair.

Run: make demo (or python examples/segmentation_3d.py with tavik installed).
"""
import pathlib
import time

import numpy as np

import tavik

SIZE = 112          # voxels along each axis
SLAB = 8            # slices per block of the parallel solver
NOISE = 0.35        # standard deviation of the additive noise
SMOOTHNESS = 0.6    # weight of a label change between neighbours of equal intensity
CONTRAST = 0.5      # intensity difference at which that weight has fallen to exp(-1/2)
SCALE = 1000        # energies are rounded to integers of 1 / SCALE
Serial = tavik.QpboCapInt32ArcIdxUInt32NodeIdxUInt32
Parallel = tavik.ParallelQpboCapInt32ArcIdxUInt32NodeIdxUInt32


def make_volume(rng, size):
    """Balls of random centres and radii; returns (truth, noisy volume)."""
    z, y, x = np.mgrid[0:size, 0:size, 0:size] / size
    truth = np.zeros((size, size, size), bool)
    for _ in range(7):
        c = rng.uniform(0.2, 0.8, 3)
        r = rng.uniform(0.08, 0.2)
        truth |= (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2 < r * r
    volume = np.where(truth, 0.75, 0.25) + rng.normal(0, NOISE, truth.shape)
    return truth, volume


def segmentation_energy(v):
    """Unary arrays (e0, e1) per voxel and the pairwise arrays (i, j, w) of the 6-neighbours,
    as int32 in units of 1 / SCALE; voxel (z, y, x) has index (z * n + y) * n + x."""
    e0 = np.rint((v - 0.25) ** 2 * SCALE).astype(np.int32).ravel()
    e1 = np.rint((v - 0.75) ** 2 * SCALE).astype(np.int32).ravel()
    index = np.arange(v.size, dtype=np.uint32).reshape(v.shape)
    i, j, w = [], [], []
    for axis in range(3):
        lo = [slice(None)] * 3
        hi = [slice(None)] * 3
        lo[axis], hi[axis] = slice(0, -1), slice(1, None)
        lo, hi = tuple(lo), tuple(hi)
        i.append(index[lo].ravel())
        j.append(index[hi].ravel())
        d = v[lo] - v[hi]
        w.append(np.rint(SMOOTHNESS * SCALE * np.exp(-d * d / (2 * CONTRAST ** 2))).ravel())
    w = np.concatenate(w).astype(np.int32)
    return e0, e1, np.concatenate(i), np.concatenate(j), w


def labels_of(solver, n):
    get = solver.get_label
    return np.fromiter((get(k) for k in range(n)), np.int8, n)


def solve(kind, e0, e1, i, j, w):
    """Builds and solves the energy with one solver; returns (labels, build s, solve s,
    twice-energy, solver)."""
    n, m = e0.size, i.size
    zeros = np.zeros(m, np.int32)
    t0 = time.perf_counter()
    if kind == "serial":
        s = Serial(n, m, False)
        s.add_node(n)
    else:
        per_slab = SLAB * SIZE * SIZE
        blocks = -(-SIZE // SLAB)
        s = Parallel(n, m, False, blocks)
        for b in range(blocks):
            s.add_node(min(per_slab, n - b * per_slab), b)
    s.add_unary_terms(np.arange(n, dtype=np.uint32), e0, e1)
    if kind == "serial":
        s.add_pairwise_terms(i, j, zeros, w, w, zeros)
    else:
        s.add_pairwise_terms_parallel(i, j, zeros, w, w, zeros)
    t1 = time.perf_counter()
    s.solve()
    t2 = time.perf_counter()
    return labels_of(s, n), t1 - t0, t2 - t1, s.compute_twice_energy(), s


def main():
    rng = np.random.default_rng(11)
    truth, volume = make_volume(rng, SIZE)
    e0, e1, i, j, w = segmentation_energy(volume)
    print(f"volume {SIZE}^3: {e0.size} voxels, {i.size} pairwise terms, "
          f"{-(-SIZE // SLAB)} slabs of {SLAB} slices for the parallel solver")

    serial = solve("serial", e0, e1, i, j, w)
    parallel = solve("parallel", e0, e1, i, j, w)
    threads = parallel[4].get_num_threads()
    agree = np.array_equal(serial[0], parallel[0]) and serial[3] == parallel[3]
    print(f"serial:   build {1e3 * serial[1]:7.0f} ms, solve {1e3 * serial[2]:7.0f} ms")
    print(f"parallel: build {1e3 * parallel[1]:7.0f} ms, solve {1e3 * parallel[2]:7.0f} ms "
          f"on {threads} threads")
    print(f"speedup:  solve {serial[2] / parallel[2]:.1f}x, build and solve "
          f"{(serial[1] + serial[2]) / (parallel[1] + parallel[2]):.1f}x")
    print(f"labels agree: {'yes' if agree else 'NO'}; minimum energy {serial[3] / 2 / SCALE:.3f}")
    seg = serial[0].reshape(truth.shape).astype(bool)
    print(f"voxels labelled as the truth: {100 * np.mean(seg == truth):.2f}% "
          f"(thresholding the noisy volume at 0.5: {100 * np.mean((volume > 0.5) == truth):.2f}%)")
    write_png(truth, volume, seg)
    if not agree:
        raise SystemExit("the serial and parallel labels differ")


def write_png(truth, volume, seg):
    from PIL import Image

    grey = lambda a: (np.clip(a, 0, 1) * 255).astype(np.uint8)
    slices = np.linspace(SIZE // 5, SIZE - 1 - SIZE // 5, 4).astype(int)
    gap = 4
    rows = []
    for image in (truth.astype(float), volume, seg.astype(float)):
        row = []
        for z in slices:
            row += [grey(image[z]), np.full((SIZE, gap), 255, np.uint8)]
        rows += [np.hstack(row[:-1]), np.full((gap, len(slices) * (SIZE + gap) - gap), 255,
                                              np.uint8)]
    panel = np.vstack(rows[:-1])
    out = pathlib.Path(__file__).resolve().parent / "output" / "segmentation_3d.png"
    out.parent.mkdir(exist_ok=True)
    Image.fromarray(panel).resize((panel.shape[1] * 2, panel.shape[0] * 2),
                                  Image.NEAREST).save(out)
    print(f"wrote {out} (slices z = {', '.join(map(str, slices))}; rows: truth, noisy volume, "
          "segmentation)")


if __name__ == "__main__":
    main()
