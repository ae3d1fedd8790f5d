"""Restore a blurred, noisy binary image with QPBO.

The image x (0 = black, 1 = white) is blurred with a small Gaussian kernel k and noise is added,
giving the observation y. The restoration minimises

    E(x) = sum_p (y_p - (k * x)_p)^2  +  smoothness * sum_(q,r neighbours) [x_q != x_r]

over binary x. Expanding the square gives a unary term for every pixel and a pairwise term
2 * sum_p k(p - q) k(p - r) * x_q x_r for every two pixels whose kernels overlap. Those terms
reward equal labels less than different ones, so they are non-submodular: a plain graph cut
cannot take them, and QPBO leaves the pixels it cannot decide unlabelled (-1).

Run: make demo (or python examples/demo.py with tavik installed).
"""
import pathlib
import time

import numpy as np

import tavik

SIZE = 128         # image side in pixels
RADIUS = 2         # kernel radius: a 5 x 5 kernel
SIGMA = 1.0        # kernel width
NOISE = 0.2        # standard deviation of the additive noise
SMOOTHNESS = 0.05  # weight of a 4-neighbour label change
SCALE = 2000       # energies are rounded to integers of 1 / SCALE
Solver = tavik.QpboCapInt32ArcIdxUInt32NodeIdxUInt32


def make_image(size):
    """A binary test image: a disc, a ring, a rectangle and a few bars."""
    v, u = np.mgrid[0:size, 0:size] / size
    img = (u - 0.3) ** 2 + (v - 0.3) ** 2 < 0.18 ** 2
    r2 = (u - 0.7) ** 2 + (v - 0.65) ** 2
    img |= (r2 < 0.2 ** 2) & (r2 > 0.12 ** 2)
    img |= (u > 0.15) & (u < 0.45) & (v > 0.68) & (v < 0.85)
    for k in range(4):
        img |= (u > 0.58 + 0.08 * k) & (u < 0.61 + 0.08 * k) & (v > 0.08) & (v < 0.38)
    return img.astype(np.float64)


def gaussian_kernel(radius, sigma):
    t = np.arange(-radius, radius + 1)
    g = np.exp(-(t[:, None] ** 2 + t[None, :] ** 2) / (2 * sigma ** 2))
    return g / g.sum()


def shifted(a, dv, du):
    """b[v, u] = a[v + dv, u + du], zero outside the image."""
    b = np.zeros_like(a)
    h, w = a.shape
    b[max(0, -dv):min(h, h - dv), max(0, -du):min(w, w - du)] = \
        a[max(0, dv):min(h, h + dv), max(0, du):min(w, w + du)]
    return b


def blur(x, k):
    r = k.shape[0] // 2
    return sum(k[r + dv, r + du] * shifted(x, -dv, -du)
               for dv in range(-r, r + 1) for du in range(-r, r + 1))


def deconvolution_energy(y, k):
    """Unary costs of label 1 and the pairwise x_q x_r weights of the squared data term, by
    offset d = r - q, computed over the pixels p of the image."""
    r = k.shape[0] // 2
    inside = np.ones_like(y)
    offsets = [(dv, du) for dv in range(-r, r + 1) for du in range(-r, r + 1)]
    # Pixel q, as label 1, adds k(p - q) to (k * x)_p for every p = q + o.
    unary = np.zeros_like(y)
    for dv, du in offsets:
        kk = k[r + dv, r + du]
        unary += shifted(inside, dv, du) * kk * kk - 2 * kk * shifted(y, dv, du)
    pairwise = {}
    for dv in range(-2 * r, 2 * r + 1):
        for du in range(-2 * r, 2 * r + 1):
            if (dv, du) <= (0, 0):
                continue  # each unordered pair once: r after q in raster order
            weight = np.zeros_like(y)
            for ov, ou in offsets:  # p = q + o must also be p = r + (o - d)
                mv, mu = ov - dv, ou - du
                if abs(mv) <= r and abs(mu) <= r:
                    weight += 2 * k[r + ov, r + ou] * k[r + mv, r + mu] * shifted(inside, ov, ou)
            valid = shifted(inside, dv, du) > 0  # r inside the image
            pairwise[(dv, du)] = (weight, valid)
    return unary, pairwise


def main():
    rng = np.random.default_rng(7)
    truth = make_image(SIZE)
    kernel = gaussian_kernel(RADIUS, SIGMA)
    observed = blur(truth, kernel) + rng.normal(0, NOISE, truth.shape)

    t0 = time.perf_counter()
    unary, pairwise = deconvolution_energy(observed, kernel)
    index = np.arange(SIZE * SIZE, dtype=np.uint32).reshape(SIZE, SIZE)
    i, j, e00, e01, e10, e11 = [], [], [], [], [], []
    for (dv, du), (weight, valid) in pairwise.items():
        neighbour = abs(dv) + abs(du) == 1
        q = index[valid]
        i.append(q)
        j.append(shifted(index, dv, du)[valid])
        change = np.full(q.size, SMOOTHNESS if neighbour else 0.0)
        e00.append(np.zeros(q.size))
        e01.append(change)
        e10.append(change)
        e11.append(weight[valid])
    i, j = np.concatenate(i), np.concatenate(j)
    ints = lambda parts: np.rint(np.concatenate(parts) * SCALE).astype(np.int32)
    e00, e01, e10, e11 = ints(e00), ints(e01), ints(e10), ints(e11)
    keep = (e01 != 0) | (e11 != 0)
    t1 = time.perf_counter()

    solver = Solver(SIZE * SIZE, int(keep.sum()))
    solver.add_node(SIZE * SIZE)
    zeros = np.zeros(SIZE * SIZE, dtype=np.int32)
    solver.add_unary_terms(index.ravel(), zeros, np.rint(unary.ravel() * SCALE).astype(np.int32))
    solver.add_pairwise_terms(i[keep], j[keep], e00[keep], e01[keep], e10[keep], e11[keep])
    t2 = time.perf_counter()
    solver.solve()
    t3 = time.perf_counter()
    labels = np.array([solver.get_label(int(n)) for n in range(SIZE * SIZE)]).reshape(SIZE, SIZE)
    energy = solver.compute_twice_energy() / 2 / SCALE
    unlabelled = np.mean(labels < 0)
    solver.compute_weak_persistencies()
    t4 = time.perf_counter()
    weak = np.array([solver.get_label(int(n)) for n in range(SIZE * SIZE)]).reshape(SIZE, SIZE)
    weak_energy = solver.compute_twice_energy() / 2 / SCALE
    labelled = weak >= 0

    print(f"image {SIZE}x{SIZE}, {int(keep.sum())} pairwise terms "
          f"({int(((e00 + e11 > e01 + e10) & keep).sum())} non-submodular)")
    print(f"energy after solve: {energy:.3f} (unlabelled pixels read as 0, "
          "constant sum of y^2 left out)")
    print(f"unlabelled after solve:                      {100 * unlabelled:.2f}%")
    print(f"unlabelled after compute_weak_persistencies: {100 * np.mean(~labelled):.2f}%"
          f" (energy {weak_energy:.3f})")
    print(f"wrong labels among labelled pixels: "
          f"{100 * np.mean(weak[labelled] != truth[labelled]):.2f}%")
    print(f"times: energy {1e3 * (t1 - t0):.0f} ms, building {1e3 * (t2 - t1):.0f} ms, "
          f"solve {1e3 * (t3 - t2):.0f} ms, weak persistencies {1e3 * (t4 - t3):.0f} ms")
    write_png(truth, observed, weak)


def write_png(truth, observed, labels):
    from PIL import Image

    grey = lambda a: (np.clip(a, 0, 1) * 255).astype(np.uint8)
    result = np.where(labels < 0, 128, labels * 255).astype(np.uint8)
    gap = np.full((SIZE, 4), 255, np.uint8)
    panels = np.hstack([grey(truth), gap, grey(observed), gap, result])
    out = pathlib.Path(__file__).resolve().parent / "output" / "deconvolution.png"
    out.parent.mkdir(exist_ok=True)
    Image.fromarray(panels).resize((panels.shape[1] * 3, SIZE * 3), Image.NEAREST).save(out)
    print(f"wrote {out} (input, observation, result with unlabelled pixels grey)")


if __name__ == "__main__":
    main()
