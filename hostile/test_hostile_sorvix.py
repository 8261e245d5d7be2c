"""Hostile, seeded argument sets for the three sorvix functions."""

from __future__ import annotations

import numpy as np
from hostile_args import (
    CALLS,
    HUGE_INTS,
    SEED,
    checked_call,
    extent,
    hostile_int,
    mangle,
    odd_shape,
    reshape_odd,
    shape3,
    special_floats,
)

import sorvix


def test_computeCorrelationFunction():
    rng = np.random.default_rng(201 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        shape = odd_shape(rng, shape3(rng))
        field = special_floats(rng, rng.random(shape), 0.05).astype(np.float32)
        n = int(rng.choice([0, 1, 2, 3, 5, 8, 13]))
        correlation = np.zeros((n, 2 if rng.random() < 0.9 else 3))
        gridStep = hostile_int(rng, [1, 1, 2, 3, 0, 65535, 65536])
        numThreads = hostile_int(rng, [0, 1, 2, 3])
        if isinstance(numThreads, int) and numThreads > 8 and numThreads < 2**32:
            numThreads = 7  # a huge but valid count only costs time
        args = [mangle(field, rng, 0.2), mangle(correlation, rng), gridStep, numThreads]
        succeeded += checked_call(
            sorvix.computeCorrelationFunction, "computeCorrelationFunction", args, read_only=(0,)
        )
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def hostile_index(rng, nV):
    r = rng.random()
    if r < 0.9:
        return int(rng.integers(0, max(nV, 1)))
    if r < 0.95:
        return nV
    return [-1, 2**32 - 1, 2**32, 2**64, 1.0, "1", None, np.uint32(0), np.float32(0.0)][
        int(rng.integers(0, 9))
    ]


def hostile_coord(rng):
    r = rng.random()
    if r < 0.85:
        return float(rng.uniform(-2, 2))
    if r < 0.95:
        return [np.nan, np.inf, -np.inf, 1e308, -0.0, 0][int(rng.integers(0, 6))]
    return ["2.0", None, 10**400, 1j, np.float32(1.5), [1.0]][int(rng.integers(0, 6))]


def ragged(rng, rows, width, item):
    """Rows of ``width`` items, a few of them shorter or longer, sometimes tuples or strings."""
    out = []
    for _ in range(rows):
        w = width if rng.random() < 0.95 else int(rng.integers(0, width + 3))
        row = [item() for _ in range(w)]
        r = rng.random()
        if r < 0.03:
            row = tuple(row)
        elif r < 0.04:
            row = "abc"
        elif r < 0.05:
            row = 7
        out.append(row)
    return out


def test_computeCurvatures():
    rng = np.random.default_rng(202 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        nV = extent(rng, (0, 1, 3, 4, 6, 10))
        nT = extent(rng, (0, 1, 2, 5, 12))
        r = rng.random()
        if r < 0.5:
            triangles = ragged(rng, nT, 3, lambda nV=nV: hostile_index(rng, nV))
            vertices = ragged(rng, nV, 3, lambda: hostile_coord(rng))
        else:
            tri = rng.integers(0, max(nV, 1) + (1 if rng.random() < 0.1 else 0), (nT, 3))
            dtype = [np.int32, np.int64, np.uint32, np.uint8, np.float64, np.bool_][
                int(rng.integers(0, 6))
            ]
            triangles = mangle(tri.astype(dtype), rng)
            if rng.random() < 0.05 and nT:
                triangles = np.array(tri, np.int64)
                triangles[0, 0] = HUGE_INTS[int(rng.integers(0, len(HUGE_INTS)))] % 2**63
            verts = special_floats(rng, rng.uniform(-1, 1, (nV, 3)), 0.05)
            vertices = mangle(verts.astype(np.float32 if rng.random() < 0.5 else np.float64), rng)
        if rng.random() < 0.03:
            triangles = "012"
        if rng.random() < 0.03:
            vertices = {0: [0.0, 0.0, 0.0]}
        args = [triangles, vertices]
        succeeded += checked_call(
            sorvix.computeCurvatures, "computeCurvatures", args, read_only=(0, 1)
        )
        assert args[0] is triangles and args[1] is vertices
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def as_int32(a):
    """Python ints of ``a`` cast to int32 as the kernel casts its integer inputs (wrapping)."""
    return np.asarray(a).astype(np.int32).tolist()


def porosity_reference(image, nodes, widths):
    image = np.asarray(image)
    weight = np.minimum(image.astype(np.float64), 100)
    counted = image != 255
    out = []
    for node, h in zip(as_int32(nodes), np.reshape(as_int32(widths), -1).tolist(), strict=False):
        lo = [max(int(c) - int(h), 0) for c in node]
        hi = [min(int(c) + int(h) + 1, n) for c, n in zip(node, image.shape, strict=True)]
        if int(h) < 0 or any(a >= b for a, b in zip(lo, hi, strict=True)):
            out.append(np.nan)
            continue
        window = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
        count = int(counted[window].sum())
        total = float((weight[window] * counted[window]).sum())
        out.append(np.float32(total) / np.float32(count) if count else np.nan)
    return np.array(out, np.float32)


def test_porosityFieldBinary():
    rng = np.random.default_rng(203 + SEED)
    big = [2**31 - 1, -(2**31), 2**30, -(2**30), 65536, -65536]
    succeeded = 0
    for _ in range(CALLS):
        shape = odd_shape(rng, shape3(rng))
        image = rng.choice(np.array([0, 1, 50, 100, 101, 254, 255], np.uint8), shape)
        N = extent(rng, (0, 1, 2, 5, 8))
        nodes = rng.integers(-3, 12, (N, 3))
        if rng.random() < 0.2 and N:
            nodes[rng.random((N, 3)) < 0.3] = rng.choice(big)
        widths = rng.integers(-2, 6, max(N + int(rng.choice([0, 0, 0, 2, -1])), 0))
        if rng.random() < 0.2 and len(widths):
            widths[rng.random(len(widths)) < 0.3] = rng.choice(big)
        nodes = nodes.astype(np.int32 if rng.random() < 0.9 else np.int64)
        widths = widths.astype(np.int32 if rng.random() < 0.9 else np.int64)
        porosity = np.zeros(max(N + int(rng.choice([0, 0, 0, 1, -1])), 0), np.float32)
        args = [
            mangle(image, rng, 0.2),
            mangle(reshape_odd(rng, nodes), rng),
            mangle(widths, rng),
            mangle(porosity, rng),
        ]
        ok = checked_call(
            sorvix.porosityFieldBinary, "porosityFieldBinary", args, read_only=(0, 1, 2)
        )
        succeeded += ok
        if ok and all(isinstance(a, np.ndarray) for a in args[:3]):
            if args[0].dtype == np.uint8 and {args[1].dtype.kind, args[2].dtype.kind} <= {"i", "u"}:
                expected = porosity_reference(args[0], args[1], args[2])
                got = args[3].reshape(-1)[: len(expected)]
                assert np.array_equal(got, expected, equal_nan=True)
    assert CALLS // 50 < succeeded < CALLS - CALLS // 50, succeeded  # both outcomes drawn


def sorvix_thread_work(seed, start=None):
    """The three kernels on one thread's own inputs; their outputs, as bytes."""
    from grainkit.synthetic import icosphere

    rng = np.random.default_rng(seed)
    field = rng.random((19, 23, 27), np.float32)
    vertices, triangles = icosphere(3)
    vertices = vertices + rng.normal(0, 0.01, vertices.shape)
    image = rng.choice(np.array([0, 1, 100, 255], np.uint8), (21, 22, 23))
    nodes = rng.integers(-2, 25, (200, 3)).astype(np.int32)
    widths = rng.integers(-1, 6, 200).astype(np.int32)
    if start is not None:
        start.wait()
    correlation = np.zeros((40, 2))
    sorvix.computeCorrelationFunction(field, correlation, 1, 2)
    curvatures = np.array(sorvix.computeCurvatures(triangles, vertices))
    porosity = np.zeros(200, np.float32)
    sorvix.porosityFieldBinary(image, nodes, widths, porosity)
    return [a.tobytes() for a in (correlation, curvatures, porosity)]


def test_threads_at_once():
    """The kernels called from several Python threads at once, each thread on its own arrays,
    give the results of the same calls made in turn."""
    import threading
    from concurrent.futures import ThreadPoolExecutor

    threads = 4
    seeds = [300 + SEED + t for t in range(threads)]
    expected = [sorvix_thread_work(s) for s in seeds]
    for _ in range(3):
        start = threading.Barrier(threads)
        with ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(sorvix_thread_work, seeds, [start] * threads))
        assert results == expected
