"""Time quarnel's label mapping and contact kernels against fastremap, NumPy and cc3d.

    python bench/bench_mapping.py [--sizes 256 768] [--repeat 5]

Workloads are the seeded packings of bench_measure.py. Every time is the median of ``--repeat``
runs in this process. relabel and labelContacts run on the calling thread, labelToFloat on the
OpenMP runtime's default number of threads. Results are cross-checked against the alternatives
and a WARNING line is printed when they disagree. Rows have the shape of bench_measure's:
(workload, kernel, our seconds, alternative, its seconds or why it has none).
"""

from __future__ import annotations

import gc

import numpy as np

from bench_measure import SLOW_ABOVE
from common import built, log, main_over_sizes, optional, timeit
from common import warn_unless as warn
from grainkit.synthetic import default_grains, make_packing

SLOTS = 32  # contact slots per label: more than any grain of the packings has partners


class Workload:
    def __init__(self, size, repeat, mods):
        log(f"[{size}^3] generating packing ...")
        self.labels = make_packing((size,) * 3, default_grains(size), seed=0)
        self.L = int(self.labels.max()) + 1
        self.name = f"{size}^3, {self.L - 1} grains"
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
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (256, 768))


if __name__ == "__main__":
    main()
