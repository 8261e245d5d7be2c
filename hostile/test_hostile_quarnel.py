"""Hostile, seeded argument sets for the nine quarnel functions."""

from __future__ import annotations

import numpy as np
import pytest
from hostile_args import (
    CALLS,
    SEED,
    checked_call,
    hostile_int,
    mangle,
    odd_shape,
    reshape_odd,
    shape3,
    special_floats,
)

import quarnel
from grainkit import shell_table


def labels_for(rng, shape, top):
    """uint32 labels in 0..top, mostly background, sometimes the largest uint32 values."""
    labels = rng.integers(0, top + 1, shape).astype(np.uint32)
    labels[rng.random(shape) < 0.4] = 0
    if rng.random() < 0.05 and labels.size:
        labels.flat[int(rng.integers(0, labels.size))] = 0xFFFFFFFF
    return labels


def boxes_for(rng, labels, L):
    """A box table: measured, random (often outside the volume) or of a wrong shape."""
    cols = 6 if rng.random() < 0.9 else int(rng.integers(0, 8))
    if rng.random() < 0.5 and labels.ndim == 3 and cols == 6:
        boxes = np.zeros((L, 6), np.uint16)
        try:
            quarnel.boundingBoxes(labels, boxes)
        except ValueError:
            pass
        if rng.random() < 0.3 and L:
            boxes[int(rng.integers(0, L))] = rng.integers(0, 12, 6)
        return boxes
    top = 65535 if rng.random() < 0.1 else 10
    return rng.integers(0, top + 1, (L, cols)).astype(np.uint16)


def draw_volume(rng):
    shape = shape3(rng)
    L = int(rng.integers(0, 7))
    top = max(L - 1, 0) if rng.random() < 0.7 else L + 1  # labels at and beyond the table end
    labels = labels_for(rng, shape, top)
    return shape, L, labels


def rows(rng, L):
    return max(0, L + int(rng.choice([0] * 12 + [-1, 1])))


def boxes_reference(labels, L):
    nz, ny, nx = labels.shape
    boxes = np.zeros((L, 6), np.int64)
    boxes[1:] = [nz - 1, 0, ny - 1, 0, nx - 1, 0]
    for r in range(1, L):
        zyx = np.nonzero(labels == r)
        if len(zyx[0]):
            boxes[r] = [f(zyx[a]) for a in range(3) for f in (np.min, np.max)]
    return boxes


def test_boundingBoxes():
    rng = np.random.default_rng(101 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape, L, labels = draw_volume(rng)
        boxes = np.zeros((rows(rng, L), 6 if rng.random() < 0.9 else 5), np.uint16)
        args = [mangle(labels, rng), mangle(boxes, rng)]
        ok = checked_call(quarnel.boundingBoxes, "boundingBoxes", args, read_only=(0,))
        succeeded += ok
        if ok and isinstance(args[0], np.ndarray) and args[0].dtype == np.uint32 and args[0].size:
            assert np.array_equal(args[1], boxes_reference(np.asarray(args[0]), len(args[1])))
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def test_volumes():
    rng = np.random.default_rng(102 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape, L, labels = draw_volume(rng)
        boxes = boxes_for(rng, labels, L)
        counts = np.zeros(rows(rng, L), np.uint32)
        args = [mangle(labels, rng), mangle(boxes, rng), mangle(counts, rng)]
        succeeded += checked_call(quarnel.volumes, "volumes", args, read_only=(0, 1))
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def test_centresOfMass():
    rng = np.random.default_rng(103 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape, L, labels = draw_volume(rng)
        boxes = boxes_for(rng, labels, L)
        centres = np.zeros((rows(rng, L), 3 if rng.random() < 0.9 else 2), np.float32)
        minVolume = hostile_int(rng, [0, 1, 2, -5])
        args = [mangle(labels, rng), mangle(boxes, rng), mangle(centres, rng), minVolume]
        succeeded += checked_call(quarnel.centresOfMass, "centresOfMass", args, read_only=(0, 1))
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def test_momentOfInertia():
    rng = np.random.default_rng(104 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape, L, labels = draw_volume(rng)
        boxes = boxes_for(rng, labels, L)
        centres = rng.uniform(-2, 10, (rows(rng, L), 3))
        centres = special_floats(rng, centres).astype(np.float32)
        values = np.zeros((rows(rng, L), 3), np.float32)
        vshape = (rows(rng, L), 3, 3) if rng.random() < 0.5 else (rows(rng, L), 9)
        if rng.random() < 0.05:
            vshape = (L, 8)
        vectors = np.zeros(vshape, np.float32)
        args = [
            mangle(labels, rng),
            mangle(boxes, rng),
            mangle(centres, rng),
            mangle(values, rng),
            mangle(vectors, rng),
        ]
        succeeded += checked_call(
            quarnel.momentOfInertia, "momentOfInertia", args, read_only=(0, 1, 2)
        )
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def aliased(args):
    return all(isinstance(a, np.ndarray) for a in args) and np.shares_memory(args[0], args[1])


def test_relabel():
    rng = np.random.default_rng(105 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape, L, labels = draw_volume(rng)
        M = int(rng.integers(0, 9))
        labelMap = rng.integers(0, 2**32, M, dtype=np.uint64).astype(np.uint32)
        labelMap = reshape_odd(rng, labelMap)
        if rng.random() < 0.05:
            labelMap = [int(v) for v in rng.integers(-(2**40), 2**40, M)]
        args = [
            mangle(labels, rng),
            mangle(labelMap, rng) if isinstance(labelMap, np.ndarray) else labelMap,
        ]
        if rng.random() < 0.03 and isinstance(args[0], np.ndarray):
            args[1] = args[0].reshape(-1)  # the map inside the labels: the serial order decides
        before = np.array(args[0], copy=True)
        ok = checked_call(quarnel.relabel, "relabel", args, read_only=() if aliased(args) else (1,))
        succeeded += ok
        if (
            ok
            and not aliased(args)
            and isinstance(args[1], np.ndarray)
            and args[1].dtype == np.uint32
        ):
            table = args[1].astype(np.uint32)
            mapped = (before >= 1) & (before < len(table))
            expected = before.copy()
            expected[mapped] = table[before[mapped]]
            assert np.array_equal(args[0], expected)
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def test_labelToFloat():
    rng = np.random.default_rng(106 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape, L, labels = draw_volume(rng)
        M = int(rng.integers(0, 9))
        values = special_floats(rng, rng.uniform(-1, 1, M), 0.3).astype(np.float32)
        out = np.full(odd_shape(rng, shape), np.nan, np.float32)
        args = [mangle(labels, rng), mangle(values, rng), mangle(out, rng)]
        if rng.random() < 0.03 and isinstance(args[0], np.ndarray):
            args[2] = args[0].view(np.float32) if args[0].dtype == np.uint32 else args[2]
        before = np.array(args[2], copy=True)
        ok = checked_call(quarnel.labelToFloat, "labelToFloat", args, read_only=(0, 1))
        succeeded += ok
        if ok and all(isinstance(a, np.ndarray) for a in args[:2]):
            if args[0].dtype == np.uint32 and args[1].dtype == np.float32:
                lab, table = args[0].astype(np.uint32), args[1].astype(np.float32)
                mapped = (lab >= 1) & (lab < len(table))
                before[mapped] = table[lab[mapped]]
                assert before.view(np.uint32).tobytes() == args[2].view(np.uint32).tobytes()
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def test_labelContacts():
    rng = np.random.default_rng(107 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape, L, labels = draw_volume(rng)
        W = int(rng.integers(0, 7))
        H = min(W // 2, 255)
        n = rows(rng, L)
        counts = np.zeros(n, np.uint8)
        if rng.random() < 0.2 and n:
            counts[:] = rng.integers(0, H + 2, n)
        if rng.random() < 0.05 and n:
            counts[:] = 255
        table = np.zeros((rows(rng, L), W), np.uint32)
        if rng.random() < 0.1:
            table[...] = rng.integers(0, 2**32, table.shape, dtype=np.uint64)
        npairs = L * H // 2 + 1 + int(rng.choice([0, 0, 0, -1, -2, 3]))
        pairs = np.zeros((max(npairs, 0), 2 if rng.random() < 0.9 else 3), np.uint32)
        volume = np.zeros(odd_shape(rng, shape), np.uint32)
        args = [
            mangle(labels, rng),
            mangle(volume, rng),
            mangle(counts, rng),
            mangle(table, rng),
            mangle(pairs, rng),
        ]
        if rng.random() < 0.03:
            args[1] = args[0]
        succeeded += checked_call(quarnel.labelContacts, "labelContacts", args, read_only=(0,))
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


SHELLS = {d: shell_table(d) for d in range(0, 4)}


def test_setVoronoi():
    rng = np.random.default_rng(108 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape, L, labels = draw_volume(rng)
        D = int(rng.integers(0, 4))
        offsets, shellIndex = (a.copy() for a in SHELLS[D])
        r = rng.random()
        if r < 0.1 and len(offsets):
            offsets[int(rng.integers(0, len(offsets)))] = rng.integers(-D - 3, D + 4, 3)
        elif r < 0.15 and len(offsets):
            offsets[0] = rng.choice([2**31 - 1, -(2**31)], 3)
        elif r < 0.25 and len(shellIndex):
            shellIndex[int(rng.integers(0, len(shellIndex)))] = rng.choice(
                [-1, len(offsets), len(offsets) - 1, 2**31 - 1, -(2**31)]
            )
        elif r < 0.3:
            shellIndex = np.zeros(0, np.int32)
        elif r < 0.33:
            offsets = offsets[:, :2]
        dist = rng.uniform(-1, D + 1.5, shape)
        dist[labels != 0] = 0
        dist = special_floats(rng, dist).astype(np.float32)
        out = np.zeros(odd_shape(rng, shape), np.uint32)
        args = [
            mangle(labels, rng),
            mangle(dist, rng),
            mangle(out, rng),
            mangle(offsets, rng, 0.15),
            mangle(shellIndex, rng, 0.15),
        ]
        if rng.random() < 0.03:
            args[2] = args[int(rng.choice([0, 1, 3, 4]))]
        succeeded += checked_call(quarnel.setVoronoi, "setVoronoi", args, read_only=(0, 1, 3, 4))
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def test_tetPixelLabel():
    rng = np.random.default_rng(109 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape = shape3(rng)
        labels = np.full(shape, 0xFFFFFFFF, np.uint32)
        N = int(rng.integers(0, 7))
        T = int(rng.integers(0, 5))
        nodes = rng.uniform(-3, 10, (N, 3))
        if rng.random() < 0.2:
            nodes = np.round(nodes)
        nodes = special_floats(rng, nodes, 0.05).astype(np.float32)
        conn = rng.integers(0, max(N, 1) + (1 if rng.random() < 0.2 else 0), (T, 4))
        if rng.random() < 0.05 and T:
            conn[0, 0] = rng.choice([2**32 - 1, 2**31, N])
        conn = reshape_odd(rng, conn.astype(np.uint32))
        nodes = reshape_odd(rng, nodes)
        threads = hostile_int(rng, [0, 1, 2, 3])
        args = [mangle(labels, rng, 0.15), mangle(conn, rng), mangle(nodes, rng), threads]
        if rng.random() < 0.03 and isinstance(args[0], np.ndarray) and args[0].size >= 4:
            flat = args[0].reshape(-1)
            args[1] = flat[: 4 * (flat.size // 4)].reshape(-1, 4)  # sharing memory with labels
        if rng.random() < 0.03 and labels.size >= 4:
            args[1] = labels.reshape(-1)[: 4 * (labels.size // 4)].reshape(-1, 4)
        succeeded += checked_call(quarnel.tetPixelLabel, "tetPixelLabel", args, read_only=(1, 2))
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def thread_inputs(seed):
    """The inputs of one thread's calls: its own labels, distances and mesh."""
    rng = np.random.default_rng(seed)
    labels = labels_for(rng, (24, 29, 37), 30)
    dist = rng.uniform(0, 3, labels.shape).astype(np.float32)
    dist[labels != 0] = 0
    nodes = rng.uniform(-1, 38, (40, 3)).astype(np.float32)
    conn = rng.integers(0, 40, (60, 4)).astype(np.uint32)
    return labels, dist, nodes, conn


def thread_work(inputs, start=None):
    """Every kernel on one thread's inputs, in one order; the outputs, each a fresh array."""
    labels, dist, nodes, conn = inputs
    L = 31
    offsets, shellIndex = SHELLS[2]
    if start is not None:
        start.wait()
    boxes = np.zeros((L, 6), np.uint16)
    quarnel.boundingBoxes(labels, boxes)
    counts = np.zeros(L, np.uint32)
    quarnel.volumes(labels, boxes, counts)
    centres = np.zeros((L, 3), np.float32)
    quarnel.centresOfMass(labels, boxes, centres, 1)
    values = np.zeros((L, 3), np.float32)
    vectors = np.zeros((L, 9), np.float32)
    quarnel.momentOfInertia(labels, boxes, centres, values, vectors)
    grown = np.zeros_like(labels)
    quarnel.setVoronoi(labels, dist, grown, offsets, shellIndex)
    floats = np.zeros(labels.shape, np.float32)
    quarnel.labelToFloat(labels, np.arange(L, dtype=np.float32), floats)
    tets = np.full(labels.shape, 0xFFFFFFFF, np.uint32)
    quarnel.tetPixelLabel(tets, conn, nodes, 2)
    touching = np.zeros_like(labels)
    contact_counts = np.zeros(L, np.uint8)
    table = np.zeros((L, 16), np.uint32)
    pairs = np.zeros((L * 8 + 1, 2), np.uint32)
    quarnel.labelContacts(grown, touching, contact_counts, table, pairs)
    relabelled = labels.copy()
    quarnel.relabel(relabelled, np.arange(L, dtype=np.uint32)[::-1].copy())
    # a voxel in tetrahedra of both threads may end with either number; which voxels are covered
    # does not depend on the threads
    covered = tets == 0xFFFFFFFF
    return [
        boxes,
        counts,
        centres,
        values,
        vectors,
        grown,
        floats,
        covered,
        touching,
        contact_counts,
        table,
        pairs,
        relabelled,
    ]


@pytest.mark.parametrize("seed", [0, 1])
def test_threads_at_once(seed):
    """Kernels called from several Python threads at once, each thread on its own arrays, give
    the results of the same calls made in turn."""
    import threading
    from concurrent.futures import ThreadPoolExecutor

    threads = 4
    inputs = [thread_inputs(100 * seed + t) for t in range(threads)]
    expected = [thread_work(x) for x in inputs]
    for _ in range(3):
        start = threading.Barrier(threads)
        with ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(thread_work, inputs, [start] * threads))
        for got, want in zip(results, expected, strict=True):
            for a, b in zip(got, want, strict=True):
                assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("nx", [65535, 65536, 65537])
def test_box_kernels_at_the_axis_limit(nx):
    """Volumes as long as a box table can index, and one voxel longer."""
    labels = np.zeros((1, 1, nx), np.uint32)
    labels[0, 0, [0, nx // 2, nx - 1]] = [1, 2, 1]
    L = 3
    boxes = np.zeros((L, 6), np.uint16)
    if checked_call(quarnel.boundingBoxes, "boundingBoxes", [labels, boxes]):
        assert boxes[1].tolist() == [0, 0, 0, 0, 0, nx - 1]
    wide = np.array([[0, 0, 0, 0, 0, 65535]] * L, np.uint16)
    for table in (boxes, wide):
        counts = np.zeros(L, np.uint32)
        checked_call(quarnel.volumes, "volumes", [labels, table, counts], read_only=(0, 1))
        centres = np.zeros((L, 3), np.float32)
        checked_call(quarnel.centresOfMass, "centresOfMass", [labels, table, centres, 1])
        centres = np.ones((L, 3), np.float32)
        values = np.zeros((L, 3), np.float32)
        vectors = np.zeros((L, 9), np.float32)
        args = [labels, table, centres, values, vectors]
        checked_call(quarnel.momentOfInertia, "momentOfInertia", args, read_only=(0, 1, 2))
