"""gk.track: grains per second, against phase correlation of each grain's box, and at scale.

    python bench/bench_gk_track.py [--threads 2] [--size 160] [--repeat 3]
    python bench/bench_gk_track.py --scale 1024 --grains 100000 --dir /path/with/space

Speed: a two-scan phantom of grains of semi-axes 6, 11 and 17 voxels (equivalent radius 10),
blur 1, SNR 6, per-grain motions up to 3 voxels and 10 degrees; ``gk.track`` on ``--threads``
threads (``OMP_NUM_THREADS``, set before NumPy loads) against
``skimage.registration.phase_cross_correlation`` (translation only, upsampled 10 times) of
each grain's box in scan 0 and the same box in scan 1, on a pool of as many threads. Both
errors are printed too.

Scale: two N^3 scans of a lattice of about ``--grains`` ellipsoidal grains (semi-axes 0.16,
0.28 and 0.43 of the lattice cell, random orientations, motions up to 1 voxel and 10 degrees,
plus a shift of the whole sample), drawn chunk by chunk into zarr stores under ``--dir`` (blur
1, SNR 6, no partial volume), then ``gk.track`` of the zarr volumes on dask in a fresh process:
its wall time and peak resident memory.
"""

from __future__ import annotations

import argparse
import os
import sys


def _threads_from_argv() -> None:
    # Before NumPy is imported: its BLAS pool and thread_count() read the same variable.
    for i, a in enumerate(sys.argv):
        if a == "--threads" and i + 1 < len(sys.argv):
            os.environ["OMP_NUM_THREADS"] = sys.argv[i + 1]


_threads_from_argv()

import json  # noqa: E402
import resource  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
from concurrent.futures import ThreadPoolExecutor  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

CHUNK = 128
SCALE_SHIFT = (3.0, -2.0, 2.0)


def speed(size: int, repeat: int, threads: int) -> dict:
    from skimage.registration import phase_cross_correlation

    from grainkit._engine import grain_sums
    from grainkit._measure import measure
    from grainkit._motion_phantom import motion_phantom
    from grainkit._track import track

    ph = motion_phantom(size, attempts=int(4000 * (size / 128) ** 3), seed=2)
    m0 = measure(ph.labels0)
    best = np.inf
    t = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        t = track(ph.grey0, ph.grey1, ph.labels0)
        best = min(best, time.perf_counter() - t0)
    assert t is not None
    n = len(t)
    whole = ~m0["on_face"]
    true = ph.displacement_at(m0["centroid"], m0["label"])
    err_track = np.linalg.norm(t["displacement"] - true, axis=1)[whole]

    sums = grain_sums(ph.labels0, fn="bench")
    pad = 6
    top = np.array(ph.grey0.shape)

    def one(i: int) -> np.ndarray:
        lo = np.maximum(sums.box[i, 0::2] - pad, 0)
        hi = np.minimum(sums.box[i, 1::2] + 1 + pad, top)
        sl = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
        shift, _, _ = phase_cross_correlation(
            ph.grey0[sl].astype(np.float32), ph.grey1[sl].astype(np.float32), upsample_factor=10
        )
        return -np.asarray(shift)

    alt = np.inf
    found = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        with ThreadPoolExecutor(threads) as pool:
            found = np.array(list(pool.map(one, range(n))))
        alt = min(alt, time.perf_counter() - t0)
    err_pcc = np.linalg.norm(found - true, axis=1)[whole]
    out = {
        "grains": n,
        "whole grains": int(whole.sum()),
        "threads": threads,
        "track s": best,
        "track grains/s": n / best,
        "phase_cross_correlation s": alt,
        "phase_cross_correlation grains/s": n / alt,
        "time ratio (pcc / track)": alt / best,
        "track displacement error median, p90": [
            float(np.median(err_track)),
            float(np.percentile(err_track, 90)),
        ],
        "pcc displacement error median, p90": [
            float(np.median(err_pcc)),
            float(np.percentile(err_pcc, 90)),
        ],
    }
    return out


# -- scale ----------------------------------------------------------------------------------------


def _lattice(size: int, grains: int, seed: int) -> dict:
    from grainkit._motion_phantom import rotation_matrices

    per_axis = int(np.ceil(grains ** (1 / 3)))
    cell = size / per_axis
    rng = np.random.default_rng(seed)
    n = per_axis**3
    grid = np.stack(np.meshgrid(*(np.arange(per_axis),) * 3, indexing="ij"), -1).reshape(-1, 3)
    centres = (grid + 0.5) * cell
    semi = np.array([0.16, 0.28, 0.43]) * cell
    q = rng.normal(size=(n, 3))
    orient = rotation_matrices(
        q / np.linalg.norm(q, axis=1, keepdims=True) * np.pi * rng.random(n)[:, None]
    )
    axis = rng.normal(size=(n, 3))
    axis /= np.linalg.norm(axis, axis=1, keepdims=True)
    turn = rotation_matrices(axis * np.deg2rad(10) * rng.random(n)[:, None])
    own = rng.normal(size=(n, 3))
    own *= (rng.random(n) / np.linalg.norm(own, axis=1))[:, None]
    return {
        "per_axis": per_axis,
        "cell": cell,
        "semi": semi,
        "centres": centres,
        "rot": [orient, turn @ orient],
        "move": own + np.array(SCALE_SHIFT),
    }


def _draw(lat: dict, state: int, block: tuple[slice, ...], halo: int) -> np.ndarray:
    """Labels of one block grown by ``halo``, of scan ``state`` (0 or 1)."""
    lo = np.array([s.start for s in block]) - halo
    hi = np.array([s.stop for s in block]) + halo
    out = np.zeros(tuple(hi - lo), np.uint32)
    cell, k = lat["cell"], lat["per_axis"]
    reach = lat["semi"].max() + 2
    first = np.clip(np.floor((lo - reach) / cell).astype(int), 0, k)
    last = np.clip(np.ceil((hi + reach) / cell).astype(int), 0, k)
    ii = np.stack(
        np.meshgrid(*(np.arange(a, b) for a, b in zip(first, last, strict=True)), indexing="ij"),
        -1,
    ).reshape(-1, 3)
    semi2 = 1 / lat["semi"] ** 2
    for g in (ii[:, 0] * k + ii[:, 1]) * k + ii[:, 2]:
        c = lat["centres"][g] + (lat["move"][g] if state else 0)
        rot = lat["rot"][state][g]
        a = np.maximum(np.floor(c - reach).astype(int), lo)
        b = np.minimum(np.ceil(c + reach).astype(int) + 1, hi)
        if (b <= a).any():
            continue
        d = [np.arange(a[i], b[i]) - c[i] for i in range(3)]
        pts = np.stack(np.meshgrid(*d, indexing="ij"), -1)
        local = pts @ rot  # body-frame coordinates
        inside = np.einsum("...i,i,...i->...", local, semi2, local) < 1
        view = out[tuple(slice(a[i] - lo[i], b[i] - lo[i]) for i in range(3))]
        view[inside] = g + 1
    return out


def generate(size: int, grains: int, folder: Path, seed: int = 0) -> None:
    import zarr
    from scipy import ndimage

    lat = _lattice(size, grains, seed)
    stores = {
        "grey0": zarr.create_array(str(folder / "grey0.zarr"), shape=(size,) * 3,
                                   chunks=(CHUNK,) * 3, dtype=np.uint8, overwrite=True),
        "grey1": zarr.create_array(str(folder / "grey1.zarr"), shape=(size,) * 3,
                                   chunks=(CHUNK,) * 3, dtype=np.uint8, overwrite=True),
        "labels0": zarr.create_array(str(folder / "labels0.zarr"), shape=(size,) * 3,
                                     chunks=(CHUNK,) * 3, dtype=np.uint32, overwrite=True),
    }  # fmt: skip
    blocks = [
        (z, y, x)
        for z in range(0, size, CHUNK)
        for y in range(0, size, CHUNK)
        for x in range(0, size, CHUNK)
    ]
    halo = 4

    def one(job: tuple[int, int, int]) -> None:
        block = tuple(slice(o, min(o + CHUNK, size)) for o in job)
        inner = tuple(slice(halo, halo + s.stop - s.start) for s in block)
        index = blocks.index(job)
        for state in (0, 1):
            lab = _draw(lat, state, block, halo)
            solid = ndimage.gaussian_filter((lab > 0).astype(np.float32), 1.0)[inner]
            noise = np.random.default_rng((seed, state, index)).standard_normal(solid.shape)
            grey = np.clip(np.rint(70 + 100 * solid + noise * (100 / 6)), 0, 255)
            stores[f"grey{state}"][block] = grey.astype(np.uint8)
            if state == 0:
                stores["labels0"][block] = lab[inner]

    with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        list(pool.map(one, blocks))
    (folder / "phantom.json").write_text(json.dumps({"size": size, "grains": grains}))


def scale_run(folder: Path) -> dict:
    import dask.array as da

    from grainkit._track import track

    arrs = [da.from_zarr(str(folder / f"{k}.zarr")) for k in ("grey0", "grey1", "labels0")]
    t0 = time.perf_counter()
    t = track(*arrs, verbose=True)
    wall = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20  # KiB -> GiB
    return {
        "grains": len(t),
        "converged %": float(100 * t["converged"].mean()),
        "converged, whole grains %": float(100 * t["converged"][~t["on_face"]].mean()),
        "wall s": wall,
        "grains/s": len(t) / wall,
        "peak resident GiB": peak,
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--size", type=int, default=160)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--scale", type=int, default=None)
    ap.add_argument("--grains", type=int, default=100_000)
    ap.add_argument("--dir", type=Path, default=None)
    ap.add_argument("--run", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.scale is None:
        print(json.dumps(speed(args.size, args.repeat, args.threads), indent=1))
        return
    if args.dir is None:
        ap.error("--scale needs --dir")
    args.dir.mkdir(parents=True, exist_ok=True)
    if args.run:
        print(json.dumps(scale_run(args.dir)))
        return
    meta = args.dir / "phantom.json"
    if not meta.exists() or json.loads(meta.read_text()) != {
        "size": args.scale,
        "grains": args.grains,
    }:
        t0 = time.perf_counter()
        generate(args.scale, args.grains, args.dir)
        print(f"phantom drawn in {time.perf_counter() - t0:.0f} s", file=sys.stderr)
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)  # the scale run uses the machine
    cmd = [sys.executable, __file__, "--scale", str(args.scale), "--grains", str(args.grains),
           "--dir", str(args.dir), "--run"]  # fmt: skip
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    sys.stderr.write(out.stderr)
    print(json.dumps(json.loads(out.stdout.strip().splitlines()[-1]), indent=1))


if __name__ == "__main__":
    main()
