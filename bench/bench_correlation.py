"""Time sorvix's radial correlation function against the FFT route and porespy.

    python bench/bench_correlation.py [--size 256] [--rows 50] [--repeat 5]

Workload: a seeded ``--size``^3 float32 field of smooth noise in [0, 1); ``--rows`` rows of
correlation (50 rows give r = 8, a 17^3 window), gridStep 1 and 4, 1 and 2 threads. The kernel
column gives the pair products per second (centres times kept window offsets, over the time).

The FFT route computes the same quantity with NumPy/SciPy: with m the mask of the centre grid,
the sum per lag o of f(p) f(p + o) over the centres p is the cross-correlation of m*f and f,
computed with ``scipy.fft.rfftn``/``irfftn`` (``workers=2``), read at the lags of the window and
binned by exact distance; the count per distance is the number of centres times the number of
lags at that distance. m*f vanishes within h of every face, so lags up to h never wrap around:
each axis is zero-padded only up to a fast FFT length. It is checked to agree with ours to 1e-9.

``porespy.metrics.two_point_correlation`` is timed once, for reference: it averages something
else (the indicator of the phase field > 0.5, over all voxel pairs of the image at each lag up
to the half extent, normalised per lag, then averaged over shells of distance two voxels wide).

Every time is the median of ``--repeat`` runs in this process (porespy: one run).
"""

from __future__ import annotations

import argparse
from functools import partial

import numpy as np

from common import built, log, optional, report, timeit, warn_unless
from grainkit._correlation import _lengths as lengths
from grainkit._correlation import window as correlation_window


def smooth_field(size, seed=0):
    """Values in [0, 1): coarse noise repeated over 8-voxel cubes plus a little fine noise."""
    rng = np.random.default_rng(seed)
    coarse = rng.random((size // 8 + 2,) * 3, dtype=np.float32)
    smooth = coarse.repeat(8, 0).repeat(8, 1).repeat(8, 2)[:size, :size, :size]
    return (0.8 * smooth + 0.2 * rng.random((size,) * 3, dtype=np.float32)).astype(np.float32)


def window(shape, n_rows):
    """Half extents, distance list, kept lags (dz, dy, dx) and their distance indices, from
    grainkit's copy of the kernel's radius search."""
    w = correlation_window(shape, n_rows)
    h = list(w.half)
    axes = np.meshgrid(*(np.arange(-k, k + 1) for k in h), indexing="ij")
    lags = np.stack([a.ravel() for a in axes], 1)
    d = lengths((lags.astype(np.int64) ** 2).sum(1))
    kept = d <= np.float32(max(h))
    return h, w.distances, lags[kept], np.searchsorted(w.distances, d[kept])


def centre_slices(shape, h, step):
    return tuple(slice(k, s - k, step) for s, k in zip(shape, h, strict=True))


def fft_route(fft, field, n_rows, step, workers=2):
    h, distances, lags, bins = window(field.shape, n_rows)
    f = field.astype(np.float64)
    masked = np.zeros_like(f)
    centres = centre_slices(field.shape, h, step)
    masked[centres] = f[centres]
    shape = [fft.next_fast_len(s, real=True) for s in field.shape]
    spectrum = np.conj(fft.rfftn(masked, shape, workers=workers))
    spectrum *= fft.rfftn(f, shape, workers=workers)
    corr = fft.irfftn(spectrum, shape, workers=workers)
    sums = np.bincount(bins, weights=corr[tuple((lags % shape).T)], minlength=len(distances))
    counts = np.bincount(bins, minlength=len(distances)) * masked[centres].size
    with np.errstate(invalid="ignore"):
        return np.column_stack([distances, sums / counts])[:n_rows]


def bench_rows(repeat, size=256, n_rows=50):
    sorvix = built("sorvix", "computeCorrelationFunction")
    fft = optional("scipy.fft")
    porespy = optional("porespy")
    log(f"[correlation {size}^3] building field ...")
    field = smooth_field(size)
    h, _, lags, _ = window(field.shape, n_rows)
    w = "x".join(str(2 * k + 1) for k in h)
    workload = f"{size}^3 float32 field, nRows {n_rows} ({w} window, {len(lags)} lags)"
    fft_name = "FFT route (scipy.fft.rfftn, workers=2)"
    rows = []
    for step in (1, 4):
        t_fft, ref = "scipy not installed", None
        if fft is not None:
            log(f"[correlation {size}^3] FFT route, step {step} ...")
            t_fft, ref = timeit(partial(fft_route, fft, field, n_rows, step), repeat)
        centres = np.zeros(field.shape, bool)[centre_slices(field.shape, h, step)].size
        pairs = centres * len(lags)
        for threads in (1, 2):
            kernel = f"computeCorrelationFunction step {step}, {threads} thread(s)"
            t_ours = None
            if sorvix is not None:
                log(f"[correlation {size}^3] ours, step {step}, {threads} thread(s) ...")
                out = np.zeros((n_rows, 2))
                call = partial(sorvix.computeCorrelationFunction, field, out, step, threads)
                t_ours, _ = timeit(call, repeat)
                kernel += f", {pairs / t_ours / 1e9:.2g}e9 pairs/s"
                if ref is not None:
                    ok = np.array_equal(out[:, 0], ref[:, 0])
                    ok = ok and np.allclose(out[:, 1], ref[:, 1], rtol=1e-9, atol=0)
                    warn_unless(ok, f"step {step}: computeCorrelationFunction != FFT route")
            rows.append((workload, kernel, t_ours, fft_name, t_fft))
    name = "porespy two_point_correlation (another average; 1 run)"
    t_ps = "not installed"
    if porespy is not None:
        log(f"[correlation {size}^3] porespy two_point_correlation (one run) ...")
        phase = field > 0.5
        t_ps, _ = timeit(lambda: porespy.metrics.two_point_correlation(phase), 1)
    rows.append((workload, rows[1][1], rows[1][2], name, t_ps))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=256, help="cube side of the field")
    ap.add_argument("--rows", type=int, default=50, help="rows of correlation")
    ap.add_argument("--repeat", type=int, default=5, help="runs per timing (median is kept)")
    args = ap.parse_args()
    report(bench_rows(args.repeat, args.size, args.rows), args.repeat)


if __name__ == "__main__":
    main()
