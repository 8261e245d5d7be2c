"""quarnel kernels leave the interpreter to other threads while they compute, and stop on Ctrl-C.

Every kernel releases the GIL once its arguments are checked, so a second Python thread keeps
running during a call. A SIGINT that arrives during a long call raises KeyboardInterrupt from
it promptly: the outputs then hold partial results, the inputs are unchanged.
"""

from __future__ import annotations

import numpy as np
import pytest

import quarnel
from grainkit import shell_table
from helpers import omp_threads, sigint_after, steps_during

SENTINEL = 7


def slow_mesh(n, count):
    """``count`` pairs of tetrahedra over an n^3 volume: a flat one, then a small one.

    The four nodes of a flat tetrahedron lie on one plane across the whole volume, so every
    voxel of its bounding box goes through the exact test: about n^3 tests per tetrahedron. The
    small one, number 2k + 1, holds the grid point ``small_corner(n, k)``.
    """
    nodes, conn = [], []
    for k in range(count):
        c = 1.5 * n + 0.25 + 0.37 * k
        base = len(nodes)
        nodes += [(0, 0, c), (0, n, c - n), (n, 0, c - n), (0.5 * n, 0.5 * n, c - n)]
        conn.append(range(base, base + 4))
        corner = np.array(small_corner(n, k), np.float32) - 0.25
        base = len(nodes)
        nodes += [corner, corner + (2, 0, 0), corner + (0, 2, 0), corner + (0, 0, 2)]
        conn.append(range(base, base + 4))
    return np.array(conn, np.uint32), np.array(nodes, np.float32)


def small_corner(n, k):
    return (k % (n - 3), (7 * k) % (n - 3), (13 * k) % (n - 3))


def test_a_second_thread_keeps_running_during_a_call():
    n = 96
    labels = np.zeros((n, n, n), np.uint32)
    conn, nodes = slow_mesh(n, 4)
    assert steps_during(lambda: quarnel.tetPixelLabel(labels, conn, nodes, 1)) > 0


def voronoi_case():
    """A setVoronoi call of some seconds and a way to see which planes it finished.

    Every searched voxel scans a whole shell of radius about 40 without a hit (the only labels
    lie in the face plane z = 0, out of reach), and one voxel per plane has distance 0 and takes
    its own label, 0: the planes done are those where that voxel lost the sentinel.
    """
    D, n = 40, 128
    offsets, shells = shell_table(D)
    labels = np.zeros((n, n, n), np.uint32)
    labels[0] = 5
    dist = np.full(labels.shape, D - 0.5, np.float32)
    dist[:, n // 2, n // 2] = 0
    out = np.full(labels.shape, SENTINEL, np.uint32)

    def done(out):
        return out[D : n - D, n // 2, n // 2] != SENTINEL

    return [labels, dist, out, offsets, shells], 2, done


def tetra_case():
    """A tetPixelLabel call of some seconds on two threads; the small tetrahedra show progress."""
    n, count = 96, 160
    conn, nodes = slow_mesh(n, count)
    labels = np.full((n, n, n), SENTINEL, np.uint32)

    def done(out):
        return np.array([out[small_corner(n, k)] != SENTINEL for k in range(count)])

    return [labels, conn, nodes, 2], 0, done


@pytest.mark.parametrize(
    "name, case", [("setVoronoi", voronoi_case), ("tetPixelLabel", tetra_case)]
)
def test_ctrl_c_stops_a_long_call(name, case):
    args, out_index, done = case()
    inputs = {
        i: a.copy() for i, a in enumerate(args) if isinstance(a, np.ndarray) and i != out_index
    }
    # Two threads: on more, the call could end before the signal comes.
    with omp_threads(2), sigint_after(0.2), pytest.raises(KeyboardInterrupt):
        getattr(quarnel, name)(*args)
    finished = done(args[out_index])
    assert 0 < finished.sum() < finished.size  # stopped part way, results so far kept
    for i, before in inputs.items():
        np.testing.assert_array_equal(args[i], before)
