"""Speed of the pore-space calls against PoreSpy, in one process and on the same volumes.

    OMP_NUM_THREADS=2 NUMBA_NUM_THREADS=2 taskset -c 4,5 \\
        PYTHONPATH=src python bench/bench_gk_pores.py [--skip-porespy] [--data DIR]

Volumes: the Berea sandstone 200^3 (``berea_200.npz``, MIT licence, Copyright (c) 2018 PMEAL;
``DIR`` defaults to the ``shared/data`` folder beside the repository) and a 256^3 synthetic
pore space (smoothed noise, porosity 0.2). Pairs timed:

- ``local_thickness`` (exact, every ball) against ``porespy.filters.local_thickness`` with its
  default method (``bf``, spheres of integer radii) and with ``method="dt"``; grainkit's time
  is also split into its two steps, the squared distance map and the painting of the balls;
- ``pore_network`` (extraction and the pore and throat tables) against
  ``porespy.networks.snow2`` (extraction and its geometry).

Both programs are called once on a small volume before any timing (PoreSpy's numba kernels
compile there), and every time is the best of three calls. PoreSpy returns radii of integer
sizes, grainkit exact diameters: the agreement line gives the share of pore voxels whose
PoreSpy radius is within one voxel of grainkit's.
PoreSpy's pins (edt) may differ from the project's: run this from an environment where both
are installed (``pip install --dry-run porespy`` tells whether it fits beside grainkit).

With ``--big ZARR`` it measures instead the memory of the dask route on a 1024^3 volume (the
Berea image mirrored into a seamless 1024^3 block, written to ``ZARR`` in 256^3 chunks when
absent): ``local_thickness`` and ``pore_size_distribution`` computed on ``--workers`` threads,
and the peak resident memory of the process. Run it under the shared lock of large runs::

    flock /tmp/gk-big.lock env OMP_NUM_THREADS=4 PYTHONPATH=src \
        python bench/bench_gk_pores.py --big /tmp/gk-pores-1024.zarr
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path
from typing import Any

import numpy as np
from scipy import ndimage

from grainkit._pores import _distance2, _paint, local_thickness, pore_network

DATA = Path(__file__).resolve().parents[2] / "shared" / "data"
REPEAT = 3  # best of three calls, for both programs


def timed(fn: Any, *args: Any, repeat: int = 1, **kwargs: Any) -> tuple[Any, float]:
    """The result and the best wall time of `repeat` calls."""
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn(*args, **kwargs)
        best = min(best, time.perf_counter() - t0)
    return out, best


def synthetic(n: int = 256, porosity: float = 0.2, seed: int = 7) -> np.ndarray:
    rng = np.random.default_rng(seed)
    field = ndimage.gaussian_filter(rng.random((n, n, n), np.float32), 2.5)
    return field > np.quantile(field, 1 - porosity)


def row(label: str, ours: float, theirs: float | None, note: str = "") -> None:
    if theirs is None:
        print(f"{label:<44} {ours:9.3f} s {'':>11} {'':>8} {note}")
    else:
        print(f"{label:<44} {ours:9.3f} s {theirs:9.3f} s {theirs / ours:7.1f}x {note}")


def mirrored(im: np.ndarray, n: int) -> np.ndarray:
    """``im`` repeated along every axis, every other copy flipped (no seams), cut to n^3."""
    out = im
    for axis in range(3):
        reps = -(-n // im.shape[axis])
        out = np.concatenate(
            [out if k % 2 == 0 else np.flip(out, axis) for k in range(reps)], axis=axis
        )
        out = out[(slice(None),) * axis + (slice(0, n),)]
    return np.ascontiguousarray(out)


def write_big(path: Path, data: Path) -> None:
    import zarr

    z = zarr.open_array(str(path), mode="w", shape=(1024,) * 3, chunks=(256,) * 3, dtype=bool)
    z[...] = mirrored(np.load(data / "berea_200.npz")["im"], 1024)


def big(path: Path, data: Path, workers: int) -> None:
    import resource

    import dask
    import dask.array as da

    from grainkit._pores import pore_size_distribution

    if not path.exists():  # in a process of its own: its memory is not the measured route's
        import multiprocessing

        child = multiprocessing.get_context("spawn").Process(target=write_big, args=(path, data))
        child.start()
        child.join()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    x = da.from_zarr(str(path))
    with dask.config.set(scheduler="threads", num_workers=workers):
        psd, t = timed(lambda: pore_size_distribution(local_thickness(x)))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    print(
        f"local_thickness + pore_size_distribution, {x.shape} in chunks {x.chunksize}, "
        f"{workers} threads: {t:.1f} s, d50 {psd.d50:.3f} voxels, peak RSS {peak:.2f} GiB "
        f"(after the imports: {before:.2f} GiB)"
    )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--skip-porespy", action="store_true")
    ap.add_argument("--data", type=Path, default=DATA)
    ap.add_argument("--big", type=Path, default=None)
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    if args.big is not None:
        big(args.big, args.data, args.workers)
        return
    ps: Any = None
    warm = synthetic(32)
    local_thickness(warm)
    pore_network(warm)
    if not args.skip_porespy:
        import porespy as ps

        ps.filters.local_thickness(warm)
        ps.filters.local_thickness(warm, method="dt")
        ps.networks.snow2(warm)
    volumes = {}
    berea = args.data / "berea_200.npz"
    if berea.exists():
        volumes["Berea 200^3"] = np.load(berea)["im"]
    volumes["synthetic 256^3"] = synthetic()
    print(f"{'call':<44} {'grainkit':>11} {'PoreSpy':>11} {'ratio':>8}")
    for name, im in volumes.items():
        print(f"-- {name}, porosity {im.mean():.3f}")
        ours, t_ours = timed(local_thickness, im, repeat=REPEAT)
        unit = (1.0, 1.0, 1.0)
        t_d2 = t_paint = np.inf
        for _ in range(REPEAT):  # the painting overwrites the distance map: a new one each time
            d2, t = timed(_distance2, im, unit, 0)
            t_d2 = min(t_d2, t)
            _, t = timed(_paint, d2, unit, 1.0)
            t_paint = min(t_paint, t)
            del d2, _
        row("  local_thickness: squared distance map", t_d2, None)
        row("  local_thickness: painting the balls", t_paint, None)
        if ps is None:
            row("local_thickness", t_ours, None)
        else:
            for method in ("bf", "dt"):
                theirs, t_theirs = timed(
                    ps.filters.local_thickness, im, method=method, repeat=REPEAT
                )
                close = np.abs(np.asarray(theirs, np.float64) - ours / 2)[im] <= 1.0
                row(
                    f"local_thickness vs method={method!r}",
                    t_ours,
                    t_theirs,
                    f"radii within 1 voxel: {close.mean():.1%}",
                )
        net, t_net = timed(pore_network, im, repeat=REPEAT)
        if ps is None:
            row("pore_network", t_net, None, f"{len(net.pores)} pores, {len(net.throats)} throats")
        else:
            snow, t_snow = timed(ps.networks.snow2, im, repeat=REPEAT)
            theirs_n = snow.network
            row(
                "pore_network vs snow2",
                t_net,
                t_snow,
                f"{len(net.pores)}/{len(net.throats)} against "
                f"{len(theirs_n['pore.coords'])}/{len(theirs_n['throat.conns'])} pores/throats",
            )


if __name__ == "__main__":
    main()
