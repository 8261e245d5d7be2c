"""gk.track, gk.strain and gk.contact_changes against phantoms whose motions are known."""

from __future__ import annotations

import dask
import dask.array as da
import numpy as np
import pytest
from scipy import ndimage
from scipy.spatial.transform import Rotation

from grainkit._contacts import contacts
from grainkit._measure import measure
from grainkit._motion_phantom import motion_phantom, rotation_matrices, rotation_vectors
from grainkit._strain import contact_changes, strain
from grainkit._table import Table
from grainkit._track import global_shift, track

SHIFT = (11.55, -11.55, 11.55)  # a whole-sample shift of 20 voxels


@pytest.fixture(scope="module")
def still():
    return motion_phantom(96, attempts=1500, seed=11)


@pytest.fixture(scope="module")
def shifted():
    return motion_phantom(112, attempts=2000, seed=12, shift=SHIFT)


def errors(ph, t):
    """Displacement and rotation errors of the grains whole in both scans, and their tracking."""
    m0, m1 = measure(ph.labels0), measure(ph.labels1)
    whole = ~m0["on_face"] & np.isin(m0["label"], m1["label"][~m1["on_face"]])
    lab = t["label"][whole]
    true = ph.displacement_at(m0["centroid"][whole], lab)
    disp = np.linalg.norm(t["displacement"][whole] - true, axis=1)
    turn = rotation_matrices(np.deg2rad(t["rotation"][whole]))
    want = rotation_matrices(np.deg2rad(ph.rotation[lab - 1]))
    rot = np.rad2deg(np.linalg.norm(rotation_vectors(turn @ want.transpose(0, 2, 1)), axis=1))
    ok = t["converged"][whole] & (t["label1"][whole] == lab)
    return disp, rot, ok


@pytest.mark.parametrize(
    "phantom, guess",
    [("still", None), ("shifted", None), ("shifted", SHIFT)],
    ids=["no-shift", "shift-20-found", "shift-20-guessed"],
)
def test_track_recovers_known_motions(request, phantom, guess):
    ph = request.getfixturevalue(phantom)
    t = track(ph.grey0, ph.grey1, ph.labels0, labels1=ph.labels1, guess=guess)
    disp, rot, ok = errors(ph, t)
    assert len(disp) >= 15
    assert ok.all()
    # Looser than the guide's figures, which are medians over hundreds of grains.
    assert np.median(disp) < 0.07 and np.percentile(disp, 90) < 0.14
    assert np.median(rot) < 0.7 and np.percentile(rot, 90) < 1.5


def test_phantom_grains_move_as_their_motion_says(still):
    """Each whole grain's centroid in scan 1 is where its rigid motion takes its centroid."""
    ph = still
    m0, m1 = measure(ph.labels0), measure(ph.labels1)
    both = np.intersect1d(m0["label"][~m0["on_face"]], m1["label"][~m1["on_face"]])
    c0 = m0["centroid"][np.searchsorted(m0["label"], both)]
    c1 = m1["centroid"][np.searchsorted(m1["label"], both)]
    np.testing.assert_allclose(c1, c0 + ph.displacement_at(c0, both), atol=0.1)
    v0 = m0["voxels"][np.searchsorted(m0["label"], both)]
    v1 = m1["voxels"][np.searchsorted(m1["label"], both)]
    np.testing.assert_allclose(v1, v0, rtol=0.02)  # rigid: the same volume, to the voxel


def test_rotation_vectors_follow_the_right_hand_rule_in_xyz():
    rng = np.random.default_rng(0)
    w = rng.normal(size=(20, 3)) * 0.7
    # SciPy's vectors and matrices are in (x, y, z); ours list (z, y, x).
    ref = Rotation.from_rotvec(w[:, ::-1]).as_matrix()[:, ::-1, ::-1]
    np.testing.assert_allclose(rotation_matrices(w), ref, atol=1e-12)
    np.testing.assert_allclose(rotation_vectors(ref), w, atol=1e-12)


def test_one_grain_turned_about_z_reads_a_positive_z_rotation():
    """A bar along x turned by 6 degrees about z (x towards y), drawn without the phantom."""
    z, y, x = (
        np.mgrid[:40, :48, :48].astype(float) - np.array([19.5, 23.5, 23.5])[:, None, None, None]
    )

    def bar(angle):
        a = np.deg2rad(angle)
        u, v = x * np.cos(a) + y * np.sin(a), -x * np.sin(a) + y * np.cos(a)
        solid = ((u / 16) ** 2 + (v / 7) ** 2 + (z / 5) ** 2 < 1).astype(float)
        return ndimage.gaussian_filter(solid * 100, 1.0)

    g0, g1 = bar(0.0), bar(6.0)
    labels = (g0 > 50).astype(np.uint32)
    t = track(g0, g1, labels, guess=(0.0, 0.0, 0.0))
    assert t["converged"][0]
    np.testing.assert_allclose(t["rotation"][0], [6.0, 0.0, 0.0], atol=0.3)
    np.testing.assert_allclose(t["displacement"][0], 0.0, atol=0.1)


def test_same_bits_on_any_thread_count_and_on_dask(still, monkeypatch):
    ph = still
    args = (ph.grey0, ph.grey1, ph.labels0)
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    one = track(*args, labels1=ph.labels1)
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    three = track(*args, labels1=ph.labels1)
    lazy = [da.from_array(a, chunks=(40, 33, 50)) for a in (*args, ph.labels1)]
    with dask.config.set(scheduler="threads"):
        on_dask = track(*lazy[:3], labels1=lazy[3])
    for other in (three, on_dask):
        assert other.columns == one.columns
        for name in one:
            np.testing.assert_array_equal(other[name], one[name], strict=True)


def test_failed_grains_are_reported_not_dropped(still):
    ph = still
    labels = ph.labels0.copy()
    labels[0:2, 0, 0] = 9999  # two voxels: too few for a template
    t = track(ph.grey0, ph.grey1, labels)
    assert 9999 in t["label"]
    row = int(np.flatnonzero(t["label"] == 9999)[0])
    assert not t["converged"][row] and np.isnan(t["displacement"][row]).all()
    # A second scan of noise only: no grain is there to be found.
    noise = np.random.default_rng(2).normal(100, 16, ph.grey1.shape).astype(np.float32)
    lost = track(ph.grey0, noise, labels, guess=(0.0, 0.0, 0.0))
    np.testing.assert_array_equal(lost["label"], t["label"])
    assert not lost["converged"].any()
    hidden = track(ph.grey0, ph.grey1, labels, mask=np.zeros(labels.shape, bool))
    assert not hidden["converged"].any() and np.isnan(hidden["displacement"]).all()


def test_spacing_scales_displacements_not_rotations(still):
    ph = still
    vox = track(ph.grey0, ph.grey1, ph.labels0, guess=(0.0, 0.0, 0.0))
    mm = track(ph.grey0, ph.grey1, ph.labels0, guess=(0.0, 0.0, 0.0), spacing=0.5)
    np.testing.assert_array_equal(mm["converged"], vox["converged"])
    ok = vox["converged"]
    np.testing.assert_allclose(mm["displacement"][ok], 0.5 * vox["displacement"][ok], atol=1e-6)
    np.testing.assert_allclose(mm["rotation"][ok], vox["rotation"][ok], atol=1e-5)


def _refusal_cases():
    g = np.zeros((20, 20, 20), np.uint8)
    lab = np.zeros((20, 20, 20), np.uint32)
    lab[5:15, 5:15, 5:15] = 1
    nan = g.astype(np.float32)
    nan[3, 3, 3] = np.nan
    return [
        ("shapes", (g, g[:-1], lab), {}, ValueError, "grey1 must have the shape"),
        ("labels", (g, g, lab[:, :-1]), {}, ValueError, "labels0 must have the shape"),
        ("nan", (nan, g, lab), {}, ValueError, "grey0 holds NaN"),
        ("float labels", (g, g, lab.astype(float)), {}, TypeError, "labels0 must be an integer"),
        ("bool grey", (g > 0, g, lab), {}, TypeError, "grey0 must be a real"),
        ("guess", (g, g, lab), {"guess": np.zeros((1, 2))}, ValueError, "guess must have"),
        ("guess rows", (g, g, lab), {"guess": np.zeros((3, 3))}, ValueError, "one row per"),
        ("mask", (g, g, lab), {"mask": lab}, TypeError, "mask must be a bool"),
    ]


@pytest.mark.parametrize("case", _refusal_cases(), ids=lambda c: c[0])
@pytest.mark.parametrize("route", ["numpy", "dask"])
def test_refusals_are_the_same_on_both_routes(case, route):
    _, vols, kw, error, text = case
    if route == "dask":
        vols = tuple(da.from_array(v, chunks=8) for v in vols)
        kw = {k: da.from_array(v, chunks=8) if k == "mask" else v for k, v in kw.items()}
    with pytest.raises(error, match=text):
        track(*vols, **kw)


def test_mixed_numpy_and_dask_volumes_are_refused():
    g = np.zeros((8, 8, 8), np.uint8)
    with pytest.raises(TypeError, match="every volume as a NumPy array"):
        track(da.from_array(g), g, g.astype(np.uint32))


@pytest.mark.parametrize("shift", [(0, 0, 0), (20, 0, 0), (-7, 13, 3), (2, -19, -25)])
def test_global_shift_finds_a_moved_window(shift):
    """Two windows of one larger volume: what enters one side is new, as in a moved sample."""
    rng = np.random.default_rng(1)
    big = ndimage.gaussian_filter(rng.random((180, 170, 190)), 2.0)
    lo = np.array([30, 30, 30])
    first = big[30:150, 30:130, 30:140]
    a, b, c = lo - shift  # the sample moves by +shift: scan 1 sees it from lo - shift
    second = big[a : a + 120, b : b + 100, c : c + 110]
    np.testing.assert_array_equal(global_shift(first, second), shift)
    lazy = [da.from_array(v, chunks=(47, 61, 53)) for v in (first, second)]
    np.testing.assert_array_equal(global_shift(*lazy), shift)


# -- strain ------------------------------------------------------------------------------------

GRADIENT = np.array([[-0.02, 0.0, 0.01], [0.0, 0.0, 0.0], [0.01, 0.0, 0.0]])


def _affine_tables(grad, n=60, noise=0.0):
    rng = np.random.default_rng(3)
    c = rng.random((n, 3)) * 200
    u = c @ grad.T + noise * rng.normal(size=(n, 3))
    lab = np.arange(1, n + 1)
    grains = Table({"label": lab, "centroid": c, "on_face": np.zeros(n, bool)})
    tracks = Table({"label": lab, "displacement": u, "converged": np.ones(n, bool)})
    return grains, tracks


@pytest.mark.parametrize("large", [False, True])
def test_strain_of_an_affine_field_is_exact(large):
    grad = GRADIENT * 10  # 20 % shortening, where small and large strain differ
    grains, tracks = _affine_tables(grad)
    st = strain(grains, tracks, large=large)
    eps = 0.5 * (grad + grad.T) + (0.5 * grad.T @ grad if large else 0)
    np.testing.assert_allclose(st.gradient, grad, atol=1e-12)
    np.testing.assert_allclose(st.mean, eps, atol=1e-12)
    np.testing.assert_allclose(st.grains["strain"], np.broadcast_to(eps, (60, 3, 3)), atol=1e-10)


def test_strain_leaves_out_unconverged_and_cut_grains():
    grains, tracks = _affine_tables(GRADIENT)
    tracks["displacement"][:5] += 50.0  # wild displacements, which must not count
    conv = tracks["converged"].copy()
    conv[:3] = False
    tracks["converged"] = conv
    cut = np.zeros(60, bool)
    cut[3:5] = True
    grains["on_face"] = cut
    st = strain(grains, tracks)
    np.testing.assert_allclose(st.mean, 0.5 * (GRADIENT + GRADIENT.T), atol=1e-12)
    assert np.isnan(st.grains["strain"][:5]).all() and (st.grains["tetrahedra"][:5] == 0).all()


def test_strain_of_a_strained_phantom():
    ph = motion_phantom(144, attempts=3000, seed=5, max_translation=0.0, gradient=GRADIENT)
    t = track(ph.grey0, ph.grey1, ph.labels0)
    m = measure(ph.labels0)
    st = strain(m, t)
    eps = 0.5 * (GRADIENT + GRADIENT.T)
    assert np.linalg.norm(st.mean - eps) < 0.05 * np.linalg.norm(eps)
    inner = ((m["centroid"] > 25) & (m["centroid"] < 144 - 25)).all(axis=1) & ~m["on_face"]
    err = np.linalg.norm(st.grains["strain"][inner] - eps, axis=(1, 2)) / np.linalg.norm(eps)
    assert inner.sum() >= 10 and (err <= 0.2).mean() >= 0.9


@pytest.mark.parametrize(
    "kw, error, text",
    [
        ({"method": "voronoi"}, ValueError, "method must be"),
        ({"tracks": {"label": np.arange(3)}}, TypeError, "displacement"),
    ],
)
def test_strain_refusals(kw, error, text):
    grains, tracks = _affine_tables(GRADIENT)
    tracks = kw.pop("tracks", tracks)
    with pytest.raises(error, match=text):
        strain(grains, tracks, **kw)


# -- contact changes ----------------------------------------------------------------------------


def _face_pairs(labels):
    """Pairs of labels sharing a voxel face, by NumPy alone."""
    out = set()
    for a in range(3):
        lo = np.moveaxis(labels, a, 0)[:-1].ravel()
        hi = np.moveaxis(labels, a, 0)[1:].ravel()
        hit = (lo != hi) & (lo > 0) & (hi > 0)
        out |= {
            (min(p, q), max(p, q)) for p, q in zip(lo[hit].tolist(), hi[hit].tolist(), strict=True)
        }
    return out


@pytest.mark.parametrize("renumber", [False, True])
def test_contact_changes_match_the_ideal_labels(still, renumber):
    ph = still
    labels1 = ph.labels1
    rng = np.random.default_rng(4)
    perm = np.arange(labels1.max() + 1)
    if renumber:  # scan 1's labels have nothing to do with scan 0's
        perm[1:] = rng.permutation(perm[1:]) + 1000
    labels1 = perm[labels1].astype(np.uint32)
    t = track(ph.grey0, ph.grey1, ph.labels0, labels1=labels1)
    ch = contact_changes(contacts(ph.labels0, connectivity=6), contacts(labels1, connectivity=6), t)
    back = {int(perm[k]): k for k in range(1, len(perm))}
    tracked = set(t["label"][t["converged"] & (t["label1"] > 0)].tolist())
    p0 = {p for p in _face_pairs(ph.labels0) if set(p) <= tracked}
    p1 = {tuple(sorted((back[a], back[b]))) for a, b in _face_pairs(labels1)}
    p1 = {p for p in p1 if set(p) <= tracked}
    assert len(p0) >= 3 and (p0 - p1) and (p1 - p0)
    assert set(map(tuple, ch.kept.tolist())) == p0 & p1
    assert set(map(tuple, ch.lost.tolist())) == p0 - p1
    assert set(map(tuple, ch.gained.tolist())) == p1 - p0
    assert ch.normal_rotation.shape == (len(ch.kept),)
    assert (ch.normal_rotation >= 0).all() and (ch.normal_rotation <= 90).all()


def test_contact_changes_needs_label1(still):
    c = contacts(still.labels0, connectivity=6)
    t = Table({"label": np.array([1]), "converged": np.array([True])})
    with pytest.raises(TypeError, match="label1"):
        contact_changes(c, c, t)


# -- figures ------------------------------------------------------------------------------------


def test_motion_map_colours_each_grain_by_its_own_motion():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    from grainkit._kinematics_plot import motion_histograms, motion_map

    labels = np.zeros((4, 6, 6), np.uint32)
    labels[:, :3, :3], labels[:, 3:, 3:], labels[:, :3, 3:] = 7, 2, 5
    tracks = Table(
        {
            "label": np.array([2, 5, 7], np.uint32),
            "displacement": np.array([[0, 3, 4], [0, 0, 1], [1, 0, 0]], float),
            "rotation": np.zeros((3, 3)),
            "converged": np.array([True, False, True]),
        }
    )
    ax = motion_map(labels, tracks, axis=0, index=1)
    image = ax.images[0].get_array()
    assert image[4, 4] == 5.0 and image[0, 0] == 1.0
    assert image.mask[0, 4] and image.mask[5, 0]  # not converged; pore
    assert len(motion_histograms(tracks)) == 2
    with pytest.raises(ValueError, match="quantity"):
        motion_map(labels, tracks, quantity="strain")


def test_track_command_writes_the_table_of_the_call(still, tmp_path, capsys):
    """The command line reads the three volumes, writes what ``track`` returns and its record,
    and refuses to replace the table without --overwrite."""
    import csv
    import json

    import grainkit as gk
    from grainkit.cli import main

    names = ("grey0", "grey1", "labels0", "labels1")
    for name in names:
        np.save(tmp_path / f"{name}.npy", getattr(still, name))
    paths = [str(tmp_path / f"{n}.npy") for n in names[:3]]
    out = tmp_path / "tracks.csv"
    argv = ["track", *paths, "-o", str(out), "--labels1", str(tmp_path / "labels1.npy"), "-q"]
    assert main(argv) == 0
    with open(out, newline="") as f:
        rows = list(csv.DictReader(f))
    expected = gk.track(still.grey0, still.grey1, still.labels0, labels1=still.labels1)
    assert [int(r["label"]) for r in rows] == expected["label"].tolist()
    np.testing.assert_allclose(
        [float(r["displacement_z"]) for r in rows], expected["displacement"][:, 0], rtol=1e-12
    )
    rec = json.loads((tmp_path / "tracks.csv.json").read_text())
    assert rec["command"] == "track" and rec["results"]["grains"] == len(rows)
    before = out.read_bytes()
    assert main(argv) == 1
    assert "pass --overwrite" in capsys.readouterr().err
    assert out.read_bytes() == before
