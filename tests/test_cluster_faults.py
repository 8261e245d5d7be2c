"""A worker lost in the middle of a call: the scheduler recomputes what it held, and the tables
are those of the in-memory call.

One worker process of a three-worker cluster is killed (``os._exit`` inside it, as a crash or
an out-of-memory kill would end it) while ``measure`` or ``contacts`` reads a zarr volume. The
tasks it ran or held are lost; the graphs are pure functions of the chunks, so running them
again elsewhere gives the same partial sums and the same merged table.
"""

from __future__ import annotations

import os
import signal
import threading
import time

import numpy as np
import pytest

import grainkit as gk
from grainkit.synthetic import make_sand_packing

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")

SHAPE = (64, 72, 80)
CHUNKS = (12, 12, 12)


@pytest.fixture(scope="module")
def volume(tmp_path_factory):
    labels = make_sand_packing(SHAPE, mean_radius=5, seed=11)
    path = tmp_path_factory.mktemp("faults") / "labels.zarr"
    gk.write_zarr(labels, path, chunks=CHUNKS)
    return labels, path


def _kill_one_worker_while_busy(client, pids: dict, done: threading.Event) -> list[str]:
    """Wait until the scheduler has tasks in flight, then kill one worker's process."""
    deadline = time.monotonic() + 60
    while not done.is_set() and time.monotonic() < deadline:
        busy = [w for w, tasks in client.processing().items() if tasks and w in pids]
        if busy:
            os.kill(pids[busy[0]], signal.SIGKILL)
            return busy[:1]
        time.sleep(0.005)
    return []


@pytest.mark.parametrize(
    "call",
    [
        ("measure", lambda lab: gk.measure(lab)),
        ("contacts", lambda lab: gk.contacts(lab).pairs),
    ],
    ids=lambda c: c[0],
)
def test_tables_survive_a_lost_worker(volume, call):
    _, func = call
    labels, path = volume
    want = func(labels)
    with (
        distributed.LocalCluster(
            n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        client.wait_for_workers(3)
        pids = client.run(os.getpid)
        lazy = gk.open_volume(path)
        done = threading.Event()
        result: dict = {}

        def run() -> None:
            with dask.config.set(scheduler=client):
                try:
                    result["value"] = func(lazy)
                finally:
                    done.set()

        worker = threading.Thread(target=run)
        worker.start()
        killed = _kill_one_worker_while_busy(client, pids, done)
        worker.join(timeout=300)
        assert killed, "no task was in flight to interrupt"
        assert not worker.is_alive()
        assert set(client.run(os.getpid).values()) != set(pids.values())  # one was replaced
    got = result["value"]
    if isinstance(want, np.ndarray):
        np.testing.assert_array_equal(got, want)
    else:
        assert list(got) == list(want)
        for name in want:
            np.testing.assert_array_equal(got[name], want[name], err_msg=name)
