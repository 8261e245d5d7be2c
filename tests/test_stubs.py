"""The type stubs: installed next to the modules, matching the real functions, and accepted by mypy
for correct calls and refused for wrong ones."""

from __future__ import annotations

import ast
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quarnel
import sorvix

MODULES = [quarnel, sorvix]


def stub_functions(module):
    path = Path(module.__file__).parent / f"{module.__name__}.pyi"
    assert path.is_file(), f"{path} is not installed"
    tree = ast.parse(path.read_text())
    return {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stubs_match_the_modules(module):
    funcs = stub_functions(module)
    real = {n for n in dir(module) if not n.startswith("_") and callable(getattr(module, n))}
    assert set(funcs) == real
    for name, f in funcs.items():
        # pybind11 puts the real signature on the first line of the docstring.
        first = getattr(module, name).__doc__.splitlines()[0]
        n_args = len(re.findall(r"\barg\d+:", first))
        assert len(f.args.posonlyargs) == n_args, name
        assert not f.args.args and not f.args.kwonlyargs and f.args.vararg is None, name


GOOD = """
import numpy as np
import quarnel
import sorvix

labels = np.zeros((4, 5, 6), np.uint32)
boxes = np.zeros((2, 6), np.uint16)
quarnel.boundingBoxes(labels, boxes)
counts = np.zeros(2, np.uint32)
quarnel.volumes(labels, boxes, counts)
centres = np.zeros((2, 3), np.float32)
quarnel.centresOfMass(labels, boxes, centres, 1)
quarnel.relabel(labels, [0, 1])
verts = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
rows: list[list[float]] = sorvix.computeCurvatures([[0, 1, 2]], verts)
s2 = np.zeros((3, 2))
sorvix.computeCorrelationFunction(labels, s2, 1, 0)
"""

BAD = """
import numpy as np
import quarnel
import sorvix

labels = np.zeros((4, 5, 6), np.uint32)
boxes = np.zeros((2, 6), np.uint16)
quarnel.boundingBoxes(labels, boxes=boxes)
x: int = quarnel.boundingBoxes(labels, boxes)
quarnel.centresOfMass(labels, boxes, np.zeros((2, 3), np.float32), 1.5)
sorvix.porosityFieldBinary(labels, [[0, 0, 0]], [1])
"""


def run_mypy(tmp_path, source):
    pytest.importorskip("mypy")
    f = tmp_path / "example.py"
    f.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--strict", str(f)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_mypy_accepts_correct_calls(tmp_path):
    r = run_mypy(tmp_path, GOOD)
    assert r.returncode == 0, r.stdout + r.stderr


def test_mypy_refuses_wrong_calls(tmp_path):
    r = run_mypy(tmp_path, BAD)
    assert r.returncode == 1, r.stdout + r.stderr
    errors = [line for line in r.stdout.splitlines() if ": error:" in line]
    lines = {int(e.split(":")[1]) for e in errors}
    # keyword argument, None used as int, float minVolume, missing argument
    assert lines == {8, 9, 10, 11}, r.stdout
