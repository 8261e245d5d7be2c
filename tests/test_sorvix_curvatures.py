"""computeCurvatures: signed mean curvature, Gaussian curvature and mixed area per vertex.

The kernel must agree bit for bit with `reference_curvatures`, a literal per-vertex walk over all
triangles written in plain Python floats (math.acos and math.tan are the C library's, as in the
kernel); the other tests pin down what those numbers mean.
"""

from __future__ import annotations

import copy
import math

import numpy as np
import pytest

import sorvix
from grainkit.synthetic import icosphere

INF, NAN = math.inf, math.nan


# ------------------------------------------------------------------------------ reference


def div(a, b):
    """a / b in IEEE arithmetic: infinite or NaN for a zero divisor instead of an exception."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


def acos(x):
    return math.acos(x) if -1.0 <= x <= 1.0 else NAN


def norm(a):
    return math.sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2])


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def sub(a, b):
    return [a[k] - b[k] for k in range(3)]


def triangle_quantities(p0, p1, p2):
    n = cross(sub(p0, p1), sub(p0, p2))
    u = [div(c, norm(n)) for c in n]
    e01, e12, e20 = sub(p1, p0), sub(p2, p1), sub(p0, p2)
    l01, l12, l20 = norm(e01), norm(e12), norm(e20)
    c0 = c1 = 0.0
    for k in range(3):
        c0 += div(e01[k], l01) * div(-e20[k], l20)
    for k in range(3):
        c1 += div(-e01[k], l01) * div(e12[k], l12)
    a0, a1 = acos(c0), acos(c1)
    alpha = [a0, a1, (math.pi - a0) - a1]
    area = 0.5 * norm(cross(e01, e12))
    perimeter = (l01 + l12) + l20
    q = [div((l01 * p2[k] + l12 * p0[k]) + l20 * p1[k], perimeter) for k in range(3)]
    return u, (e01, e12, e20), (l01, l12, l20), alpha, area, q


def reference_curvatures(triangles, vertices):
    """Rows (H, K, A) by the definition: every vertex scans every triangle, in index order."""
    P = [[float(c) for c in v[:3]] for v in vertices]
    T = [[int(c) for c in t[:3]] for t in triangles]
    per = [triangle_quantities(P[a], P[b], P[c]) for a, b, c in T]
    rows = []
    for v in range(len(P)):
        S, A, H, N = 0.0, 0.0, [0.0] * 3, [0.0] * 3
        for i, t in enumerate(T):
            if v not in t:
                continue
            j = t.index(v)
            u, (e01, e12, e20), (l01, l12, l20), al, area, q = per[i]
            tn = [math.tan(a) for a in al]
            S += al[j]
            first, fw, second, sw = [
                (e01, tn[2], e20, tn[1]),
                (e12, tn[0], e01, tn[2]),
                (e20, tn[1], e12, tn[0]),
            ][j]
            for k in range(3):
                H[k] = (div(first[k], fw) - div(second[k], sw)) + H[k]
            if al[j] >= math.pi / 2:
                A = 0.5 * area + A
            elif any(a >= math.pi / 2 for a in al):
                A = 0.25 * area + A
            else:
                s = [
                    (l20 * l20, tn[1], l01 * l01, tn[2]),
                    (l12 * l12, tn[0], l01 * l01, tn[2]),
                    (l12 * l12, tn[0], l20 * l20, tn[1]),
                ][j]
                A = 0.125 * ((0.0 + div(s[0], s[1])) + div(s[2], s[3])) + A
            w = div(1.0, norm(sub(q, P[v])))
            for k in range(3):
                N[k] = u[k] * w + N[k]
        K = div(2 * math.pi - S, A)
        n = norm(N)
        N = [div(c, n) for c in N]
        Hv = [div(H[k] * 0.25, A) for k in range(3)]
        m = norm(Hv)
        d = (Hv[0] * N[0] + Hv[1] * N[1]) + Hv[2] * N[2]
        rows.append([-m if 0.0 > d else m, K, A])
    return rows


def assert_same_bits(got, want):
    """Equal values with equal signs of zero; NaN where, and only where, NaN is expected."""
    got, want = np.array(got, float).reshape(-1, 3), np.array(want, float).reshape(-1, 3)
    assert got.shape == want.shape
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan], want[~nan])
    np.testing.assert_array_equal(np.signbit(got[~nan]), np.signbit(want[~nan]))


# ---------------------------------------------------------------------------------- meshes


def flat_fan(centre_corner):
    """A regular hexagon fan around the origin, the centre at the given corner of every row."""
    rim = [[math.cos(k * math.pi / 3), math.sin(k * math.pi / 3), 0.0] for k in range(6)]
    vertices = [[0.0, 0.0, 0.0], *rim]
    rows = [[0, 1 + k, 1 + (k + 1) % 6] for k in range(6)]
    rows = [r[-centre_corner:] + r[:-centre_corner] for r in rows]  # same orientation
    return rows, vertices


def noisy_mesh(seed):
    """A jittered, partly reversed icosphere plus a random triangle soup: acute, right and
    obtuse angles, both normal orientations, shared and unused vertices."""
    rng = np.random.default_rng(seed)
    v, f = icosphere(1, radius=3.0)
    v = v + rng.normal(scale=0.4, size=v.shape)
    flip = rng.random(len(f)) < 0.2
    f[flip] = f[flip][:, ::-1]
    extra = rng.uniform(-4, 4, (12, 3))
    soup = rng.integers(0, len(v) + len(extra), (15, 3))
    soup = soup[
        (soup[:, 0] != soup[:, 1]) & (soup[:, 1] != soup[:, 2]) & (soup[:, 0] != soup[:, 2])
    ]
    return np.concatenate([f, soup]).tolist(), np.concatenate([v, extra]).tolist()


# ------------------------------------------------------------------------- agreement


@pytest.mark.parametrize("seed", range(4))
def test_matches_reference_bit_for_bit_on_random_meshes(seed):
    triangles, vertices = noisy_mesh(seed)
    assert_same_bits(
        sorvix.computeCurvatures(triangles, vertices), reference_curvatures(triangles, vertices)
    )


SOME_POINTS = np.random.default_rng(3).uniform(-1, 1, (5, 3)).tolist()
DEGENERATE = {
    "repeated corner": ([[0, 0, 1], [1, 2, 3], [2, 3, 4]], SOME_POINTS),
    "repeated corner last": ([[1, 2, 3], [0, 1, 0], [0, 2, 3]], SOME_POINTS),
    "repeated last two": ([[1, 2, 3], [4, 0, 0], [0, 3, 4]], SOME_POINTS),
    "coincident corners": ([[0, 1, 2], [2, 3, 0]], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 1, 0]]),
    "collinear corners": ([[0, 1, 2], [0, 1, 3]], [[0, 0, 0], [1, 0, 0], [3, 0, 0], [0, 1, 1]]),
    "right angles": (
        [[0, 1, 2], [0, 2, 3], [0, 3, 1]],
        [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]],
    ),
}


@pytest.mark.parametrize("name", list(DEGENERATE))
def test_matches_reference_on_degenerate_triangles(name):
    triangles, vertices = DEGENERATE[name]
    got = sorvix.computeCurvatures(triangles, vertices)
    assert_same_bits(got, reference_curvatures(triangles, vertices))
    if name == "collinear corners":
        assert np.isnan(got).any() and np.isinf(got).any()


# ------------------------------------------------------------------------ what rows mean


@pytest.fixture(scope="module")
def sphere():
    v, f = icosphere(2, radius=2.0)
    assert (len(v), len(f)) == (162, 320)
    outward = np.einsum(
        "ij,ij->i", np.cross(v[f[:, 1]] - v[f[:, 0]], v[f[:, 2]] - v[f[:, 0]]), v[f].sum(1)
    )
    assert (outward > 0).all()
    return f.tolist(), v.tolist()


def test_sphere_mean_curvature_is_minus_one_over_radius_and_flips_with_orientation(sphere):
    triangles, vertices = sphere
    out = np.array(sorvix.computeCurvatures(triangles, vertices))
    back = np.array(sorvix.computeCurvatures([t[::-1] for t in triangles], vertices))
    np.testing.assert_allclose(out[:, 0], -0.5, atol=1e-4, rtol=0)
    np.testing.assert_allclose(back[:, 0], 0.5, atol=1e-4, rtol=0)
    np.testing.assert_allclose(back[:, 1:], out[:, 1:], atol=1e-6, rtol=0)
    # Gauss-Bonnet: the angle deficits of a closed surface of genus 0 add up to 4 pi (with 2 pi
    # taken at full precision), and the mixed areas share out the triangles' areas.
    assert abs((out[:, 1] * out[:, 2]).sum() - 4 * math.pi) < 1e-10
    v, f = np.array(vertices), np.array(triangles)
    area = 0.5 * np.linalg.norm(np.cross(v[f[:, 1]] - v[f[:, 0]], v[f[:, 2]] - v[f[:, 0]]), axis=1)
    assert out[:, 2].sum() == pytest.approx(area.sum(), rel=1e-12)
    np.testing.assert_allclose(out[:, 1], 0.25, rtol=0.05)
    assert_same_bits(out, reference_curvatures(triangles, vertices))


def test_right_triangle_uses_full_precision_constants():
    rows = sorvix.computeCurvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    assert [r[2] for r in rows] == [0.25, 0.125, 0.125]  # the right angle counts as obtuse
    assert rows[0][0] == math.sqrt(2.0)  # (1, 1, 0) is perpendicular to the normal: positive
    assert rows[0][1] == (2 * math.pi - math.pi / 2) / 0.25
    assert abs(rows[0][1] - 18.848815) > 1e-4  # not the value of 6.283 for 2 pi


@pytest.mark.parametrize("centre_corner", [0, 1, 2])
def test_flat_fan_centre_has_zero_gaussian_curvature(centre_corner):
    triangles, vertices = flat_fan(centre_corner)
    H, K, A = sorvix.computeCurvatures(triangles, vertices)[0]
    assert A == pytest.approx(math.sqrt(3) / 2, rel=1e-12)
    assert abs(K) < 1e-13  # 6.283 for 2 pi would give -2.14e-4, 3.1415926 for pi ~ -4e-7
    assert abs(H) < 1e-15


def test_an_angle_just_below_a_right_angle_is_not_obtuse():
    # The angle at vertex 0 is pi/2 - 1e-5: below pi/2 but above the old cut-off 1.57075, so
    # vertex 1 gets its Voronoi share, not a quarter of the area.
    a = math.pi / 2 - 1e-5
    vertices = [[0, 0, 0], [1, 0, 0], [math.cos(a), math.sin(a), 0]]
    (_, _, A0), (_, _, A1), _ = sorvix.computeCurvatures([[0, 1, 2]], vertices)
    _, _, (l01, l12, _), al, area, _ = triangle_quantities(*vertices)
    assert max(al) < math.pi / 2
    assert A1 == 0.125 * (l12 * l12 / math.tan(al[0]) + l01 * l01 / math.tan(al[2]))
    assert A1 != 0.25 * area and A0 != 0.5 * area


def test_rows_of_vertices_without_triangles():
    assert sorvix.computeCurvatures([], []) == []
    rows = sorvix.computeCurvatures([], [[0, 0, 0], [1, 2, 3]])
    assert_same_bits(rows, [[NAN, INF, 0.0]] * 2)
    triangles, vertices = flat_fan(0)
    with_spare = sorvix.computeCurvatures(triangles, [*vertices, [5.0, 5.0, 5.0]])
    assert_same_bits(with_spare[-1], [NAN, INF, 0.0])
    assert_same_bits(with_spare[:-1], sorvix.computeCurvatures(triangles, vertices))


def test_triangle_naming_a_vertex_twice_gives_nan_rows():
    vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    rows = sorvix.computeCurvatures([[0, 0, 1]], vertices)
    assert np.isnan(rows[0]).all() and np.isnan(rows[1]).all()
    assert_same_bits(rows[2], [NAN, INF, 0.0])


def test_entries_past_the_third_are_ignored():
    triangles, vertices = flat_fan(1)
    plain = sorvix.computeCurvatures(triangles, vertices)
    longer = sorvix.computeCurvatures(
        [[*t, 99, 0] for t in triangles], [[*v, -7.5] for v in vertices]
    )
    assert_same_bits(longer, plain)
    as_arrays = sorvix.computeCurvatures(np.array(triangles), np.array(vertices))
    assert_same_bits(as_arrays, plain)


# ------------------------------------------------------------------- refused before work

BAD_TABLES = [
    # (id, triangles, vertices, words in the message)
    ("short triangle row", [[0, 1, 2], [0, 1]], None, ["triangles", "three", "row 1"]),
    ("empty triangle row", [[]], None, ["triangles", "got 0"]),
    ("short vertex row", [[0, 1, 2]], [[0, 0, 0], [1, 0], [0, 1, 0]], ["vertices", "row 1"]),
    ("corner index nV", [[0, 1, 2], [1, 2, 3]], None, ["below 3", "got 3 in row 1"]),
    ("huge corner index", [[0, 1, 4294967295]], None, ["4294967295"]),
    ("no vertices", [[0, 1, 2]], [], ["below 0"]),
    ("short array rows", np.zeros((2, 2), np.int32), None, ["triangles", "got 2"]),
]


@pytest.mark.parametrize(
    "triangles, vertices, words", [c[1:] for c in BAD_TABLES], ids=[c[0] for c in BAD_TABLES]
)
def test_rows_it_cannot_read_raise_value_error_and_change_nothing(triangles, vertices, words):
    if vertices is None:
        vertices = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
    before = copy.deepcopy((triangles, vertices))
    with pytest.raises(ValueError, match="^computeCurvatures: ") as info:
        sorvix.computeCurvatures(triangles, vertices)
    for word in words:
        assert word in str(info.value)
    np.testing.assert_equal((triangles, vertices), before)
