"""How sorvix presents itself to Python and how computeCurvatures converts its nested lists.

A table converts when it and each row are sequences other than str or bytes, and every entry
converts the way pybind11 converts a scalar argument: an index must be an integer 0..4294967295
that is not a float (int() is tried once for other number types), a coordinate anything that
float() takes except a str. A 2-D ndarray of a plain numeric dtype is read from its buffer and
must be decided exactly as the NumPy scalars that indexing it would give.
"""

from __future__ import annotations

import copy
import warnings

import numpy as np
import pytest

import sorvix

REGISTRATION_ORDER = ["computeCorrelationFunction", "computeCurvatures", "porosityFieldBinary"]
SIGNATURES = {
    "computeCurvatures": "(arg0: List[List[int]], arg1: List[List[float]]) -> List[List[float]]",
    "porosityFieldBinary": "(arg0: numpy.ndarray[numpy.uint8], arg1: numpy.ndarray[numpy.int32], "
    "arg2: numpy.ndarray[numpy.int32], arg3: numpy.ndarray[numpy.float32]) -> None",
}

# Two triangles on five vertices; vertex 4 is in no triangle.
TRIANGLES = [[0, 1, 2], [0, 2, 3]]
VERTICES = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.2, 1.0, 0.1], [-1.0, 0.5, 0.3], [2.0, 2.0, 2.0]]


def outcome(*args):
    """Result of a call, or the type and message of what it raised, for comparing two calls."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # NumPy may warn about lossy scalar conversions
            rows = sorvix.computeCurvatures(*args)
    except Exception as e:  # noqa: BLE001
        return type(e), str(e) if not isinstance(e, TypeError) else ""
    return "rows", np.array(rows).tobytes()


def test_module_frame():
    assert sorvix.__name__ == "sorvix"
    assert sorvix.__doc__ is None
    registered = [n for n, v in vars(sorvix).items() if callable(v) and n in REGISTRATION_ORDER]
    assert set(SIGNATURES) <= set(registered)
    assert registered == [n for n in REGISTRATION_ORDER if n in registered]
    for name, signature in SIGNATURES.items():
        assert getattr(sorvix, name).__doc__ == f"{name}{signature}\n\n{name}\n"


@pytest.mark.parametrize(
    "call",
    [
        lambda: sorvix.computeCurvatures(TRIANGLES, vertices=VERTICES),
        lambda: sorvix.computeCurvatures(arg0=TRIANGLES, arg1=VERTICES),
        lambda: sorvix.computeCurvatures(TRIANGLES),
        lambda: sorvix.computeCurvatures(TRIANGLES, VERTICES, VERTICES),
        lambda: sorvix.porosityFieldBinary(
            np.zeros((1, 1, 1), np.uint8),
            np.zeros((1, 3), np.int32),
            np.zeros(1, np.int32),
            porosity=np.zeros(1, np.float32),
        ),
    ],
    ids=["keyword", "arg names", "too few", "too many", "porosity keyword"],
)
def test_calls_that_do_not_bind_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# ----------------------------------------------------------------------- table conversion


def with_index(value, row=1, col=2):
    t = copy.deepcopy(TRIANGLES)
    t[row][col] = value
    return t


def with_coordinate(value, row=2, col=1):
    v = copy.deepcopy(VERTICES)
    v[row][col] = value
    return v


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Backwards(tuple):
    """A tuple subclass read through its own __getitem__, as any sequence is."""

    def __getitem__(self, i):
        return super().__getitem__(len(self) - 1 - i)


class BrokenLength(list):
    def __len__(self):
        raise RuntimeError("no length")


class EndlessLength:
    def __len__(self):
        return 6148914691236517206  # three times this wraps around 2^64

    def __getitem__(self, i):
        return [0, 1, 2]


class BrokenItem:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(f"no item {i}")


ACCEPTED = [
    # (id, triangles, vertices), each holding the same numbers as TRIANGLES and VERTICES
    ("tuples", tuple(tuple(t) for t in TRIANGLES), tuple(tuple(v) for v in VERTICES)),
    ("int32 array", np.array(TRIANGLES, np.int32), np.array(VERTICES)),
    ("uint64 array", np.array(TRIANGLES, np.uint64), VERTICES),
    ("transposed arrays", np.array(TRIANGLES).T.copy().T, np.asfortranarray(VERTICES)),
    ("rows of arrays", [np.array(t, np.uint8) for t in TRIANGLES], list(np.array(VERTICES))),
    ("numpy.uint32(3) is 3", with_index(np.uint32(3)), VERTICES),
    ("__index__ index", with_index(Index(3)), VERTICES),
    ("True index is 1", with_index(True, 0, 1), VERTICES),
    ("bytearray row", [bytearray([0, 1, 2]), TRIANGLES[1]], VERTICES),
    ("sequence subclass", Backwards(Backwards(t[::-1]) for t in TRIANGLES[::-1]), VERTICES),
    ("int coordinate 1 is 1.0", TRIANGLES, with_coordinate(1, 1, 0)),
    ("numpy int coordinate", TRIANGLES, with_coordinate(np.int16(1), 1, 0)),
    ("__index__ coordinate", TRIANGLES, with_coordinate(Index(1), 1, 0)),
]


@pytest.mark.parametrize(
    "triangles, vertices", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED]
)
def test_accepted_tables_give_the_same_rows_as_lists(triangles, vertices):
    assert outcome(triangles, vertices) == outcome(TRIANGLES, VERTICES)
    assert outcome(TRIANGLES, VERTICES)[0] == "rows"


REFUSED = [
    ("float index 1.0", with_index(1.0), VERTICES),
    ("numpy float64 index", with_index(np.float64(1.0)), VERTICES),
    ("negative index", with_index(-1), VERTICES),
    ("index 2**32", with_index(2**32), VERTICES),
    ("str index", with_index("1"), VERTICES),
    ("None index", with_index(None), VERTICES),
    ("float64 triangle array", np.array(TRIANGLES, np.float64), VERTICES),
    ("negative int array", np.array([[0, 1, 2], [0, -2, 3]]), VERTICES),
    ("too large uint64 array", np.array([[0, 1, 2], [0, 2**32, 3]], np.uint64), VERTICES),
    ("str coordinate", TRIANGLES, with_coordinate("2.0")),
    ("None coordinate", TRIANGLES, with_coordinate(None)),
    ("complex coordinate", TRIANGLES, with_coordinate(1j)),
    ("str triangles", "012", VERTICES),
    ("str vertices", TRIANGLES, "000"),
    ("bytes row", [b"\x00\x01\x02", TRIANGLES[1]], VERTICES),
    ("str row", TRIANGLES, [*VERTICES[:4], "123"]),
    ("scalar row", [0, 1, 2], VERTICES),
    ("1-D array", np.array([0, 1, 2]), VERTICES),
    ("set", TRIANGLES, {1, 2}),
    ("None", None, VERTICES),
]


@pytest.mark.parametrize(
    "triangles, vertices", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED]
)
def test_refused_tables_raise_type_error_and_stay_unchanged(triangles, vertices):
    before = copy.deepcopy((triangles, vertices))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sorvix.computeCurvatures(triangles, vertices)
    np.testing.assert_equal((triangles, vertices), before)


@pytest.mark.parametrize(
    "triangles, vertices, error",
    [
        (BrokenLength(TRIANGLES), VERTICES, RuntimeError),
        (TRIANGLES, [VERTICES[0], BrokenLength(VERTICES[1])], RuntimeError),
        (BrokenItem(), VERTICES, KeyError),
        (TRIANGLES, EndlessLength(), ValueError),
    ],
    ids=["table length", "row length", "item", "impossible length"],
)
def test_errors_of_the_sequence_itself_propagate(triangles, vertices, error):
    with pytest.raises(error):
        sorvix.computeCurvatures(triangles, vertices)


def test_lists_are_copied_not_changed():
    triangles, vertices = copy.deepcopy(TRIANGLES), copy.deepcopy(VERTICES)
    rows = sorvix.computeCurvatures(triangles, vertices)
    assert (triangles, vertices) == (TRIANGLES, VERTICES)
    assert len(rows) == len(VERTICES) and all(type(r) is list and len(r) == 3 for r in rows)
    assert all(type(x) is float for r in rows for x in r)
    assert sorvix.computeCurvatures(triangles, vertices) is not rows


# ---------------------------------------------------------------- arrays read from the buffer

RNG = np.random.default_rng(7)
INDEX_VALUES = {
    "valid": np.array([[0, 1, 2], [0, 2, 3], [4, 3, 1]]),
    "extra columns": np.array([[0, 1, 2, 4], [0, 2, 3, 1]]),
    "out of range": np.array([[0, 1, 2], [0, 2, 7]]),
    "negative": np.array([[0, 1, 2], [0, -1, 3]]),
    "beyond uint32": np.array([[0, 1, 2], [0, 2**32 + 1, 3]], object),
    "fractions": np.array([[0.0, 1.5, 2.9], [-0.9, 2.2, 3.0]]),
    "float limits": np.array([[0.0, 1.0, 4294967295.0], [4294967296.0, 2.0, 3.0]]),
    "nan": np.array([[0.0, 1.0, np.nan], [0.0, 2.0, 3.0]]),
    "no rows": np.zeros((0, 3)),
    "two columns": np.array([[0, 1], [1, 2]]),
    "no columns": np.zeros((2, 0)),
}
COORDINATE_VALUES = {
    "valid": np.array(VERTICES),
    "extra column": np.column_stack([VERTICES, np.arange(5)]),
    "random": RNG.normal(scale=3, size=(5, 3)),
    "large integers": np.array(
        [[2**53 + 1, 0, 0], [0, 2**63 - 1, 0], [1, 2, 3], [0, 1, 1], [5, 5, 5]], object
    ),
    "two columns": np.array(VERTICES)[:, :2],
}
DTYPES = [
    "?",
    "i1",
    "i2",
    "i4",
    "i8",
    "u1",
    "u2",
    "u4",
    "u8",
    "f2",
    "f4",
    "f8",
    ">i4",
    ">f8",
    "g",
    "c16",
    "O",
]


def arrays(values, dtype):
    """Each table of `values` cast to `dtype` (where NumPy can), also as a strided view."""
    for name, v in values.items():
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            try:
                a = v.astype(dtype)
            except (TypeError, ValueError, OverflowError):
                continue
        yield name, a
        if a.size:
            yield f"{name} strided", np.repeat(a, 2, axis=1)[::-1, ::2]


def elementwise(a):
    """The same NumPy scalars in lists, which are converted one by one."""
    return [[a[i, j] for j in range(a.shape[1])] for i in range(a.shape[0])]


@pytest.mark.parametrize("dtype", DTYPES)
def test_arrays_are_decided_like_their_scalars(dtype):
    for name, triangles in arrays(INDEX_VALUES, dtype):
        got, want = outcome(triangles, VERTICES), outcome(elementwise(triangles), VERTICES)
        assert got == want, f"triangles {name}"
    for name, vertices in arrays(COORDINATE_VALUES, dtype):
        got, want = outcome(TRIANGLES, vertices), outcome(TRIANGLES, elementwise(vertices))
        assert got == want, f"vertices {name}"


def test_buffer_path_covers_the_expected_decisions():
    """Spot checks that the equivalence above is between the right decisions."""
    f32 = np.array([[0.0, 1.0, 2.9], [-0.5, 2.0, 3.0]], np.float32)  # int() truncates
    assert outcome(f32, VERTICES) == outcome(TRIANGLES, VERTICES)
    assert outcome(f32.astype(np.float64), VERTICES)[0] is TypeError  # float64 is a float
    assert outcome(np.array(TRIANGLES, ">i4"), VERTICES) == outcome(TRIANGLES, VERTICES)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        matrix = np.asmatrix(TRIANGLES)  # a subclass: its rows are matrices, not numbers
    assert outcome(matrix, VERTICES)[0] is TypeError
