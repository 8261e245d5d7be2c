"""Every native step gives the same bits on any number of threads.

Each thread count runs in a fresh interpreter (the OpenMP runtime reads ``OMP_NUM_THREADS``
once, when it starts), on more threads than this machine may have cores: oversubscription is
where a per-thread table drained in arrival order, or a sort with ties, shows. The calls take
their volumes from the same seeded phantoms, and each result is hashed to its bytes.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

THREADS = (1, 2, 3, 5, 15)

SCRIPT = textwrap.dedent(
    """
    import hashlib, json
    import numpy as np
    import grainkit as gk
    from grainkit.synthetic import make_packing, make_sand_scan

    def digest(*parts):
        h = hashlib.sha256()
        for p in parts:
            if isinstance(p, gk.Table):
                for name in p.columns:
                    h.update(name.encode())
                    h.update(np.ascontiguousarray(p[name]).tobytes())
            else:
                a = np.ascontiguousarray(p)
                h.update(str((a.dtype, a.shape)).encode())
                h.update(a.tobytes())
        return h.hexdigest()

    scan = make_sand_scan(48, mean_radius=4.0, seed=3)
    labels = make_packing((40, 44, 48), 150, seed=5)
    out = {}
    out["segment"] = digest(gk.segment(scan.grey))
    out["separate"] = digest(gk.separate(scan.grey > np.median(scan.grey)))
    shape = ("surface_area", "sphericity", "convexity")
    out["measure"] = digest(gk.measure(labels, properties=shape))
    net = gk.contacts(labels)
    out["contacts"] = digest(net.to_table(), net.coordination)
    out["set_voronoi"] = digest(gk.set_voronoi(labels))
    out["correlation"] = digest(*gk.correlation(labels > 0, 12))
    out["porosity_map"] = digest(*gk.porosity_map(labels == 0, 4, step=3)[:1])
    print(json.dumps(out))
    """
)


@pytest.fixture(scope="module")
def digests():
    """The results' digests per thread count."""
    found = {}
    for n in THREADS:
        env = dict(os.environ, OMP_NUM_THREADS=str(n))
        run = subprocess.run(
            [sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, check=False
        )
        assert run.returncode == 0, run.stderr[-3000:]
        found[n] = json.loads(run.stdout.strip().splitlines()[-1])
    return found


@pytest.mark.parametrize(
    "call",
    ["segment", "separate", "measure", "contacts", "set_voronoi", "correlation", "porosity_map"],
)
def test_same_bits_on_any_thread_count(digests, call):
    by_threads = {n: d[call][:12] for n, d in digests.items()}
    assert len(set(by_threads.values())) == 1, f"{call}: digests by thread count {by_threads}"
