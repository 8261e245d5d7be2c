"""Time grainkit.contacts at connectivity 6, 18 and 26 against cc3d.contacts, its normals and its
grey-level check.

    python bench/bench_gk_contacts.py [--sizes 256] [--repeat 5]

The workload is the dense sand packing of grainkit.synthetic (``make_sand_packing``, mean radius
8). Each ``gk.contacts(..., estimator="voxel")`` call (pairs, areas, centres, normals, branch
vectors, the labels present and their boxes) is timed in turns with ``cc3d.contacts`` at the
same connectivity with surface areas, so that a busy machine slows both alike; a WARNING line
is printed when the pairs or the face counts differ. A further row times the contact sums of
the volume (its slabs on the threads the call may use, merged) with the geometry (midpoints
and offsets per pair) against the same sums with pairs and face counts only: what the voxel
normals cost.

The last rows time the local normals and areas (the default ``estimator="local"``) against
``cc3d.contacts(26)`` and against the voxel sums alone (``estimator="voxel"``), and the
grey-level check (``grey=``, on the packing's scan from ``make_sand_scan``: partial volume, blur
1, SNR 6) against the labels-only call. The goals: the default call at least 8 times faster
than ``cc3d.contacts(26)``, the grey call no slower than 4 times the default one (a ratio of
0.25 or more).

The mask rows time ``gk.contacts(labels, mask=core)`` against ``gk.contacts(labels)`` in turns
(``bench_gk_measure.mask_rows``: a cylinder along z, labels past its wall and labels 0 outside
it); the goal is a ratio of at most 1.2.
"""

from __future__ import annotations

import gc

import numpy as np

from bench_gk_measure import alternate, mask_rows
from common import log, main_over_sizes, optional, warn_unless


def bench_workload(size, repeat, gk, cc3d):
    from grainkit import _contacts, _contactsums
    from grainkit._openmp import thread_count
    from grainkit.synthetic import make_sand_packing

    log(f"[{size}^3] generating the sand packing ...")
    labels = make_sand_packing(size, mean_radius=8, seed=0)
    workload = f"{size}^3 sand, {int(labels.max())} grains"
    rows = []
    for conn in (6, 18, 26):
        name = f"gk.contacts(connectivity={conn}, estimator='voxel')"
        if cc3d is None:
            rows.append((workload, name, None, "cc3d.contacts", "not installed"))
            continue
        log(f"[{size}^3] {name} and cc3d.contacts, in turns ...")
        t_gk, t_cc, found, theirs = alternate(
            lambda c=conn: gk.contacts(labels, connectivity=c, estimator="voxel"),
            lambda c=conn: cc3d.contacts(labels, connectivity=c, surface_area=True),
            repeat,
        )
        rows.append((workload, name, t_gk, f"cc3d.contacts({conn}, surface_area=True)", t_cc))
        keys = sorted(theirs)
        same = np.array_equal(found.pairs, np.array(keys).reshape(-1, 2))
        if conn == 6:
            same = same and np.array_equal(found.geometry["area"], [theirs[k] for k in keys])
        warn_unless(same, f"{workload}: {name} != cc3d.contacts")

    lab32 = np.ascontiguousarray(labels, np.uint32)
    # The threads gk.contacts uses (OMP_NUM_THREADS, else the CPUs this process may run on).
    threads = thread_count()
    planes = -(-size // (_contacts.SLABS_PER_THREAD * threads))

    def slab_sums(geometry):
        return _contactsums.volume_contact_sums(lab32, geometry, planes, threads)

    log(f"[{size}^3] per-slab sums with and without the geometry, in turns ...")
    t_geo, t_pairs, with_geo, without = alternate(
        lambda: slab_sums(True), lambda: slab_sums(False), repeat
    )
    rows.append((workload, "volume sums, pairs + geometry", t_geo, "pairs + areas only", t_pairs))
    same = np.array_equal(with_geo[0][1], without[0][1])
    warn_unless(same, f"{workload}: the pair counts depend on the geometry")
    rows += bench_local(size, repeat, gk, cc3d)
    rows += mask_rows(
        size, workload, labels, repeat, "gk.contacts", lambda a, m: gk.contacts(a, mask=m)
    )
    return rows


def bench_local(size, repeat, gk, cc3d):
    """The local normals and the grey-level check, on a scan of the same packing."""
    from grainkit.synthetic import make_sand_scan

    log(f"[{size}^3] rendering the packing's scan ...")
    scan = make_sand_scan(size, mean_radius=8, seed=0)
    labels, grey = scan.labels, scan.grey
    workload = f"{size}^3 sand, {int(labels.max())} grains"
    rows = []
    local = lambda: gk.contacts(labels)  # noqa: E731
    if cc3d is None:
        rows.append((workload, "gk.contacts (local)", None, "cc3d.contacts(26)", "not installed"))
    else:
        log(f"[{size}^3] gk.contacts (local normals) and cc3d.contacts(26), in turns ...")
        t_gk, t_cc, found, theirs = alternate(
            local, lambda: cc3d.contacts(labels, connectivity=26), repeat
        )
        rows.append((workload, "gk.contacts (local)", t_gk, "cc3d.contacts(26)", t_cc))
        same = {tuple(p) for p in found.pairs.tolist()} == set(theirs)
        warn_unless(same, f"{workload}: gk.contacts pairs != cc3d.contacts(26)")
    log(f"[{size}^3] local against voxel estimator, in turns ...")
    t_loc, t_vox, _, _ = alternate(local, lambda: gk.contacts(labels, estimator="voxel"), repeat)
    rows.append((workload, "gk.contacts (local)", t_loc, "estimator='voxel'", t_vox))
    log(f"[{size}^3] gk.contacts with grey against labels only, in turns ...")
    t_grey, t_lab, with_grey, _ = alternate(lambda: gk.contacts(labels, grey=grey), local, repeat)
    rows.append((workload, "gk.contacts(grey=scan)", t_grey, "gk.contacts (labels only)", t_lab))
    warn_unless(len(with_grey) > 0, f"{workload}: the grey check kept no contact")
    return rows


def bench_rows(repeat, sizes=(256,)):
    gk = optional("grainkit")
    if gk is None:
        return [(f"{s}^3", "gk.contacts", None, "-", "grainkit not built") for s in sizes]
    cc3d = optional("cc3d")
    rows = []
    for size in sizes:
        rows += bench_workload(size, repeat, gk, cc3d)
        gc.collect()
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (256,))


if __name__ == "__main__":
    main()
