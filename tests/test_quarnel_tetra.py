"""tetPixelLabel against a plain NumPy rasteriser that evaluates the same single-precision
determinants over every voxel of each tetrahedron's clamped box."""

import numpy as np
import pytest
from scipy.spatial import Delaunay

import quarnel
from helpers import assert_refused, read_only

F = np.float32
SHAPE_MESSAGE = "Did not get 4 nodes or 3 coords per node, exiting."


def det4(rows):
    """4 x 4 determinant of rows (c0, c1, c2) with a column of ones, expanded by the 2 x 2 minors
    of the first two columns, each product and difference a float32 operation of its own."""
    one = F(1)

    def p(a, b):
        return rows[a][0] * rows[b][1] - rows[b][0] * rows[a][1]

    def q(c, d):
        return rows[c][2] * one - rows[d][2] * one

    s = p(0, 1) * q(2, 3)
    s = s - p(0, 2) * q(1, 3)
    s = s + p(0, 3) * q(1, 2)
    s = s + p(1, 2) * q(0, 3)
    s = s - p(1, 3) * q(0, 2)
    return s + p(2, 3) * q(0, 1)


def ref_inside(point, node):
    """Whether each point (three float32 arrays) lies in the tetrahedron of node (4 x 3 float32)."""
    rows = [tuple(np.full(1, v, F) for v in node[k]) for k in range(4)]
    ok = np.ones(point[0].shape, bool)
    with np.errstate(all="ignore"):  # nodes far out may overflow, as the kernel's may
        d0 = det4(rows)[0]
        for i in range(4):
            replaced = list(rows)
            replaced[i] = point
            d = det4(replaced)
            ok &= (d == 0) | ((d0 > 0) & (d > 0)) | ((d0 < 0) & (d < 0))
    return ok


def ref_box(node, shape):
    """Index ranges of the tetrahedron's box clamped to the volume."""
    ranges = []
    for axis, n in enumerate(shape):
        lower, upper = F(n), F(0)
        for v in node[:, axis]:
            if v < lower:
                lower = max(v, F(0))
            if v > upper:
                upper = min(v, F(n - 1))
        idx = np.arange(int(np.floor(lower)), n)
        ranges.append(idx[idx.astype(F) <= np.ceil(upper)])
    return ranges


def ref_masks(shape, conn, coords):
    """For each tetrahedron, the flat indices of the voxels it contains."""
    masks = []
    for row in conn:
        node = coords[row].astype(F)
        grid = np.meshgrid(*ref_box(node, shape), indexing="ij")
        inside = ref_inside(tuple(g.astype(F) for g in grid), node)
        masks.append(np.ravel_multi_index(tuple(g[inside] for g in grid), shape))
    return masks


def ref_tet_pixel_label(labels, conn, coords):
    out = labels.copy()
    for t, flat in enumerate(ref_masks(labels.shape, conn, coords)):
        out.flat[flat] = t
    return out


def run(labels, conn, coords, threads=1):
    out = labels.copy()
    assert quarnel.tetPixelLabel(out, conn, coords, threads) is None
    return out


def background(shape, value=0xDEADBEEF):
    return np.full(shape, value, np.uint32)


def random_mesh(rng, shape, n_nodes, n_tets, lo=-3.0, hi=None):
    """Overlapping tetrahedra of random orientation; a third of the coordinates are whole or
    half numbers, so that many grid points fall exactly on faces, edges and nodes."""
    hi = max(shape) + 3.0 if hi is None else hi
    coords = rng.uniform(lo, hi, (n_nodes, 3))
    snap = rng.random(coords.shape) < 1 / 3
    coords[snap] = np.round(coords[snap] * 2) / 2
    conn = np.array([rng.choice(n_nodes, 4, replace=False) for _ in range(n_tets)], np.uint32)
    return conn, coords.astype(F)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("shape", [(9, 11, 13), (1, 7, 30), (17, 5, 3)])
def test_random_overlapping_meshes_match_reference(seed, shape):
    rng = np.random.default_rng(seed)
    conn, coords = random_mesh(rng, shape, 12, 25)
    labels = background(shape)
    expected = ref_tet_pixel_label(labels, conn, coords)
    np.testing.assert_array_equal(run(labels, conn, coords), expected)
    # Node order within a row flips the orientation but not the decision.
    perm = rng.permuted(np.tile(np.arange(4), (len(conn), 1)), axis=1)
    np.testing.assert_array_equal(run(labels, np.take_along_axis(conn, perm, 1), coords), expected)


def awkward_tetrahedron(rng, kind):
    """Nodes near (280, 280, 0), where products of coordinates are rounded in single precision.
    "quarter": on quarter-voxel nodes; "flat": the fourth node close to the plane of the others;
    "along x": a face nearly parallel to the x axis, so that the determinants barely change
    along a grid row and rounding decides voxels far from the exact face."""
    corner = np.array([280.0, 280.0, 0.0])
    nodes = corner + rng.uniform(0, 1, (4, 3)) * [30, 30, 30]
    if kind == "flat":
        nodes[3] = rng.dirichlet(np.ones(3)) @ nodes[:3] + rng.normal(0, 0.3, 3)
    if kind in ("quarter", "flat"):
        return np.round(nodes * 4) / 4
    a, b = nodes[0], nodes[1]
    c = a + rng.uniform(0.2, 0.8) * (b - a)
    c[2] = a[2] + rng.uniform(10, 30)
    normal = np.array([a[1] - b[1], b[0] - a[0], 0.0])
    nodes[2] = c + normal / np.linalg.norm(normal) * 10 ** rng.uniform(-5, -2)
    return nodes


# Meshes in which rounding accepts voxels more than one voxel beyond the exact faces.
@pytest.mark.parametrize("seed", [16, 29, 60])
def test_rounding_decided_voxels_match_reference(seed):
    """Where single precision decides boundary voxels differently from exact arithmetic, the
    kernel must decide them as its single-precision determinants do: any cheaper pre-test that
    narrows the voxels to test must not lose or gain one of them."""
    rng = np.random.default_rng(seed)
    kinds = ["quarter", "flat", "along x"] * 30
    coords = np.concatenate([awkward_tetrahedron(rng, k) for k in kinds]).astype(F)
    conn = np.arange(len(coords), dtype=np.uint32).reshape(-1, 4)
    labels = background((320, 320, 40))
    np.testing.assert_array_equal(
        run(labels, conn, coords), ref_tet_pixel_label(labels, conn, coords)
    )


def test_corner_tetrahedron_fills_its_closed_simplex():
    coords = np.array([[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 0, 4]], F)
    labels = np.zeros((6, 6, 6), np.uint32)
    z, y, x = np.indices(labels.shape)
    expected = np.where(z + y + x <= 4, 5, 0)
    conn = np.zeros((6, 4), np.uint32)  # tetrahedra 0-4 are a single node: they write 0 at (0,0,0)
    for perm in [(0, 1, 2, 3), (1, 0, 2, 3), (3, 2, 1, 0), (2, 3, 0, 1)]:
        conn[5] = perm
        np.testing.assert_array_equal(run(labels, conn, coords), expected)


def test_later_tetrahedron_wins_with_one_thread():
    coords = np.array([[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 0, 4], [4, 4, 4]], F)
    conn = np.array([[0, 1, 2, 3], [1, 2, 3, 4], [3, 2, 1, 0]], np.uint32)
    out = run(background((6, 6, 6)), conn, coords)
    z, y, x = np.indices(out.shape)
    assert (out[z + y + x <= 4] == 2).all()
    assert (out[(z + y + x > 4) & (z + y + x <= 8) & (out != 0xDEADBEEF)] == 1).all()
    assert out[4, 4, 4] == 1 and out[2, 2, 0] == 2  # node 4 alone; a point on the shared face


@pytest.mark.parametrize(
    "nodes, written",
    [
        # A tiny tetrahedron between grid points.
        ([[2.1, 2.1, 2.1], [2.2, 2.1, 2.1], [2.1, 2.2, 2.1], [2.1, 2.1, 2.2]], []),
        # A point-like one on a grid point, and one between grid points: every determinant is 0.
        ([[2, 3, 1]] * 4, [(2, 3, 1)]),
        ([[2.5, 3.5, 1.5]] * 4, [(z, y, x) for z in (2, 3) for y in (3, 4) for x in (1, 2)]),
        # Flat in the plane z = 2: every grid point of that plane within the box.
        (
            [[2, 0, 0], [2, 3, 0], [2, 0, 3], [2, 1, 1]],
            [(2, y, x) for y in range(4) for x in range(4)],
        ),
        # Wholly beyond the volume on axis 0, and wholly below it on axis 1 (tested at y = 0).
        ([[6, 0, 0], [9, 1, 0], [7, 0, 2], [8, 2, 2]], []),
        ([[0, -5, 0], [4, -1, 0], [0, -3, 4], [0, -9, 0]], []),
        # Nodes far outside the volume: a huge tetrahedron that holds all of it.
        ([[-1e6, -1e6, -1e6], [3e6, -1e6, -1e6], [-1e6, 3e6, -1e6], [-1e6, -1e6, 3e6]], "all"),
        # Products overflow single precision: the voxels are whatever the infinite and NaN
        # determinants decide, checked against the reference only.
        ([[-1e30, -1e30, -1e30], [3e30, 0, 0], [0, 3e30, 0], [0, 0, 3e30]], None),
        ([[np.nan, 0, 0], [3, 0, 0], [0, 3, 0], [0, 0, 3]], []),
    ],
)
def test_degenerate_and_far_tetrahedra(nodes, written):
    coords = np.array(nodes, F)
    conn = np.array([[0, 1, 2, 3]], np.uint32)
    labels = background((6, 6, 6))
    out = run(labels, conn, coords)
    np.testing.assert_array_equal(out, ref_tet_pixel_label(labels, conn, coords))
    if written == "all":
        assert (out == 0).all()
    elif written is not None:
        expected = labels.copy()
        for voxel in written:
            expected[voxel] = 0
        np.testing.assert_array_equal(out, expected)


@pytest.fixture(scope="module")
def delaunay_mesh():
    rng = np.random.default_rng(7)
    shape = (20, 24, 28)
    nodes = rng.uniform(-1, np.array(shape) + 1, (150, 3)).astype(F)
    conn = Delaunay(nodes.astype(np.float64)).simplices.astype(np.uint32)
    return shape, conn, nodes


@pytest.mark.parametrize("threads", [1, 2, 3, 0, 1000])
def test_tessellation_with_threads(delaunay_mesh, threads):
    """Each covered voxel gets one of the tetrahedra that contain it, whatever the thread count;
    with one thread, the highest of them."""
    shape, conn, nodes = delaunay_mesh
    labels = background(shape)
    out = run(labels, conn, nodes, threads)
    masks = ref_masks(shape, conn, nodes)
    covered = np.zeros(out.size, bool)
    valid = np.zeros(out.size, bool)
    for t, flat in enumerate(masks):
        covered[flat] = True
        valid[flat[out.flat[flat] == t]] = True
    assert covered.mean() > 0.8
    np.testing.assert_array_equal(valid, covered)
    assert (out.ravel()[~covered] == 0xDEADBEEF).all()
    if threads == 1:
        np.testing.assert_array_equal(out, ref_tet_pixel_label(labels, conn, nodes))


def test_zero_tetrahedra_and_empty_volumes_are_valid():
    labels = background((3, 4, 5))
    quarnel.tetPixelLabel(labels, np.zeros((0, 4), np.uint32), np.zeros((0, 3), F), 2)
    assert (labels == 0xDEADBEEF).all()
    coords = np.array([[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 0, 4]], F)
    empty = np.zeros((0, 4, 5), np.uint32)
    quarnel.tetPixelLabel(empty, np.array([[0, 1, 2, 3]], np.uint32), coords, 1)


GOOD_CONN = np.array([[0, 1, 2, 3]], np.uint32)
GOOD_COORDS = np.array([[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 0, 4]], F)


def bad_calls():
    """(id, argument overrides, exception, message pattern). Overrides are functions of the
    caller's labels array, so that aliasing cases can be built."""
    c, n = GOOD_CONN, GOOD_COORDS
    shape = SHAPE_MESSAGE.replace(".", r"\.")
    return [
        ("conn 3 columns", {"conn": lambda _: c[:, :3].copy()}, ValueError, shape),
        ("conn 5 columns", {"conn": lambda _: np.hstack([c, c[:, :1]])}, ValueError, shape),
        ("coords 2 columns", {"coords": lambda _: n[:, :2].copy()}, ValueError, shape),
        ("conn 1-D", {"conn": lambda _: c.ravel()}, ValueError, shape),
        ("coords 1-D", {"coords": lambda _: n.ravel()}, ValueError, shape),
        ("conn 3-D", {"conn": lambda _: c[None]}, ValueError, shape),
        (
            "node number N",
            {"conn": lambda _: np.array([[0, 1, 2, 4]], np.uint32)},
            ValueError,
            r"connectivity\[0, 3\] = 4",
        ),
        ("negative threads", {"threads": lambda _: -1}, ValueError, "numThreads"),
        ("float threads", {"threads": lambda _: 1.0}, TypeError, "incompatible"),
        ("labels 2-D", {"labels": lambda a: a[0]}, ValueError, "labels"),
        ("labels int32", {"labels": lambda a: a.view(np.int32)}, TypeError, "uint32"),
        ("labels list", {"labels": lambda a: a.tolist()}, TypeError, "uint32"),
        ("labels strided", {"labels": lambda a: a[:, :, ::2]}, ValueError, "non-contiguous"),
        ("labels read-only", {"labels": read_only}, ValueError, "read-only"),
        (
            "labels over connectivity",
            {"conn": lambda a: a.reshape(-1)[:8].reshape(2, 4)},
            ValueError,
            "share memory",
        ),
    ]


@pytest.mark.parametrize("case", bad_calls(), ids=lambda case: case[0])
def test_bad_arguments_raise_and_write_nothing(case, capfd):
    _, override, exc, pattern = case
    caller = np.zeros((5, 6, 8), np.uint32)  # node numbers 0-3 when read as connectivity
    caller.ravel()[:8] = [0, 1, 2, 3, 0, 1, 2, 3]
    args = {"labels": caller, "conn": GOOD_CONN, "coords": GOOD_COORDS, "threads": 1}
    args.update({k: f(caller) for k, f in override.items()})
    assert_refused(
        quarnel.tetPixelLabel, list(args.values()), exc, pattern, watch=[caller], named=False
    )
    assert capfd.readouterr().out == ""


def test_registration():
    assert quarnel.tetPixelLabel.__doc__.splitlines()[0] == (
        "tetPixelLabel(arg0: numpy.ndarray[numpy.uint32], arg1: numpy.ndarray[numpy.uint32], "
        "arg2: numpy.ndarray[numpy.float32], arg3: int) -> None"
    )
    assert quarnel.tetPixelLabel.__doc__.rstrip().endswith("tetPixelLabel c++ function")
    with pytest.raises(TypeError):
        quarnel.tetPixelLabel(labels=np.zeros((2, 2, 2), np.uint32))
