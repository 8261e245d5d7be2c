"""Hostile, seeded argument sets for grainkit._contactmetrology.contact_caps."""

from __future__ import annotations

import importlib
import importlib.util

import numpy as np
from hostile_args import (
    CALLS,
    SEED,
    checked_call,
    hostile_int,
    mangle,
    reshape_odd,
    shape3,
    special_floats,
)

# `make sanitize-test` builds the module beside quarnel and sorvix, as a top-level module;
# against an ordinary build the installed one is tested.
if importlib.util.find_spec("_contactmetrology") is not None:
    metrology = importlib.import_module("_contactmetrology")
else:
    from grainkit import _contactmetrology as metrology


def volume(rng):
    """A small label volume of a few grains, its shape sometimes empty along an axis."""
    shape = tuple(max(n, 1) if rng.random() < 0.9 else n for n in shape3(rng))
    return rng.integers(0, 4, shape).astype(np.uint32)


def contacts_of(rng, shape):
    """Pairs, centres, reaches, radii and face levels of a few contacts, mostly valid."""
    count = int(rng.integers(0, 5))
    pairs = rng.integers(0, 5, (count, 2)).astype(np.uint32)
    hi = np.maximum(np.array(shape if len(shape) == 3 else (1, 1, 1), float) - 0.5, 0.0)
    centres = rng.uniform(-0.5, 1, (count, 3)) * hi
    if rng.random() < 0.1:
        centres = special_floats(rng, centres)
    reach = rng.integers(0, 6, (count, 3))
    if rng.random() < 0.05:
        reach[...] = [-1, 300][int(rng.integers(0, 2))]
    radius = rng.uniform(-0.5, 5, count)
    radius = np.abs(radius) if rng.random() < 0.9 else radius
    if rng.random() < 0.1:
        radius = special_floats(rng, radius)
    face = rng.uniform(0, 1, count)
    return (
        reshape_odd(rng, pairs),
        mangle(np.ascontiguousarray(centres), rng, 0.1),
        mangle(reach.astype(np.int64), rng, 0.1),
        mangle(radius, rng, 0.1),
        mangle(face, rng, 0.1),
    )


def test_contact_caps():
    """Any block, scan, origin and contact tables: refused with a ValueError or TypeError naming
    contact_caps, or summed without touching memory outside the arrays (the sanitizers watch);
    the inputs are only read."""
    rng = np.random.default_rng(911 + SEED)
    succeeded = 0
    for _ in range(CALLS):
        labels = volume(rng)
        shape = list(labels.shape)
        grey = None
        if rng.random() < 0.6:
            grey = mangle(rng.random(labels.shape).astype(np.float32), rng)
        # Mostly a block at the volume's origin, the volume itself or larger than the block.
        whole = [n + int(rng.integers(0, 3)) if rng.random() < 0.3 else n for n in shape]
        origin = [hostile_int(rng, [0] * 9 + [-1, 1]) for _ in range(3)]
        spacing = list(special_floats(rng, rng.uniform(0.5, 2, 3), 0.02))
        tables = contacts_of(rng, labels.shape)
        levels = [float(x) for x in special_floats(rng, [0.0, 1.0, 1.5, 0.1, 0.25], 0.02)]
        threads = hostile_int(rng, [1, 2, 3])
        args = [mangle(labels, rng, 0.15), grey, origin, whole, spacing, *tables, *levels, threads]
        if checked_call(metrology.contact_caps, "contact_caps", args, read_only=(0, 1)):
            succeeded += 1
    assert succeeded > CALLS // 20
