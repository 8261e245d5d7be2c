"""porosityFieldBinary: mean pore value in a clipped cubic window around each node.

Values 0..100 count as they are, 101..254 as 100, 255 not at all; the mean is float32(sum) /
float32(count) over the counted voxels of the window clipped to the image, NaN when none is.
"""

from __future__ import annotations

import ctypes
import mmap
import re
import sys
import threading

import numpy as np
import pytest

import sorvix
from helpers import assert_refused, read_only

SENTINEL = np.float32(-7.0)


def reference_porosity(image, nodes, half_widths):
    out = []
    for (z, y, x), g in zip(nodes.tolist(), half_widths.tolist(), strict=True):
        window = image[
            max(z - g, 0) : max(z + g + 1, 0),
            max(y - g, 0) : max(y + g + 1, 0),
            max(x - g, 0) : max(x + g + 1, 0),
        ]
        counted = window[window != 255]
        total = np.minimum(counted, 100).sum(dtype=np.uint64)
        with np.errstate(invalid="ignore"):
            out.append(np.float32(total) / np.float32(counted.size))
    return np.array(out, np.float32)


def random_case(seed, shape, n):
    """Pore values of every class (255 included) and nodes inside, on and beyond the border."""
    rng = np.random.default_rng(seed)
    image = rng.choice([0, 1, 37, 100, 101, 200, 254, 255], size=shape).astype(np.uint8)
    image[rng.random(shape) < 0.3] = 255
    g = rng.integers(-2, 9, n).astype(np.int32)
    nodes = np.column_stack([rng.integers(-10, s + 10, n) for s in shape]).astype(np.int32)
    return image, nodes, g


@pytest.mark.parametrize(
    "shape", [(1, 1, 1), (4, 5, 6), (7, 3, 40), (2, 33, 17), (30, 20, 1)], ids=str
)
@pytest.mark.parametrize("seed", [1, 2])
def test_matches_numpy_reference(shape, seed):
    image, nodes, g = random_case(seed, shape, 60)
    porosity = np.full(len(nodes) + 3, SENTINEL)
    assert sorvix.porosityFieldBinary(image, nodes, g, porosity) is None
    np.testing.assert_array_equal(porosity[:-3], reference_porosity(image, nodes, g))
    assert (porosity[-3:] == SENTINEL).all()  # only the first N entries are written


def test_windows_by_hand():
    image = np.full((5, 5, 5), 1, np.uint8)
    image[0, 0, 0] = 200  # counts as 100
    image[1, 1, 1] = 255  # left out
    image[4, 4, 4] = 0
    cases = [
        # (node, half width, sum, count)
        ((2, 2, 2), 1, 26, 26),  # 27 voxels around the centre, one of them 255
        ((0, 0, 0), 2, 100 + 25, 26),  # corner window clipped to 3x3x3, not 5x5x5
        ((0, 0, 0), 0, 100, 1),  # the node's own voxel, 200 counting as 100
        ((1, 1, 1), 0, 0, 0),  # its own voxel is 255: NaN
        ((4, 4, 4), 0, 0, 1),
        ((2, 2, 2), -1, 0, 0),  # negative half width: NaN
        ((-3, 2, 2), 2, 0, 0),  # more than g voxels outside the image: NaN
        ((2, 2, 9), 6, 49, 50),  # outside, but its window reaches in: x in 3..4
        ((2, 2, 2), 6, 100 + 122, 124),  # the whole image
    ]
    nodes = np.array([c[0] for c in cases], np.int32)
    g = np.array([c[1] for c in cases], np.int32)
    porosity = np.full(len(cases), SENTINEL)
    sorvix.porosityFieldBinary(image, nodes, g, porosity)
    with np.errstate(invalid="ignore"):
        expected = [np.float32(c[2]) / np.float32(c[3]) for c in cases]
    np.testing.assert_array_equal(porosity, expected)


def test_sums_beyond_float32_precision_are_rounded_once_then_divided():
    # Sums above 2^24 are not exact in float32: the sum is rounded before the division.
    rng = np.random.default_rng(4)
    image = np.where(rng.random((72, 72, 72)) < 0.02, 255, 100).astype(np.uint8)
    image[rng.random(image.shape) < 0.3] = 99
    nodes = rng.integers(30, 42, (24, 3)).astype(np.int32)
    g = rng.integers(33, 40, 24).astype(np.int32)
    porosity = np.zeros(24, np.float32)
    sorvix.porosityFieldBinary(image, nodes, g, porosity)
    np.testing.assert_array_equal(porosity, reference_porosity(image, nodes, g))


@pytest.mark.skipif(sys.platform != "linux", reason="needs mmap and mprotect from libc")
def test_rows_at_the_end_of_the_image_are_not_overread():
    # The image ends where an inaccessible page begins: a read past its last voxel would crash.
    libc = ctypes.CDLL(None, use_errno=True)
    page = mmap.PAGESIZE
    buf = mmap.mmap(-1, 2 * page)
    base = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    assert libc.mprotect(ctypes.c_void_p(base + page), page, 0) == 0  # PROT_NONE
    shape = (3, 5, 7)
    size = int(np.prod(shape))
    image = np.frombuffer(buf, np.uint8, size, page - size).reshape(shape)
    image[...] = np.arange(size).reshape(shape) % 256
    nodes = np.array([[2, 4, 6], [2, 4, 3], [2, 3, 0], [1, 4, 6]], np.int32)
    g = np.array([0, 1, 3, 2], np.int32)
    porosity = np.zeros(4, np.float32)
    sorvix.porosityFieldBinary(image, nodes, g, porosity)
    np.testing.assert_array_equal(porosity, reference_porosity(image, nodes, g))
    del image


def test_no_nodes_writes_nothing():
    porosity = np.full(4, SENTINEL)
    image = np.zeros((2, 2, 2), np.uint8)
    sorvix.porosityFieldBinary(image, np.zeros((0, 3), np.int32), np.zeros(0, np.int32), porosity)
    assert (porosity == SENTINEL).all()


def test_extreme_positions_and_widths_are_exact():
    # z + g and y + g overflow 32 bits here; the windows are still the exact cubes.
    image = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
    big = np.iinfo(np.int32).max
    nodes = np.array([[big, 0, 0], [-big, 1, 1], [0, 0, 0], [-(2**31), 0, 0]], np.int32)
    g = np.full(4, big, np.int32)
    porosity = np.full(4, SENTINEL)
    sorvix.porosityFieldBinary(image, nodes, g, porosity)
    np.testing.assert_array_equal(porosity, [11.5, 5.5, 11.5, np.nan])
    np.testing.assert_array_equal(porosity, reference_porosity(image, nodes, g))


@pytest.mark.parametrize(
    "node", [(50, 50, 50), (-45, 50, 50), (5, 150, 50), (5, 50, -60), (5, 50, 50)]
)
def test_wide_windows_outside_the_image_return(node):
    """A window of 81 x 81 voxels a plane (the plane-by-plane path) that misses the image along
    one axis is empty (NaN); with z outside, the call once went round the same node forever."""
    image = np.random.default_rng(5).choice(np.array([0, 100, 255], np.uint8), (10, 100, 100))
    nodes = np.array([node, (5, 50, 50)], np.int32)
    g = np.array([40, 2], np.int32)
    porosity = np.full(2, SENTINEL)
    call = threading.Thread(
        target=sorvix.porosityFieldBinary, args=(image, nodes, g, porosity), daemon=True
    )
    call.start()
    call.join(timeout=60)
    assert not call.is_alive(), "porosityFieldBinary did not return"
    np.testing.assert_array_equal(porosity, reference_porosity(image, nodes, g))


def test_inputs_are_cast():
    image, nodes, g = random_case(5, (6, 7, 8), 20)
    expected = reference_porosity(image, nodes, g)
    porosity = np.zeros(20, np.float32)
    sorvix.porosityFieldBinary(image.tolist(), nodes.astype(np.int64), g.tolist(), porosity)
    np.testing.assert_array_equal(porosity, expected)
    porosity[:] = 0
    sorvix.porosityFieldBinary(np.asfortranarray(image), nodes.T.copy().T, g[::-1][::-1], porosity)
    np.testing.assert_array_equal(porosity, expected)


# ------------------------------------------------------------ arguments it cannot work with


BAD_ARGUMENTS = [
    # (id, exception, words in the message, index, make(valid argument) -> bad argument)
    ("porosity float64", TypeError, "got float64", 3, lambda a: a.astype(np.float64)),
    ("porosity list", TypeError, "got list", 3, lambda a: a.tolist()),
    ("porosity byte-swapped", TypeError, "porosity", 3, lambda a: a.astype(">f4")),
    ("porosity read-only", ValueError, "read-only", 3, read_only),
    ("porosity strided", ValueError, "non-contiguous", 3, lambda a: np.repeat(a, 2)[::2]),
    ("porosity short", ValueError, "N = 4; got shape (3,)", 3, lambda a: a[:3]),
    ("halfWidths short", ValueError, "halfWidths", 2, lambda a: a[:2]),
    ("nodes 2 columns", ValueError, "(N, 3); got shape (4, 2)", 1, lambda a: a[:, :2]),
    ("nodes 1-D", ValueError, "nodes", 1, lambda a: a.ravel()),
    ("image 2-D", ValueError, "image", 0, lambda a: a[0]),
    ("image 4-D", ValueError, "image", 0, lambda a: a[None]),
    ("image not numeric", TypeError, "incompatible", 0, lambda a: "abc"),
]


@pytest.mark.parametrize(
    "exc, words, index, make", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS]
)
def test_bad_arguments_raise_and_write_nothing(exc, words, index, make):
    image, nodes, g = random_case(3, (4, 4, 4), 4)
    args = [image, nodes, g, np.full(4, SENTINEL)]
    args[index] = make(args[index])
    assert_refused(sorvix.porosityFieldBinary, args, exc, re.escape(words))


def test_porosity_error_names_what_was_expected():
    with pytest.raises(TypeError) as info:
        sorvix.porosityFieldBinary(
            np.zeros((1, 1, 1), np.uint8),
            np.zeros((1, 3), np.int32),
            np.zeros(1, np.int32),
            np.zeros(1, np.int32),
        )
    assert str(info.value) == (
        "porosityFieldBinary: porosity must be a writable C-contiguous float32 array of shape "
        "(N,); got int32"
    )


def over_next_half_widths(image, nodes, g):
    """porosity[n] on top of halfWidths[n + 2]: the case that used to go wrong, each result
    rewriting a half width still to be read as float bits."""
    buffer = np.concatenate([g, g[:2]])
    return image, nodes, buffer[:4], buffer[2:].view(np.float32)


SHARING = [
    ("image", lambda image, nodes, g: (image, nodes, g, image.view(np.float32).ravel())),
    ("nodes", lambda image, nodes, g: (image, nodes, g, nodes.view(np.float32).ravel())),
    ("halfWidths", lambda image, nodes, g: (image, nodes, g, g.view(np.float32))),
    ("halfWidths", over_next_half_widths),
]


@pytest.mark.parametrize(
    "name, make", SHARING, ids=["image", "nodes", "halfWidths", "next halfWidths"]
)
def test_porosity_sharing_memory_with_an_input_is_refused(name, make):
    args = make(*random_case(4, (4, 4, 4), 4))
    message = assert_refused(sorvix.porosityFieldBinary, args, ValueError)
    assert message == f"porosityFieldBinary: porosity must not share memory with {name}"
