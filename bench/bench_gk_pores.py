"""Timings of the pore-space calls: local thickness (NumPy and dask), network extraction and
the transport solves, on the Berea sandstone (MIT licence, Copyright (c) 2018 PMEAL) and on a
256^3 volume made of it (tiled).

    PYTHONPATH=src python bench/bench_gk_pores.py

Only grainkit's own calls are timed here; the ratios to other programs asked of these calls
are measured where those programs are installed.
"""

from __future__ import annotations

import time
from pathlib import Path

import dask.array as da
import numpy as np

from grainkit._pores import local_thickness, permeability, pore_network

BEREA = Path(__file__).resolve().parents[2] / "shared" / "data" / "berea_200.npz"


def timed(label: str, fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    print(f"{label:<48} {time.perf_counter() - t0:8.2f} s")
    return out


def main() -> None:
    if not BEREA.exists():
        raise SystemExit(f"needs {BEREA}")
    im = np.load(BEREA)["im"]
    big = np.ascontiguousarray(np.tile(im, (2, 2, 2))[:256, :256, :256])
    timed("local_thickness, Berea 200^3", local_thickness, im)
    timed("local_thickness, 256^3", local_thickness, big)
    lazy = local_thickness(da.from_array(big, chunks=128))
    timed("local_thickness, 256^3 on dask, chunks 128^3", lazy.compute)
    net = timed("pore_network, Berea 200^3", pore_network, im, spacing=5.345e-6)
    timed("permeability axis 0 (conduit solves included)", permeability, network=net, axis=0)
    timed("permeability axis 1 (conduits reused)", permeability, network=net, axis=1)


if __name__ == "__main__":
    main()
