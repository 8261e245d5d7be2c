"""gk.separate and gk.segment give the same bits for any number of threads, and the dask route on
a cluster of one-thread workers gives the in-memory labels.

The phantom is small and dense with grains of radius 3.5: many basins meet at one voxel, so the
passes have ties that only a total order settles (before it, 1, 2, 3 and 5 threads gave four
different labellings of it).
"""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import grainkit as gk
from grainkit.synthetic import make_sand_scan

SRC = str(Path(gk.__file__).resolve().parents[1])
PHANTOM = "make_sand_scan(48, mean_radius=3.5, snr=6, seed=1)"

RUN = f"""
import hashlib
import grainkit as gk
from grainkit.synthetic import make_sand_scan

scan = {PHANTOM}
read = dict(sigma="auto", threshold="midpoint", valley=0.35)
three = gk.segment(scan.grey, phases=3)
for labels in (gk.separate(scan.labels > 0), gk.segment(scan.grey), gk.segment(scan.grey, **read),
               three.grains, three.intermediate):
    print(hashlib.sha256(labels.tobytes()).hexdigest())
"""


def digests(*labels: np.ndarray) -> list[str]:
    return [hashlib.sha256(a.tobytes()).hexdigest() for a in labels]


@pytest.fixture(scope="module")
def scan():
    return make_sand_scan(48, mean_radius=3.5, snr=6, seed=1)


def test_labels_are_the_same_bits_for_any_thread_count(scan):
    """Also with the parameters read from the scan (its histograms are summed per thread)
    and with three phases."""
    read = dict(sigma="auto", threshold="midpoint", valley=0.35)
    three = gk.segment(scan.grey, phases=3)
    here = digests(
        gk.separate(scan.labels > 0),
        gk.segment(scan.grey),
        gk.segment(scan.grey, **read),
        three.grains,
        three.intermediate,
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([SRC, os.environ.get("PYTHONPATH", "")])}
    runs = {
        threads: subprocess.Popen(
            [sys.executable, "-c", RUN],
            env={**env, "OMP_NUM_THREADS": str(threads)},
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for threads in (1, 2, 3, 5, 15)  # more threads than cores is fine
    }
    for threads, run in runs.items():
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, err
        assert out.split() == here, f"OMP_NUM_THREADS={threads}"


def test_dask_on_one_thread_workers_gives_the_in_memory_labels(scan):
    """Worker processes run their kernels on one thread each; uneven chunks cut grains."""
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    expect = gk.segment(scan.grey)
    lazy = da.from_array(scan.grey, chunks=((13, 35), (20, 9, 19), (30, 18)))
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        got = client.compute(gk.segment(lazy)).result()
    np.testing.assert_array_equal(got, expect)
