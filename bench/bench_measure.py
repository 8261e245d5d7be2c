"""Time quarnel's label measurements against the usual NumPy/SciPy/cc3d/scikit-image routes.

    python bench/bench_measure.py [--sizes 256 768] [--repeat 5]

Each workload is a seeded packing of spherical grains from examples/packing.py. Every time is
the median of ``--repeat`` runs in this process; quarnel's kernels run on the calling thread.
Our results are cross-checked against the alternatives, and a WARNING line is printed when they
disagree. The result is one plain-text table that is also valid Markdown.
"""

from __future__ import annotations

import gc

import numpy as np

from common import built, log, main_over_sizes, optional, timeit, warn_unless
from grainkit.synthetic import default_grains, make_packing

SLOW_ABOVE = 256  # above this cube side, skip the alternatives that would take minutes


def regionprops_inertia(skimage_measure, labels):
    """Per-label inertia tensors (sums over voxels) from regionprops, diagonalised by eigh."""
    regions = skimage_measure.regionprops(labels)
    tensors = np.array([r.area * r.inertia_tensor for r in regions])
    return np.array([r.label for r in regions]), np.linalg.eigh(tensors)[0]


def bench_workload(size, repeat, mods):
    q, ndimage, cc3d, skm = mods["quarnel"], mods["ndimage"], mods["cc3d"], mods["skimage"]
    log(f"[{size}^3] generating packing ...")
    labels = make_packing((size,) * 3, default_grains(size), seed=0)
    L = int(labels.max()) + 1
    workload = f"{size}^3, {L - 1} grains"
    slow_ok = size <= SLOW_ABOVE
    got, ours = {}, {}

    def keep(key, fn):
        def run():
            got[key] = fn()

        return run

    def alt(name, mod, fn, slow=False):
        """Time one alternative; returns (name, seconds or a reason string)."""
        if mod is None:
            return name, "not installed"
        if slow and not slow_ok:
            return name, "skipped"
        log(f"[{size}^3] {name} ...")
        return name, timeit(fn, repeat)[0]

    boxes = np.zeros((L, 6), np.uint16)
    counts = np.zeros(L, np.uint32)
    centres = np.zeros((L, 3), np.float32)
    eigval = np.zeros((L, 3), np.float32)
    eigvec = np.zeros((L, 9), np.float32)
    if q is not None:
        log(f"[{size}^3] quarnel kernels ...")
        ours["bb"] = timeit(lambda: q.boundingBoxes(labels, boxes), repeat)[0]
        ours["vol"] = timeit(lambda: q.volumes(labels, boxes, counts), repeat)[0]
        ours["com"] = timeit(lambda: q.centresOfMass(labels, boxes, centres, 0), repeat)[0]

        def three():
            q.boundingBoxes(labels, boxes)
            q.volumes(labels, boxes, counts)
            q.centresOfMass(labels, boxes, centres, 0)

        ours["three"] = timeit(three, repeat)[0]
        moi = lambda: q.momentOfInertia(labels, boxes, centres, eigval, eigvec)  # noqa: E731
        ours["moi"] = timeit(moi, repeat)[0]

    index = np.arange(1, L)
    alts = {
        "max": alt("labels.max()", np, labels.max),
        "fo": alt(
            "ndimage.find_objects", ndimage, keep("fo", lambda: ndimage.find_objects(labels))
        ),
        "bc": alt("np.bincount", np, keep("bc", lambda: np.bincount(labels.ravel(), minlength=L))),
        "cc3d": alt(
            "cc3d.statistics",
            cc3d,
            keep("cc3d", lambda: cc3d.statistics(labels, no_slice_conversion=True)),
        ),
        # Weighting by the label itself is constant inside each grain: the centroids are exact.
        "cm": alt(
            "ndimage.center_of_mass",
            ndimage,
            keep("cm", lambda: ndimage.center_of_mass(labels, labels, index)),
            slow=True,
        ),
        "rp": alt(
            "regionprops + eigh",
            skm,
            keep("rp", lambda: regionprops_inertia(skm, labels)),
            slow=True,
        ),
    }
    plan = [
        ("boundingBoxes", "bb", "max"),
        ("boundingBoxes", "bb", "fo"),
        ("volumes", "vol", "bc"),
        ("centresOfMass", "com", "cc3d"),
        ("centresOfMass", "com", "cm"),
        ("boxes+counts+centres", "three", "cc3d"),
        ("momentOfInertia", "moi", "rp"),
    ]
    rows = [(workload, kernel, ours.get(k), *alts[a]) for kernel, k, a in plan]

    if q is not None:
        check(L, got, boxes, counts, centres, eigval, workload)
    return rows


def check(L, got, boxes, counts, centres, eigval, workload):
    """Compare our results with whatever the alternatives produced."""
    present = np.zeros(L, bool)
    if "bc" in got:
        warn_unless(np.array_equal(counts[1:], got["bc"][1:L]), f"{workload}: volumes != bincount")
        present = got["bc"][:L] > 0
    if "fo" in got:
        fo = np.array(
            [[v for s in sl for v in (s.start, s.stop - 1)] if sl else [0] * 6 for sl in got["fo"]]
        )
        ok = np.array_equal(boxes[1:][present[1:]], fo[present[1:]])
        warn_unless(ok, f"{workload}: boundingBoxes != find_objects")
    ref = got["cm"] if "cm" in got else got["cc3d"]["centroids"][1:L] if "cc3d" in got else None
    if ref is not None:
        ok = np.allclose(centres[1:], np.asarray(ref, np.float64), atol=1e-3, rtol=0)
        warn_unless(ok, f"{workload}: centresOfMass != reference centroids")
    if "rp" in got:
        lab, ev = got["rp"]
        ok = np.allclose(np.sort(eigval[lab], axis=1), ev, rtol=1e-3, atol=1e-2)
        warn_unless(ok, f"{workload}: momentOfInertia eigenvalues != regionprops")


def main():
    main_over_sizes(__doc__, bench_rows, (256, 768))


def bench_rows(repeat, sizes=(256, 768)):
    mods = {
        "quarnel": built("quarnel", "boundingBoxes"),
        "ndimage": optional("scipy.ndimage"),
        "cc3d": optional("cc3d"),
        "skimage": optional("skimage.measure"),
    }
    rows = []
    for size in sizes:
        rows += bench_workload(size, repeat, mods)
        gc.collect()  # the labels of this workload go before the next one is made
    return rows


if __name__ == "__main__":
    main()
