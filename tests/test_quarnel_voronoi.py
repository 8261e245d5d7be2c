"""setVoronoi against a plain NumPy version of the shell search, on seeded random volumes."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import ndimage

import quarnel
from grainkit import shell_table
from helpers import assert_refused, read_only

SENTINEL = 0xDEADBEEF


def ref_set_voronoi(labels, dist, out, offsets, shell):
    """The shell search, vectorised over the voxels of the interior and looped over offsets."""
    res = out.copy()
    reach = np.float32(len(shell)) - np.float32(1)
    m = int(reach)
    n = labels.shape
    inner = tuple(slice(m, k - m) for k in n)
    if any(k - 2 * m <= 0 for k in n):
        return res
    g = dist[inner]
    region = res[inner]  # a view: writes land in res
    copy = g == 0
    region[copy] = labels[inner][copy]
    search = (g > 0) & (g < reach)
    lo = np.floor(np.where(search, g, 0)).astype(np.int64)
    first, last = shell[lo], shell[lo + 1]
    pending = search.copy()
    for k, (dz, dy, dx) in enumerate(offsets):
        shifted = labels[m + dz : n[0] - m + dz, m + dy : n[1] - m + dy, m + dx : n[2] - m + dx]
        hit = pending & (first <= k) & (k <= last) & (shifted != 0)
        region[hit] = shifted[hit]
        pending &= ~hit
    return res


def grow(labels, dist, offsets, shell, out=None):
    out = np.full(labels.shape, SENTINEL, np.uint32) if out is None else out
    assert quarnel.setVoronoi(labels, dist, out, offsets, shell) is None
    return out


def seeded_volume(seed, shape, n_seeds=12, fill=0.0):
    """Sparse labelled seeds, some grown into small blobs; the rest background."""
    rng = np.random.default_rng(seed)
    labels = np.zeros(shape, np.uint32)
    idx = tuple(rng.integers(0, k, n_seeds) for k in shape)
    labels[idx] = rng.integers(1, 2**32, n_seeds, dtype=np.uint32)
    labels = ndimage.grey_dilation(labels, size=(2, 2, 2)) if fill else labels
    return labels


def edt(labels):
    return ndimage.distance_transform_edt(labels == 0).astype(np.float32)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize(
    "shape, reach, blobs",
    [
        ((20, 22, 24), 4, False),
        ((18, 30, 16), 6, True),
        ((9, 40, 41), 3, True),
        ((3, 5, 7), 1, False),
    ],
)
def test_grows_as_reference_from_distance_transform(seed, shape, reach, blobs):
    labels = seeded_volume(seed, shape, fill=blobs)
    dist = edt(labels)
    offsets, shell = shell_table(reach)
    out = grow(labels, dist, offsets, shell)
    start = np.full(shape, SENTINEL, np.uint32)
    np.testing.assert_array_equal(out, ref_set_voronoi(labels, dist, start, offsets, shell))
    # Inside the margin every voxel near enough to a label gets one.
    m = reach
    inner = out[m:-m, m:-m, m:-m]
    assert (inner[(dist[m:-m, m:-m, m:-m] < reach)] != SENTINEL).all()


@pytest.mark.parametrize("seed", range(4))
def test_arbitrary_distances_and_table_order(seed):
    """Any distance map (whole numbers, halves, -0.0, negatives, NaN, values of D and beyond) and
    any row order of offsets: the first row in table order that hits a label wins."""
    rng = np.random.default_rng(seed)
    reach = 4
    labels = np.where(rng.random((16, 17, 18)) < 0.15, rng.integers(1, 9, (16, 17, 18)), 0)
    labels = labels.astype(np.uint32)
    pool = np.array([0, -0.0, 0.5, 1, 1.5, 2, 2.5, 3, 3.999, 4, 7, -1, np.nan, np.inf], np.float32)
    dist = rng.choice(pool, labels.shape)
    dist = np.where(rng.random(labels.shape) < 0.5, rng.uniform(0, reach, labels.shape), dist)
    dist = dist.astype(np.float32)
    offsets, shell = shell_table(reach)
    perm = rng.permutation(len(offsets))
    offsets = offsets[perm]
    shell = np.sort(rng.integers(0, len(offsets), reach + 1)).astype(np.int32)
    shell[rng.random(reach + 1) < 0.3] = rng.integers(0, len(offsets))  # first > last at times
    start = rng.integers(0, 2**32, labels.shape, dtype=np.uint32)
    out = grow(labels, dist, offsets, shell, start.copy())
    np.testing.assert_array_equal(out, ref_set_voronoi(labels, dist, start, offsets, shell))


def test_whole_and_fractional_distances_search_the_same_two_shells():
    """Distances 2.0 and 2.5 both search rows shellIndex[2] .. shellIndex[3], both included; rows
    landing on label 0 are passed over and the earlier of two hits wins."""
    labels = np.zeros((9, 9, 9), np.uint32)
    offsets = np.array(
        [[0, 0, 1], [0, 2, 0], [0, 0, -2], [2, 1, 0], [0, 3, 0], [0, -3, 0]], np.int32
    )
    shell = np.array([0, 0, 1, 4], np.int32)  # D = 3; shells 2 and 3 are rows 1 to 4
    labels[4, 4, 5] = 9  # row 0 from (4, 4, 4): not searched
    labels[4, 7, 4] = 8  # row 4 from (4, 4, 4)
    labels[4, 7, 3] = 5  # row 4 from (4, 4, 3)
    dist = np.full(labels.shape, 9.0, np.float32)
    dist[4, 4, 4], dist[4, 4, 3] = 2.0, 2.5
    out = grow(labels, dist, offsets, shell)
    assert (out[4, 4, 4], out[4, 4, 3]) == (8, 5)
    assert (np.delete(out.ravel(), [4 * 81 + 4 * 9 + 4, 4 * 81 + 4 * 9 + 3]) == SENTINEL).all()
    labels[4, 4, 2] = 7  # row 2 from (4, 4, 4)
    out = grow(labels, dist, offsets, shell)
    assert (out[4, 4, 4], out[4, 4, 3]) == (7, 5)


def test_reach_zero_copies_labelled_voxels_only():
    labels = np.array([[[0, 3], [5, 0]]], np.uint32)
    dist = np.array([[[0.0, -0.0], [1.5, 0.0]]], np.float32)
    out = grow(labels, dist, np.zeros((1, 3), np.int32), np.zeros(1, np.int32))
    np.testing.assert_array_equal(out, [[[0, 3], [SENTINEL, 0]]])


@pytest.mark.parametrize("shape", [(4, 9, 9), (9, 5, 9), (9, 9, 6), (4, 4, 4)])
def test_extents_between_reach_and_twice_reach_write_nothing(shape):
    labels = seeded_volume(0, shape)
    offsets, shell = shell_table(3)
    dist = np.zeros(shape, np.float32)  # every voxel would be copied if it were visited
    assert (grow(labels, dist, offsets, shell) == SENTINEL).all()


THREADS_SCRIPT = textwrap.dedent(
    """
    import sys, numpy as np, quarnel
    labels, dist, offsets, shell = (np.load(p) for p in sys.argv[2:6])
    out = np.zeros(labels.shape, np.uint32)
    quarnel.setVoronoi(labels, dist, out, offsets, shell)
    np.save(sys.argv[1], out)
    """
)


def test_result_does_not_depend_on_thread_count(tmp_path):
    labels = seeded_volume(5, (23, 37, 29), n_seeds=40, fill=True)
    dist = edt(labels)
    offsets, shell = shell_table(5)
    inputs = []
    for name, a in [("labels", labels), ("dist", dist), ("offsets", offsets), ("shell", shell)]:
        inputs.append(str(tmp_path / f"{name}.npy"))
        np.save(inputs[-1], a)
    results = []
    for threads in (1, 2, 3):
        path = str(tmp_path / f"out{threads}.npy")
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, "-c", THREADS_SCRIPT, path, *inputs], env=env, check=True)
        results.append(np.load(path))
    expected = ref_set_voronoi(labels, dist, np.zeros_like(labels), offsets, shell)
    for out in results:
        np.testing.assert_array_equal(out, expected)


def bad_calls():
    """(id, overrides of the good call as functions of the caller's arrays, exception, pattern)."""
    return [
        ("empty shellIndex", {"shell": lambda a: a["shell"][:0]}, ValueError, "shellIndex"),
        ("65537 shells", {"shell": lambda a: np.zeros(65537, np.int32)}, ValueError, "65536"),
        ("extent equals D", {"shell": lambda a: np.zeros(7, np.int32)}, ValueError, "exceed D"),
        (
            "offset beyond D",
            {"offsets": lambda a: np.vstack([a["offsets"], [[0, -4, 0]]])},
            ValueError,
            "beyond D",
        ),
        (
            "shell entry = K",
            {"shell": lambda a: a["shell"] + len(a["offsets"]) - 1},
            ValueError,
            "not a row",
        ),
        ("negative shell entry", {"shell": lambda a: a["shell"] - 1}, ValueError, "not a row"),
        (
            "offsets 2 columns",
            {"offsets": lambda a: a["offsets"][:, :2].copy()},
            ValueError,
            "offsets",
        ),
        ("distance shape", {"dist": lambda a: a["dist"][:, :, :-1]}, ValueError, "distanceMap"),
        ("output shape", {"out": lambda a: a["out"][:, :-1]}, ValueError, "voronoiLabels"),
        ("output is labels", {"out": lambda a: a["labels"]}, ValueError, "share memory"),
        (
            "output overlaps labels",
            {
                "labels": lambda a: a["big"][1:],
                "dist": lambda a: np.zeros((11, 7, 8), np.float32),
                "out": lambda a: a["big"][:-1],
            },
            ValueError,
            "share memory",
        ),
        ("output int32", {"out": lambda a: a["out"].view(np.int32)}, TypeError, "uint32"),
        ("output list", {"out": lambda a: a["out"].tolist()}, TypeError, "uint32"),
        ("output strided", {"out": lambda a: a["big"][::2]}, ValueError, "non-contiguous"),
        ("output read-only", {"out": lambda a: read_only(a["out"])}, ValueError, "read-only"),
        ("labels 2-D", {"labels": lambda a: a["labels"][0]}, ValueError, "labels"),
    ]


@pytest.mark.parametrize("case", bad_calls(), ids=lambda case: case[0])
def test_bad_arguments_raise_and_write_nothing(case):
    _, override, exc, pattern = case
    shape = (6, 7, 8)
    offsets, shell = shell_table(2)
    arrays = {
        "labels": seeded_volume(1, shape, n_seeds=5),
        "dist": np.zeros(shape, np.float32),  # would copy every visited voxel
        "out": np.full(shape, SENTINEL, np.uint32),
        "offsets": offsets,
        "shell": shell,
        "big": np.full((12, 7, 8), SENTINEL, np.uint32),
    }
    args = {k: arrays[k] for k in ("labels", "dist", "out", "offsets", "shell")}
    args.update({k: f(arrays) for k, f in override.items()})
    assert_refused(quarnel.setVoronoi, list(args.values()), exc, pattern, watch=arrays.values())


def test_registration():
    assert quarnel.setVoronoi.__doc__.splitlines()[0] == (
        "setVoronoi(arg0: numpy.ndarray[numpy.uint32], arg1: numpy.ndarray[numpy.float32], "
        "arg2: numpy.ndarray[numpy.uint32], arg3: numpy.ndarray[numpy.int32], "
        "arg4: numpy.ndarray[numpy.int32]) -> None"
    )
    assert quarnel.setVoronoi.__doc__.rstrip().endswith("setVoronoi c++ function")
