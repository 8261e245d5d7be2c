"""Throughput of quarnel's single-threaded kernels called from two Python threads at once.

    python bench/bench_threads.py [--sizes 256] [--repeat 5]

Two seeded packings of the same size; each kernel (and then the four in a row) is called on
both, once from two Python threads at the same time (a thread per packing) and once the same
calls in turn on this thread. The kernels release the GIL, so on two cores the threads' calls
overlap: the ratio (in turn / threads) is the gain in throughput, at most 2. Results of the two
ways are cross-checked, and a WARNING line is printed when they disagree.

The last row is the machine's own ceiling at that moment: SHA-256 of both label volumes, which
hashlib computes without the GIL. On a virtual machine whose second core is shared, that ratio
moves from run to run, and the kernels' ratios move with it.
"""

from __future__ import annotations

import gc
import hashlib
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from common import built, log, main_over_sizes, timeit, warn_unless
from grainkit.synthetic import default_grains, make_packing


class Packing:
    """A packing with the outputs its calls fill, allocated once."""

    def __init__(self, size, seed):
        self.labels = make_packing((size,) * 3, default_grains(size), seed=seed)
        L = int(self.labels.max()) + 1
        self.boxes = np.zeros((L, 6), np.uint16)
        self.counts = np.zeros(L, np.uint32)
        self.centres = np.zeros((L, 3), np.float32)
        self.contact_volume = np.zeros_like(self.labels)
        self.contact_counts = np.zeros(L, np.uint8)
        self.table = np.zeros((L, 64), np.uint32)
        self.pairs = np.zeros((32 * L + 1, 2), np.uint32)

    def results(self):
        return [
            a.copy()
            for a in (
                self.boxes,
                self.counts,
                self.centres,
                self.contact_volume,
                self.contact_counts,
                self.table,
                self.pairs,
            )
        ]


def calls(q):
    """Kernel name -> function of a Packing making that call."""

    def contacts(p):
        p.contact_counts[:] = 0  # the table's fill state lives in the counts: start afresh
        q.labelContacts(p.labels, p.contact_volume, p.contact_counts, p.table, p.pairs)

    one = {
        "boundingBoxes": lambda p: q.boundingBoxes(p.labels, p.boxes),
        "volumes": lambda p: q.volumes(p.labels, p.boxes, p.counts),
        "centresOfMass": lambda p: q.centresOfMass(p.labels, p.boxes, p.centres, 1),
        "labelContacts": contacts,
    }
    four = list(one.values())
    one["all four in a row"] = lambda p: [f(p) for f in four]
    return one


def in_turn(call, packings):
    for p in packings:
        call(p)


def at_once(pool, call, packings):
    """``call`` on each packing from its own thread of ``pool``, started together."""
    start = threading.Barrier(len(packings))

    def run(p):
        start.wait()
        call(p)

    list(pool.map(run, packings))


def workload_rows(q, pool, size, repeat):
    log(f"[{size}^3] generating two packings ...")
    packings = [Packing(size, seed) for seed in (0, 1)]
    workload = f"2 x {size}^3 packings, {len(packings[0].boxes) - 1} grains each"
    rows = []
    for name, call in calls(q).items():
        log(f"[{size}^3] {name}: in turn, then from two threads ...")
        t_turn = timeit(lambda call=call: in_turn(call, packings), repeat)[0]
        turn_results = [p.results() for p in packings]
        t_once = timeit(lambda call=call: at_once(pool, call, packings), repeat)[0]
        for p, want in zip(packings, turn_results, strict=True):
            same = all(np.array_equal(a, b) for a, b in zip(p.results(), want, strict=True))
            warn_unless(same, f"{name}: results from two threads differ from those in turn")
        row = (workload, f"{name}, 2 Python threads", t_once, "the same calls in turn", t_turn)
        rows.append(row)
    hashing = lambda p: hashlib.sha256(p.labels.data)  # noqa: E731
    t_turn = timeit(lambda: in_turn(hashing, packings), repeat)[0]
    t_once = timeit(lambda: at_once(pool, hashing, packings), repeat)[0]
    rows.append(
        (workload, "SHA-256 (hashlib), 2 Python threads", t_once, "the same in turn", t_turn)
    )
    return rows


def bench_rows(repeat, sizes=(256,)):
    q = built("quarnel", "boundingBoxes")
    if q is None:
        return []
    rows = []
    with ThreadPoolExecutor(2) as pool:
        for size in sizes:
            rows += workload_rows(q, pool, size, repeat)
            gc.collect()
    return rows


def main():
    main_over_sizes(__doc__, bench_rows, (256,))


if __name__ == "__main__":
    main()
