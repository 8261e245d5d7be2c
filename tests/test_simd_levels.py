"""The vector level cap: GRAINKIT_SIMD picks the level at import, and every level gives the same
bytes.

Each level runs in a subprocess of its own, since the modules read the variable once, when they
are imported. The kernels with more than one path (the run scan under the measuring kernels,
labelToFloat, relabel, setVoronoi, labelContacts, the correlation, the porosity tally and
grainkit's per-chunk contact scan) run
there on seeded data whose rows are longer than a 64-voxel word and not multiples of a vector;
the hashes of their outputs must agree between all levels. `make test-simd` runs the whole
kernel suite again under the scalar and the AVX2 levels, so each path is also checked against
the references.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

import quarnel
import sorvix

LEVELS = ["scalar", "sse2", "avx2", "avx512"]

HASH_OUTPUTS = r"""
import hashlib, json
import numpy as np
import quarnel, sorvix
from grainkit import _chunksums
from grainkit.synthetic import make_packing
from grainkit import shell_table

digests = {}
def record(name, *arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    digests[name] = h.hexdigest()

rng = np.random.default_rng(11)
packing = make_packing((24, 30, 150), 60, seed=3)
noisy = packing.copy()
speckle = rng.random(noisy.shape) < 0.08
noisy[speckle] = rng.integers(0, 70, int(speckle.sum()))
for name, lab in (("packing", packing), ("noisy", noisy)):
    L = int(lab.max()) + 1
    boxes = np.zeros((L, 6), np.uint16)
    quarnel.boundingBoxes(lab, boxes)
    counts = np.zeros(L, np.uint32)
    quarnel.volumes(lab, boxes, counts)
    centres = np.zeros((L, 3), np.float32)
    quarnel.centresOfMass(lab, boxes, centres, 0)
    values, vectors = np.zeros((L, 3), np.float32), np.zeros((L, 9), np.float32)
    quarnel.momentOfInertia(lab, boxes, centres, values, vectors)
    record(name + " measures", boxes, counts, centres, values, vectors)

    as_float = np.zeros(lab.shape, np.float32)
    quarnel.labelToFloat(lab, rng.random(L + 3).astype(np.float32), as_float)
    record(name + " labelToFloat", as_float)
    mapped = lab.copy()
    quarnel.relabel(mapped, rng.permutation(L).astype(np.uint32))
    record(name + " relabel", mapped)

    # pore voxels at distances that reach every shell of the table, grains at 0
    dist = np.where(lab == 0, rng.uniform(0.5, 6.0, lab.shape), 0).astype(np.float32)
    offsets, shell = shell_table(5)
    cells = np.zeros_like(lab)
    quarnel.setVoronoi(lab, dist, cells, offsets, shell)
    record(name + " setVoronoi", cells)

    slots = 6
    volume, per_label = np.zeros_like(lab), np.zeros(L, np.uint8)
    table = np.zeros((L, 2 * slots), np.uint32)
    pairs = np.zeros((L * slots // 2 + 1, 2), np.uint32)
    quarnel.labelContacts(lab, volume, per_label, table, pairs)
    record(name + " labelContacts", volume, per_label, table, pairs)
    nz, ny, nx = lab.shape
    found = _chunksums.chunk_contacts(lab, 1, nz - 1, 1, ny - 1, 1, nx - 1, 5, 6, 7, 99, 999)
    record(name + " chunk_contacts", *found)

for name, field, rows, step in (
    ("random field", rng.random((21, 26, 37), np.float32), 40, 1),
    ("solid indicator", (packing > 0).astype(np.float32), 60, 3),
):
    corr = np.zeros((rows, 2))
    sorvix.computeCorrelationFunction(field, corr, step, 0)
    record("correlation " + name, corr)

image = rng.choice(np.array([0, 1, 100, 101, 255], np.uint8), (23, 29, 71))
nodes = rng.integers(-3, 74, (300, 3)).astype(np.int32)
porosity = np.zeros(300, np.float32)
sorvix.porosityFieldBinary(image, nodes, rng.integers(-1, 12, 300).astype(np.int32), porosity)
record("porosityFieldBinary", porosity)

print(json.dumps({"quarnel": quarnel._simd_level, "sorvix": sorvix._simd_level,
                  "chunksums": _chunksums._simd_level, "digests": digests}))
"""


def start_python(code, level):
    env = dict(os.environ, GRAINKIT_SIMD=level, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen(
        [sys.executable, "-c", code],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.fixture(scope="module")
def runs():
    """Level name ("" for no cap) -> what the hashing script printed under that cap."""
    started = {level: start_python(HASH_OUTPUTS, level) for level in ["", *LEVELS]}
    out = {}
    for level, proc in started.items():
        stdout, stderr = proc.communicate(timeout=300)
        assert proc.returncode == 0, stderr
        out[level] = json.loads(stdout)
    return out


def test_the_level_is_the_cap_or_what_the_processor_has(runs):
    native = runs[""]["quarnel"]
    assert native in LEVELS and runs[""]["sorvix"] == runs[""]["chunksums"] == native
    for level in LEVELS:
        expected = LEVELS[min(LEVELS.index(level), LEVELS.index(native))]
        chosen = (runs[level][m] for m in ("quarnel", "sorvix", "chunksums"))
        assert tuple(chosen) == (expected,) * 3


def test_this_run_uses_the_level_it_asked_for():
    """Guards the Makefile's level runs: the cap in this process's environment reached both
    modules."""
    proc = start_python("import quarnel; print(quarnel._simd_level)", "")
    native = proc.communicate(timeout=60)[0].strip()
    cap = os.environ.get("GRAINKIT_SIMD") or native
    expected = LEVELS[min(LEVELS.index(cap), LEVELS.index(native))]
    assert (quarnel._simd_level, sorvix._simd_level) == (expected, expected)


def test_every_level_gives_the_same_bytes(runs):
    native = runs[""]["digests"]
    assert len(native) == 15
    for level in LEVELS:
        differ = [k for k, v in runs[level]["digests"].items() if native[k] != v]
        assert not differ, f"GRAINKIT_SIMD={level} changes {differ}"


@pytest.mark.parametrize("module", ["quarnel", "sorvix"])
@pytest.mark.parametrize("value", ["AVX2", "sse4", "native", " scalar"])
def test_an_unknown_level_fails_the_import(module, value):
    proc = start_python(f"import {module}", value)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode != 0
    last = stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: GRAINKIT_SIMD must be one of scalar, sse2, avx2, avx512")
    assert f"got '{value}'" in last
