"""How quarnel presents itself to Python and how its functions receive their arguments.

Inputs are cast to the declared dtype and read as the arrays they are; outputs must be the
caller's own ndarray of exactly the declared dtype, C-contiguous, aligned and writable, so that
a result is never written into a temporary and lost.
"""

from __future__ import annotations

import numpy as np
import pytest

import quarnel
from helpers import assert_refused, read_only

REGISTRATION_ORDER = [
    "boundingBoxes",
    "centresOfMass",
    "volumes",
    "momentOfInertia",
    "labelToFloat",
    "relabel",
    "tetPixelLabel",
    "setVoronoi",
    "labelContacts",
]

U32, U16, F32 = (f"numpy.ndarray[numpy.{t}]" for t in ("uint32", "uint16", "float32"))
PARAMETERS = {
    "boundingBoxes": [U32, U16],
    "centresOfMass": [U32, U16, F32, "int"],
    "volumes": [U32, U16, U32],
    "momentOfInertia": [U32, U16, F32, F32, F32],
}

# Written parameters: function -> {argument index: (name, dtype, row shape)}.
OUTPUTS = {
    "boundingBoxes": {1: ("boxes", np.uint16, (6,))},
    "volumes": {2: ("voxelCounts", np.uint32, ())},
    "centresOfMass": {2: ("centres", np.float32, (3,))},
    "momentOfInertia": {
        3: ("eigenValues", np.float32, (3,)),
        4: ("eigenVectors", np.float32, (9,)),
    },
}
# Read-only array parameters: function -> argument indices.
INPUTS = {
    "boundingBoxes": [0],
    "volumes": [0, 1],
    "centresOfMass": [0, 1],
    "momentOfInertia": [0, 1, 2],
}
SENTINEL = 7


@pytest.fixture
def case(make_labels):
    """A small random volume with its tight boxes and centres off the coordinate planes.

    Box row 0 covers the whole volume and every centre is measured, so that every kernel has
    something to write in every row.
    """
    labels = make_labels((5, 6, 11), 3)
    L = int(labels.max()) + 2
    boxes = np.zeros((L, 6), np.uint16)
    quarnel.boundingBoxes(labels, boxes)
    nz, ny, nx = labels.shape
    boxes[0] = (0, nz - 1, 0, ny - 1, 0, nx - 1)
    centres = np.zeros((L, 3), np.float32)
    quarnel.centresOfMass(labels, boxes, centres, 1)
    centres += np.float32(0.25)
    return labels, boxes, centres


def valid_args(name, labels, boxes, centres):
    """Fresh arguments for a valid call of `name`, outputs filled with SENTINEL."""
    L = len(boxes)
    args = {
        "boundingBoxes": [labels, boxes],
        "volumes": [labels, boxes, None],
        "centresOfMass": [labels, boxes, None, 1],
        "momentOfInertia": [labels, boxes, centres, None, None],
    }[name]
    args = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    for i, (_, dtype, row) in OUTPUTS[name].items():
        args[i] = np.full((L, *row), SENTINEL, dtype)
    return args


def misaligned(a):
    """A writable copy of `a` whose data starts one byte off its dtype's alignment."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def strided(a):
    """A view equal to `a` that steps over every other element along the last axis."""
    big = np.zeros((*a.shape[:-1], 2 * a.shape[-1]), a.dtype)
    big[..., ::2] = a
    return big[..., ::2]


# ------------------------------------------------------------------------------ module frame


def test_module_has_no_docstring_and_keeps_registration_order():
    assert quarnel.__name__ == "quarnel"
    assert quarnel.__doc__ is None
    registered = [n for n, v in vars(quarnel).items() if callable(v) and n in REGISTRATION_ORDER]
    assert set(PARAMETERS) <= set(registered)
    assert registered == [n for n in REGISTRATION_ORDER if n in registered]


@pytest.mark.parametrize("name", list(PARAMETERS))
def test_docstring_holds_signature_and_description(name):
    params = ", ".join(f"arg{i}: {t}" for i, t in enumerate(PARAMETERS[name]))
    assert getattr(quarnel, name).__doc__ == f"{name}({params}) -> None\n\n{name} c++ function\n"


# ------------------------------------------------------------------- calls that cannot bind

BAD_CALLS = [
    ("boundingBoxes", "missing argument", lambda a: (a[:1], {})),
    ("volumes", "extra argument", lambda a: ([*a, a[2]], {})),
    ("momentOfInertia", "no arguments", lambda a: ([], {})),
    ("centresOfMass", "keyword by name", lambda a: (a[:3], {"minVolume": 1})),
    ("centresOfMass", "keyword by arg name", lambda a: (a[:3], {"arg3": 1})),
    ("volumes", "all keywords", lambda a: ([], {f"arg{i}": v for i, v in enumerate(a)})),
    ("centresOfMass", "float minVolume", lambda a: ([*a[:3], 1.0], {})),
    ("centresOfMass", "numpy float minVolume", lambda a: ([*a[:3], np.float64(1.0)], {})),
    ("centresOfMass", "minVolume above int32", lambda a: ([*a[:3], 2**31], {})),
    ("centresOfMass", "minVolume below int32", lambda a: ([*a[:3], -(2**31) - 1], {})),
    ("centresOfMass", "str minVolume", lambda a: ([*a[:3], "1"], {})),
    ("centresOfMass", "None minVolume", lambda a: ([*a[:3], None], {})),
    ("volumes", "labels not an array", lambda a: ([object(), *a[1:]], {})),
    ("momentOfInertia", "centres not numeric", lambda a: ([*a[:2], "abc", *a[3:]], {})),
]


@pytest.mark.parametrize(
    "name, make_call", [(n, f) for n, _, f in BAD_CALLS], ids=[i for _, i, _ in BAD_CALLS]
)
def test_arguments_that_do_not_bind_raise_type_error(case, name, make_call):
    args = valid_args(name, *case)
    call_args, kwargs = make_call(args)
    assert_refused(getattr(quarnel, name), call_args, TypeError, kwargs=kwargs, watch=args)


@pytest.mark.parametrize("min_volume", [-(2**31), 0, 2**31 - 1, np.int32(2), np.int64(1)])
def test_min_volume_takes_any_int32(min_volume):
    labels = np.zeros((3, 3, 3), np.uint32)
    labels[1, 1, 1] = 1
    boxes = np.array([[0, 0, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1], [2, 0, 2, 0, 2, 0]], np.uint16)
    centres = np.full((3, 3), SENTINEL, np.float32)
    quarnel.centresOfMass(labels, boxes, centres, min_volume)
    present = [1.0, 1.0, 1.0] if min_volume <= 1 else [0.0, 0.0, 0.0]
    absent = [np.nan] * 3 if min_volume <= 0 else [0.0, 0.0, 0.0]
    np.testing.assert_array_equal(centres, [[SENTINEL] * 3, present, absent])


# -------------------------------------------------------------------------------- outputs

BAD_OUTPUTS = [
    # (case id, exception, make(array of the declared dtype) -> argument)
    ("nested list", TypeError, lambda a: a.tolist()),
    ("numpy scalar", TypeError, lambda a: a.ravel()[0]),
    ("byte-swapped", TypeError, lambda a: a.astype(a.dtype.newbyteorder())),
    *[
        (f"dtype {np.dtype(t).name}", TypeError, lambda a, t=t: a.astype(t))
        for t in (np.uint16, np.int32, np.uint32, np.int64, np.float32, np.float64)
    ],
    ("strided view", ValueError, strided),
    ("fortran order", ValueError, np.asfortranarray),
    ("misaligned", ValueError, misaligned),
    ("read-only", ValueError, read_only),
]
OUTPUT_CASES = [
    pytest.param(name, i, exc, make, id=f"{name}-{out[0]}-{case_id}")
    for name, outs in OUTPUTS.items()
    for i, out in outs.items()
    for case_id, exc, make in BAD_OUTPUTS
    # a wrong dtype must differ from the declared one; a 1-D table is already Fortran order
    if not (case_id == f"dtype {np.dtype(out[1]).name}")
    and not (case_id == "fortran order" and out[2] == ())
]


@pytest.mark.parametrize("name, index, exc, make", OUTPUT_CASES)
def test_output_must_be_own_writable_contiguous_array_of_declared_dtype(
    case, name, index, exc, make
):
    args = valid_args(name, *case)
    args[index] = make(args[index])
    param = OUTPUTS[name][index][0] if exc is ValueError else None
    assert_refused(getattr(quarnel, name), args, exc, param)


@pytest.mark.parametrize("name", list(OUTPUTS))
def test_output_slice_of_a_larger_array_is_filled_in_place(case, name):
    expected = valid_args(name, *case)
    getattr(quarnel, name)(*expected)
    args = valid_args(name, *case)
    bigs = {}
    for i in OUTPUTS[name]:
        big = np.full((len(args[i]) + 4, *args[i].shape[1:]), SENTINEL, args[i].dtype)
        bigs[i] = big
        args[i] = big[2:-2]
    getattr(quarnel, name)(*args)
    for i, big in bigs.items():
        np.testing.assert_array_equal(big[2:-2], expected[i])
        assert (big[:2] == SENTINEL).all() and (big[-2:] == SENTINEL).all()


# --------------------------------------------------------------------------------- inputs

INPUT_FORMS = {
    "float64": lambda a: a.astype(np.float64),
    "int64": lambda a: a.astype(np.int64),
    "nested list": lambda a: a.tolist(),
    "strided view": strided,
    "reversed view": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "fortran order": np.asfortranarray,
    "transposed view": lambda a: np.ascontiguousarray(a.T).T,
    "misaligned": misaligned,
    "read-only": read_only,
}
INPUT_CASES = [
    pytest.param(name, i, form, id=f"{name}-arg{i}-{form}")
    for name, indices in INPUTS.items()
    for i in indices
    for form in INPUT_FORMS
    # centres hold fractions: an integer cast would change them
    if not (name == "momentOfInertia" and i == 2 and form == "int64")
]


@pytest.mark.parametrize("name, index, form", INPUT_CASES)
def test_input_is_cast_and_read_as_the_array_it_is(case, name, index, form):
    expected = valid_args(name, *case)
    assert getattr(quarnel, name)(*expected) is None
    args = valid_args(name, *case)
    args[index] = INPUT_FORMS[form](args[index])
    assert getattr(quarnel, name)(*args) is None
    for i in OUTPUTS[name]:
        np.testing.assert_array_equal(args[i], expected[i])
