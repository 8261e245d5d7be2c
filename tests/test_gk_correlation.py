"""grainkit.correlation: rows chosen by distance, the FFT route against the kernel's direct sums.

The kernel rounds every product to float32 before summing it in double, while the FFT route
sums exact double products. On fields whose values have at most 12 significant bits (multiples
of 1/4096, bool, small integers) every float32 product is exact, so the two routes must agree
to the FFT's rounding; on general float values they agree to the float32 rounding of a mean.
"""

from __future__ import annotations

import numpy as np
import pytest

import sorvix
from grainkit import correlation, correlation_rows
from grainkit._correlation import pair_sums_direct, pair_sums_fft, predicted_seconds, window
from grainkit.synthetic import make_sand_packing


def coarse_field(shape, seed):
    """Smooth-ish values k / 4096: products of two of them are exact in float32."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 4096, shape) // 2
    return ((a + np.roll(a, 1, axis=-1)) / 4096).astype(np.float32)


@pytest.mark.parametrize("max_distance, rows", [(0, 1), (1, 2), (2, 5), (8, 55), (40, 1336)])
def test_row_counts(max_distance, rows):
    assert len(correlation_rows(max_distance)) == rows


@pytest.mark.parametrize(
    "shape, max_distance",
    [((24, 25, 26), 8), ((1, 30, 40), 6.5), ((1, 1, 50), 7), ((3, 40, 40), 5), ((20, 20, 20), 0)],
    ids=str,
)
def test_rows_are_the_kernel_distances(shape, max_distance):
    d = correlation_rows(max_distance, shape=shape)
    assert d[0] == 0 and np.all(np.diff(d) > 0) and d[-1] <= max_distance
    out = np.zeros((len(d), 2))
    sorvix.computeCorrelationFunction(np.ones(shape, np.float32), out, 1, 0)
    np.testing.assert_array_equal(out[:, 0], d)
    assert window(shape, len(d)).distances[len(d)] > max_distance  # the next one is beyond


@pytest.mark.parametrize("step", [1, 2, 3])
@pytest.mark.parametrize(
    "shape, max_distance",
    [((40, 37, 43), 6), ((1, 70, 64), 9.5), ((23, 31, 29), 3.2), ((30, 12, 33), 5)],
    ids=str,
)
def test_fft_equals_direct(shape, max_distance, step):
    field = coarse_field(shape, seed=sum(shape) + step)
    scale = float(np.mean(field.astype(np.float64) ** 2))
    d1, direct = correlation(field, max_distance, grid_step=step, method="direct")
    d2, fft = correlation(field, max_distance, grid_step=step, method="fft")
    np.testing.assert_array_equal(d1, d2)
    if shape == (30, 12, 33):  # 12 <= 2 * (5 + 1): no centre, every row is NaN
        assert np.isnan(direct).all() and np.isnan(fft).all()
        return
    np.testing.assert_allclose(fft, direct, rtol=0, atol=1e-9 * scale)
    # the sums and counts before the division, which chunked work adds up block by block
    n_rows = len(d1)
    sums_f, counts_f = pair_sums_fft(field, n_rows, step)
    sums_d, counts_d = pair_sums_direct(field, n_rows, step)
    np.testing.assert_array_equal(counts_d, counts_f)
    np.testing.assert_allclose(sums_d, sums_f, rtol=1e-9)
    np.testing.assert_allclose(sums_d / counts_d, direct, rtol=1e-15)
    # row 0 is the mean square over the kernel's centres, h = floor(max_distance) + 1
    h = [min(s - 1, int(max_distance) + 1) for s in shape]
    centres = field[tuple(slice(k, s - k, step) for k, s in zip(h, shape, strict=True))]
    assert fft[0] == pytest.approx(np.mean(centres.astype(np.float64) ** 2), rel=1e-12)


def test_fft_equals_direct_on_general_values_and_on_s2_of_a_packing():
    field = np.random.default_rng(7).standard_normal((36, 40, 44)).astype(np.float32) + 0.5
    scale = float(np.mean(field.astype(np.float64) ** 2))
    _, direct = correlation(field, 7, grid_step=2, method="direct")
    _, fft = correlation(field, 7, grid_step=2, method="fft")
    np.testing.assert_allclose(fft, direct, rtol=0, atol=1e-7 * scale)  # float32 products
    solid = make_sand_packing(48, mean_radius=5, seed=2) > 0
    d, direct = correlation(solid, 10, grid_step=1, method="direct")
    _, fft = correlation(solid, 10, grid_step=1, method="fft")
    np.testing.assert_allclose(fft, direct, rtol=0, atol=1e-12)
    # a two-point probability: the volume fraction at 0, falling towards its square
    assert (
        0.55 < direct[0] < 0.7 and direct[-1] < direct[0] and np.all(direct > direct[0] ** 2 * 0.8)
    )


@pytest.mark.parametrize(
    "values",
    [
        lambda f: f > 0.5,
        lambda f: (f * 200).astype(np.uint8),
        lambda f: (f * 3000 - 1000).astype(np.int16),
        lambda f: (f * 2**24).astype(np.int64),  # up to 2**24: exact in float32
        lambda f: f.astype(np.float64),
        lambda f: f[:, ::-1, :],  # a strided view
    ],
    ids=["bool", "uint8", "int16", "int64", "float64", "strided"],
)
def test_fields_convert_without_changing_a_value(values):
    f = values(coarse_field((20, 21, 22), seed=1))
    want = correlation(np.array(f, np.float32), 4, method="direct")[1]
    np.testing.assert_array_equal(correlation(f, 4, method="direct")[1], want)


@pytest.mark.parametrize(
    "field, kwargs, error, match",
    [
        (np.full((9, 9, 9), 0.1), {}, ValueError, "float32 cannot represent"),
        (np.full((9, 9, 9), 2**24 + 1, np.int64), {}, ValueError, "16777217"),
        (np.ones((9, 9, 9), np.complex64), {}, TypeError, "complex64"),
        (np.ones((9, 9), np.float32), {}, ValueError, "three axes"),
        (np.ones((1, 1, 4), np.float32), {"max_distance": 5}, ValueError, "too few distinct"),
        (np.ones((9, 9, 9), np.float32), {"max_distance": -1}, ValueError, "max_distance"),
        (np.ones((9, 9, 9), np.float32), {"grid_step": 0}, ValueError, "grid_step"),
        (np.ones((9, 9, 9), np.float32), {"grid_step": 1.0}, TypeError, "grid_step"),
        (np.ones((9, 9, 9), np.float32), {"method": "fast"}, ValueError, "method"),
        (np.full((9, 9, 9), np.nan, np.float32), {"method": "fft"}, ValueError, "finite"),
    ],
    ids=[
        "float64",
        "int64",
        "complex",
        "2-D",
        "too-small",
        "distance",
        "step",
        "step-type",
        "method",
        "fft-nan",
    ],
)
def test_refusals(field, kwargs, error, match):
    kwargs = {"max_distance": 2, **kwargs}
    with pytest.raises(error, match=match):
        correlation(field, kwargs.pop("max_distance"), **kwargs)


@pytest.mark.parametrize("bad", [np.nan, np.inf], ids=["nan", "inf"])
def test_auto_on_non_finite_values_follows_the_direct_sum(bad):
    """A NaN in a corner that no pair reaches (outside the sample, say) leaves the direct sums
    finite; a transform would spread it over every row."""
    f = coarse_field((30, 30, 30), seed=2)
    f[0, 0, 0] = bad
    direct = correlation(f, 4, method="direct")[1]
    assert np.isfinite(direct).all()
    # Two threads: with many, the direct sum is the cheaper route even on finite values.
    cost = predicted_seconds(f.shape, len(direct), 1, 2)
    assert cost["fft"] < cost["direct"]  # "auto" would take the transform on finite values
    np.testing.assert_array_equal(correlation(f, 4, threads=2)[1], direct)


def test_cost_model_prefers_fft_at_step_1_and_direct_at_step_4():
    fast = {
        s: min((t, m) for m, t in predicted_seconds((256,) * 3, 55, s).items())[1] for s in (1, 4)
    }
    assert fast == {1: "fft", 4: "direct"}


# -- voxels of other shapes ---------------------------------------------------------------------


def physical_reference(field, max_distance, spacing):
    """Brute force: mean product per distinct physical lag length, centres one voxel beyond
    the longest lag component from each face."""
    f = np.asarray(field, np.float64)
    k = [min(n - 1, int(max_distance // s)) for n, s in zip(f.shape, spacing, strict=True)]
    h = [min(n - 1, a + 1) for n, a in zip(f.shape, k, strict=True)]
    core = tuple(slice(a, n - a) for a, n in zip(h, f.shape, strict=True))
    sums: dict[float, list[float]] = {}
    for lag in np.ndindex(*(2 * a + 1 for a in k)):
        lag = np.array(lag) - k
        d = float(np.sqrt(((lag * spacing) ** 2).sum()))
        if d > max_distance:
            continue
        moved = tuple(slice(a + o, n - a + o) for a, o, n in zip(h, lag, f.shape, strict=True))
        key = round(d, 9)
        total, count = sums.get(key, [0.0, 0])
        sums[key] = [total + float((f[core] * f[moved]).sum()), count + f[core].size]
    keys = sorted(sums)
    return np.array(keys), np.array([sums[d][0] / sums[d][1] for d in keys])


@pytest.mark.parametrize("spacing", [(2.0, 1.0, 1.0), (0.7, 1.1, 0.9)])
def test_anisotropic_rows_and_values_against_brute_force(spacing):
    da = pytest.importorskip("dask.array")
    field = make_sand_packing((26, 30, 28), mean_radius=3, seed=2) > 0
    d, v = correlation(field, 4.0, spacing=spacing)
    ref_d, ref_v = physical_reference(field, 4.0, np.array(spacing))
    np.testing.assert_allclose(d, ref_d, rtol=1e-9)
    np.testing.assert_allclose(v, ref_v, rtol=1e-9)
    lazy_d, lazy_v = correlation(da.from_array(field, chunks=(9, 13, 11)), 4.0, spacing=spacing)
    np.testing.assert_array_equal(lazy_d, d)
    np.testing.assert_allclose(lazy_v, v, rtol=1e-9)


def test_one_spacing_scales_the_distances_only():
    field = make_sand_packing((24, 24, 24), mean_radius=3, seed=1) > 0
    d, v = correlation(field, 1.5, spacing=0.5)  # 3 voxels
    d_vox, v_vox = correlation(field, 3)
    np.testing.assert_array_equal(d, d_vox * 0.5)
    np.testing.assert_array_equal(v, v_vox)


def test_anisotropic_direct_is_refused():
    with pytest.raises(TypeError, match="method='direct' cannot take voxels of other shapes"):
        correlation(np.ones((12, 12, 12)), 3, spacing=(2, 1, 1), method="direct")
