"""gk.segment against the hand-written scikit-image route, on greyscale phantoms of dense sand.

    python bench/bench_gk_segment.py [--repeat 3] [--quick] [--radius 12] [--no-dask]

The phantom (``grainkit.synthetic.make_sand_scan``): a dense sand packing at 256^3 rendered with
partial-volume edges (3^3 sub-voxels), a Gaussian blur of one voxel and noise at a
signal-to-noise ratio of 6 (grain-pore contrast over the noise's standard deviation), as uint8.

The scikit-image route is the one written by hand in the field: Gaussian filter, Otsu's
threshold, Euclidean distance map (``edt``), ``peak_local_max`` markers, ``watershed`` of the
negated distance map in the solid. Its parameters (Gaussian width, the peaks' minimum
distance) are searched on the same phantom and the best one (most grains matched) is timed;
``gk.segment`` runs with its defaults.

Quality is scored with ``match_grains``: the share of true grains matched one to one with an
intersection over union of at least 0.8, and the over- and under-segmented counts; "interior"
scores the grains that touch no face of the volume (the faces cut the others into caps, down
to a few voxels, which no segmentation of the sub-volume can recover), "all" every grain.

The dask row segments a 512^3 phantom held as a dask array of 128^3 chunks and counts the
grains identical (the same voxels) to the in-memory call's.

The memory row runs ``gk.segment`` (defaults) in a fresh process on the 256^3 phantom and
reports its peak resident memory beyond the uint8 input (the growth of the process's resident
high-water mark across the call, Linux's VmHWM, NumPy and native allocations alike), in bytes
per voxel, with and without the uint32 labels it returns (4 bytes per voxel).

The mask row times ``gk.segment(grey, mask=...)`` with a cylinder along z (radius 0.47 of the
side) against the unmasked call on the same phantom: the sample mask may cost at most 1.2
times the unmasked call (the same run, medians of ``--repeat`` calls).
"""

from __future__ import annotations

import argparse
import gc

import numpy as np

from common import log, report, timeit, warn_unless

SNR = 6.0
SIZE = 256
#: Mean grain radius (voxels): grains about 24 voxels across, as sand is often scanned.
RADIUS = 12.0


def skimage_route(grey, *, sigma, min_distance):
    """Gaussian, Otsu, EDT, peak_local_max, watershed: the route written by hand."""
    import edt
    from skimage import feature, filters, segmentation

    smooth = filters.gaussian(grey, sigma=sigma, preserve_range=True)
    solid = smooth > filters.threshold_otsu(smooth)
    dist = edt.edt(solid, parallel=2)
    peaks = feature.peak_local_max(dist, min_distance=min_distance, labels=solid)
    markers = np.zeros(solid.shape, np.int32)
    markers[tuple(peaks.T)] = np.arange(1, len(peaks) + 1)
    return segmentation.watershed(-dist, markers, mask=solid)


def scores(true, found):
    from grainkit.synthetic import match_grains

    inner = match_grains(true, found, interior=True)
    every = match_grains(true, found)
    return inner, every


def quality_line(name, inner, every):
    return (
        f"| {name} | {inner.share:.2%} of {inner.n_true} | {inner.over} | {inner.under} "
        f"| {every.share:.2%} of {every.n_true} | {every.over} | {every.under} |"
    )


def phantom_rows(repeat, size, radius):
    import grainkit as gk
    from grainkit.synthetic import make_sand_scan

    log(f"[{size}^3 r={radius:g}] phantom at SNR {SNR:g} ...")
    scan = make_sand_scan(size, mean_radius=radius, snr=SNR, seed=0)
    lines = []
    t_ours, ours = timeit(lambda: gk.segment(scan.grey), repeat)
    lines.append(quality_line("gk.segment (defaults)", *scores(scan.labels, ours)))

    log("  searching the scikit-image route's parameters ...")
    best = None
    # Wider peaks' distances only merge more grains (5 to 7 tried: worse at every width).
    for sigma in (0.5, 0.7, 1.0):
        for md in (2, 3, 4, 5):
            found = skimage_route(scan.grey, sigma=sigma, min_distance=md)
            inner, every = scores(scan.labels, found)
            log(f"    sigma {sigma} min_distance {md}: {inner.share:.2%} interior")
            if best is None or inner.matched > best[0].matched:
                best = (inner, every, sigma, md)
            del found
            gc.collect()
    inner, every, sigma, md = best
    lines.append(
        quality_line(f"scikit-image route (best: sigma {sigma}, min_distance {md})", inner, every)
    )
    t_alt, _ = timeit(lambda: skimage_route(scan.grey, sigma=sigma, min_distance=md), repeat)
    workload = f"{size}^3 sand r={radius:g} SNR {SNR:g}"
    rows = [(workload, "gk.segment", t_ours, "scikit-image route", t_alt)]
    ours_inner = scores(scan.labels, ours)[0]
    warn_unless(ours_inner.share >= 0.97, f"{workload}: {ours_inner.share:.2%} matched < 97 %")
    warn_unless(ours_inner.matched >= inner.matched, f"{workload}: fewer matched than the route")
    return rows, lines


def dask_rows(repeat, size=512, chunk=128, radius=RADIUS):
    import dask
    import dask.array as da

    import grainkit as gk
    from grainkit.synthetic import make_sand_scan, match_grains

    log(f"[{size}^3 r={radius:g}] phantom for the dask route ...")
    grey = make_sand_scan(size, mean_radius=radius, snr=SNR, seed=1, supersample=1).grey
    t_mem, ref = timeit(lambda: gk.segment(grey), 1)
    lazy = da.from_array(grey, chunks=chunk)
    with dask.config.set(scheduler="threads", num_workers=2):
        t_dask, found = timeit(lambda: gk.segment(lazy).compute(), 1)
    same = match_grains(ref, found, iou=1.0)
    line = (
        f"dask route, {size}^3 in chunks of {chunk}^3: {same.share:.2%} of the "
        f"{same.n_true} grains of the in-memory call identical (same voxels); "
        f"{int(found.max())} grains on dask"
    )
    warn_unless(same.share >= 0.995, f"dask route: {same.share:.2%} identical < 99.5 %")
    rows = [(f"{size}^3 sand, chunks {chunk}^3", "gk.segment on dask", t_dask, "in memory", t_mem)]
    return rows, [line]


def mask_rows(repeat, size, radius):
    import grainkit as gk
    from grainkit.synthetic import make_sand_scan

    grey = make_sand_scan(size, mean_radius=radius, snr=SNR, seed=2).grey
    _, y, x = np.ogrid[:size, :size, :size]
    c = (size - 1) / 2
    mask = np.ascontiguousarray(
        np.broadcast_to((y - c) ** 2 + (x - c) ** 2 <= (0.47 * size) ** 2, grey.shape)
    )
    gk.segment(grey, mask=mask)  # warm
    t_plain, _ = timeit(lambda: gk.segment(grey), max(repeat, 5))
    t_mask, _ = timeit(lambda: gk.segment(grey, mask=mask), max(repeat, 5))
    warn_unless(t_mask <= 1.2 * t_plain, f"mask costs {t_mask / t_plain:.2f}x > 1.2x")
    line = f"sample mask (cylinder): {t_mask / t_plain:.2f} times the unmasked call"
    return [(f"{size}^3 sand, cylinder mask", "gk.segment mask=", t_mask, "no mask", t_plain)], [
        line
    ]


MEMORY_CHILD = """
import sys
import numpy as np
import grainkit as gk

def peak():  # the resident set's high-water mark, bytes
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM"))

grey = np.load(sys.argv[1])
gk.segment(grey[:16, :16, :16])  # modules loaded, thread pools started
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the high-water mark from here (a forked child starts with its parent's)
before = peak()
labels = gk.segment(grey)
print((peak() - before) / grey.size)
"""


def memory_line(size, radius):
    """Peak memory of the in-memory call beyond its input, measured in a child process."""
    import os
    import subprocess
    import sys
    import tempfile

    from grainkit.synthetic import make_sand_scan

    grey = make_sand_scan(size, mean_radius=radius, snr=SNR, seed=1).grey
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "grey.npy")
        np.save(path, grey)
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, path], capture_output=True, text=True, check=True
        )
    extra = float(out.stdout.split()[-1])
    return (
        f"| gk.segment in memory, {size}^3 uint8 | peak beyond the input: {extra:.2f} B/voxel "
        f"| beyond the input and the uint32 labels: {extra - 4:.2f} B/voxel |"
    )


def bench_rows(repeat, quick=False, radius=RADIUS, with_dask=True):
    rows, lines = phantom_rows(repeat, 128 if quick else SIZE, radius)
    masked, mask_line = mask_rows(repeat, 128 if quick else SIZE, radius)
    rows += masked
    print("| segmentation | matched, interior | over | under | matched, all | over | under |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for line in lines:
        print(line)
    print()
    print(*mask_line, sep="\n", end="\n\n")
    print("| memory | peak | peak less the result |\n| --- | --- | --- |")
    print(memory_line(128 if quick else SIZE, radius), end="\n\n")
    if with_dask:
        r, extra = dask_rows(repeat, size=256 if quick else 512, chunk=64 if quick else 128)
        rows += r
        print(*extra, sep="\n", end="\n\n")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="128^3 phantom, 256^3 for dask")
    ap.add_argument("--radius", type=float, default=RADIUS, help="mean grain radius, voxels")
    ap.add_argument("--no-dask", action="store_true", help="skip the dask row")
    args = ap.parse_args()
    rows = bench_rows(args.repeat, args.quick, args.radius, not args.no_dask)
    report(rows, args.repeat)


if __name__ == "__main__":
    main()
