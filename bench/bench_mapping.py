"""Time quarnel's label mapping and contact kernels against fastremap, NumPy and cc3d.

    python bench/bench_mapping.py [--sizes 256 768] [--repeat 5]

Workloads are the seeded packings of bench_measure.py, whose grains are apart or touch at a point.
labelContacts also runs, at 256^3, on two packings whose grains press into one another as in
segmented sand: chains of grains (loose, about 17 % solid, 3.8 contacts per grain) and a dense sand
packing (grainkit.synthetic.make_sand_packing, about 59 % solid, 5.3 contacts per grain). Every
time is the median of ``--repeat`` runs in this process. relabel and labelContacts run on the
calling thread, labelToFloat on the OpenMP runtime's default number of threads. Results are cross-
checked against the alternatives and a WARNING line is printed when they disagree. Rows have the
shape of bench_measure's: (workload, kernel, our seconds, alternative, its seconds or why it has
none).
"""

from __future__ import annotations

import gc

import numpy as np

from bench_measure import SLOW_ABOVE
from common import built, log, main_over_sizes, optional, timeit
from common import warn_unless as warn
from grainkit.synthetic import (
    SandGrains,
    default_grains,
    make_packing,
    make_sand_packing,
    render_grains,
)

SLOTS = 32  # contact slots per label: more than any grain of the packings has partners


def chained_grains(size, seed=0):
    """Spherical grains in branching chains, each new link pressed into the grain it hangs from.

    Half the grains start a chain anywhere in the volume, the others are centred at 3/4 of the
    sum of the radii from an earlier grain, in a random direction (wrapping around the volume);
    where grains overlap, a voxel goes to the grain it lies deepest in. Radii 4.8 to 7.2 voxels
    and 3800 grains per 256^3 give about 17 % solid and 3.8 corner contacts per grain.
    """
    rng = np.random.default_rng(seed)
    n = round(3800 * (size / 256) ** 3)
    radii = 6 * rng.uniform(0.8, 1.2, n)
    centres = np.empty((n, 3))
    for i in range(n):
        if i == 0 or rng.random() < 0.5:
            centres[i] = rng.uniform(0, size, 3)
        else:
            j = rng.integers(i)
            d = rng.normal(size=3)
            centres[i] = (centres[j] + d / np.linalg.norm(d) * 0.75 * (radii[i] + radii[j])) % size
    order = rng.permutation(n)  # labels carry no order along the chains
    radii, centres = radii[order], centres[order]
    forms = np.eye(3) / radii[:, None, None] ** 2
    half = np.repeat(radii[:, None], 3, axis=1)
    return render_grains(SandGrains((size,) * 3, centres, radii, forms, half))


class Workload:
    def __init__(self, size, repeat, mods, kind="apart"):
        log(f"[{size}^3] generating {kind} packing ...")
        if kind == "apart":
            self.labels = make_packing((size,) * 3, default_grains(size), seed=0)
        elif kind == "chains":
            self.labels = chained_grains(size, seed=0)
        else:
            self.labels = make_sand_packing(size, mean_radius=8, density=0.6, seed=1)
        self.L = int(self.labels.max()) + 1
        self.name = f"{size}^3, {self.L - 1} grains"
        if kind != "apart":
            solid = np.count_nonzero(self.labels) / self.labels.size
            self.name = f"{size}^3 {kind}, {self.L - 1} grains, {solid:.0%} solid"
        self.size, self.repeat, self.mods = size, repeat, mods

    def ours(self, kernel, fn):
        if self.mods["quarnel"] is None:
            return None
        log(f"[{self.size}^3] {kernel} ...")
        return timeit(fn, self.repeat)[0]

    def alt(self, name, module, fn, slow=False):
        if module is None:
            return "not installed"
        if slow and self.size > SLOW_ABOVE:
            return "skipped"
        log(f"[{self.size}^3] {name} ...")
        return timeit(fn, self.repeat)[0]


def bench_relabel(w):
    q, fastremap = w.mods["quarnel"], w.mods["fastremap"]
    lut = np.zeros(w.L, np.uint32)
    lut[1:] = np.random.default_rng(1).permutation(np.arange(1, w.L, dtype=np.uint32))
    once = w.labels.copy()
    if q:
        q.relabel(once, lut)

    def against_fastremap():
        # Both sides apply the permutation in place, as many times each: every grain changes.
        ours = w.labels.copy()
        t_ours = w.ours("relabel", lambda: q.relabel(ours, lut))
        theirs = w.labels.copy()
        flat = theirs.reshape(-1)  # fastremap remaps a flat view in place
        t_fr = w.alt(
            "fastremap.remap_from_array", fastremap, lambda: fastremap.remap_from_array(flat, lut)
        )
        if q and fastremap:
            warn(np.array_equal(ours, theirs), f"{w.name}: relabel != fastremap")
        return t_ours, t_fr

    def against_gather():
        got = {}

        def gather():
            got["lut"] = lut[w.labels]

        t_lut = w.alt("lut[labels]", np, gather)
        if q:
            warn(np.array_equal(once, got["lut"]), f"{w.name}: relabel != lut[labels]")
        return t_lut

    t_ours, t_fr = against_fastremap()
    t_lut = against_gather()
    return [
        (w.name, "relabel", t_ours, "fastremap.remap_from_array (in place)", t_fr),
        (w.name, "relabel", t_ours, "lut[labels] (new array)", t_lut),
    ]


def bench_label_to_float(w):
    q = w.mods["quarnel"]
    values = np.random.default_rng(2).random(w.L).astype(np.float32)
    values[0] = 0  # background reads 0 in the alternative's result and stays 0 in ours
    got = {}

    # The output is allocated inside the timing on both sides: fresh pages fault on first touch.
    def ours():
        out = np.zeros(w.labels.shape, np.float32)
        q.labelToFloat(w.labels, values, out)
        got["ours"] = out

    def gather():
        got["alt"] = values[w.labels]

    t_ours = w.ours("labelToFloat", ours)
    got.clear()  # one result at a time is enough memory
    t_alt = w.alt("values[labels]", np, gather)
    if q:
        ours()
        warn(np.array_equal(got["ours"], got["alt"]), f"{w.name}: labelToFloat != values[labels]")
    return [(w.name, "labelToFloat", t_ours, "values[labels] (new array)", t_alt)]


def bench_contacts(w):
    q, cc3d = w.mods["quarnel"], w.mods["cc3d"]
    # Outputs are allocated once; the counts must start from zero in every run.
    volume = np.zeros(w.labels.shape, np.uint32)
    counts = np.zeros(w.L, np.uint8)
    contact_table = np.zeros((w.L, 2 * SLOTS), np.uint32)
    pairs = np.zeros((w.L * SLOTS // 2 + 1, 2), np.uint32)
    got = {}

    def ours():
        counts.fill(0)
        q.labelContacts(w.labels, volume, counts, contact_table, pairs)

    def theirs():
        got["cc3d"] = cc3d.contacts(w.labels, connectivity=26, surface_area=False)

    t_ours = w.ours("labelContacts", ours)
    t_cc3d = w.alt("cc3d.contacts", cc3d, theirs, slow=True)
    if q and "cc3d" in got:
        # corner contacts are among the 26-neighbourhood's
        mine = {tuple(p) for p in pairs[1 : 1 + int(counts.sum()) // 2].tolist()}
        other = {tuple(sorted(map(int, k))) for k in got["cc3d"]}
        warn(mine <= other, f"{w.name}: labelContacts pairs not among cc3d.contacts")
        log(f"[{w.size}^3] {2 * len(mine) / (w.L - 1):.1f} corner contacts per grain")
    return [(w.name, "labelContacts", t_ours, "cc3d.contacts (26-conn., no volume)", t_cc3d)]


def bench_rows(repeat, sizes=(256, 768)):
    mods = {
        "quarnel": built("quarnel", "relabel"),
        "fastremap": optional("fastremap"),
        "cc3d": optional("cc3d"),
    }
    rows = []
    for size in sizes:
        w = Workload(size, repeat, mods)
        for bench in (bench_relabel, bench_label_to_float, bench_contacts):
            rows += bench(w)
            gc.collect()
        del w
        gc.collect()  # the labels of this workload go before the next one is made
        if size > SLOW_ABOVE:
            continue
        for kind in ("chains", "sand"):
            rows += bench_contacts(Workload(size, repeat, mods, kind))
            gc.collect()
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (256, 768))


if __name__ == "__main__":
    main()
