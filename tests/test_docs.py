"""Help in the editor: every public grainkit function has a numpydoc docstring with Parameters and
Returns (unless it returns None), and every function of the kernel stubs has a docstring with its
parameters and errors."""

from __future__ import annotations

import ast
import inspect
import re
from pathlib import Path

import pytest

import grainkit

ROOT = Path(__file__).resolve().parent.parent
STUBS = ROOT / "stubs"
KERNEL_PAGES = ROOT / "docs" / "reference"


def public_functions():
    # Read at run time: the public API grows, and every new name must come with its docstring.
    names = getattr(grainkit, "__all__", [])
    return [n for n in names if inspect.isroutine(getattr(grainkit, n, None))]


@pytest.mark.parametrize("name", public_functions())
def test_grainkit_function_has_numpydoc(name):
    docscrape = pytest.importorskip("numpydoc.docscrape")
    func = getattr(grainkit, name)
    assert func.__doc__, f"grainkit.{name} has no docstring"
    doc = docscrape.FunctionDoc(func)
    assert doc["Summary"], f"grainkit.{name}: no summary line"
    documented = {p.name for p in doc["Parameters"]}
    params = [
        p.name
        for p in inspect.signature(func).parameters.values()
        if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
    ]
    missing = [p for p in params if not any(p in d.replace(" ", "").split(",") for d in documented)]
    assert not missing, f"grainkit.{name}: parameters not documented: {missing}"
    # A function annotated to return None (a writer) has nothing to put under Returns.
    returns_none = inspect.signature(func).return_annotation in (None, "None")
    assert doc["Returns"] or doc["Yields"] or returns_none, f"grainkit.{name}: no Returns section"


def stub_functions():
    found = []
    for path in sorted(STUBS.glob("*.pyi")):
        tree = ast.parse(path.read_text())
        found += [
            pytest.param(f, id=f"{path.stem}.{f.name}")
            for f in tree.body
            if isinstance(f, ast.FunctionDef)
        ]
    return found


@pytest.mark.parametrize("func", stub_functions())
def test_stub_function_has_docstring(func):
    doc = ast.get_docstring(func)
    assert doc, f"{func.name}: no docstring in the stub"
    assert "Parameters\n----------" in doc and "Raises\n------" in doc, func.name
    for arg in func.args.posonlyargs + func.args.args:
        assert f"\n{arg.arg} : " in doc, f"{func.name}: parameter {arg.arg} not documented"


@pytest.mark.parametrize("func", stub_functions())
def test_kernel_reference_page_matches_the_stub(func):
    # The kernel reference (docs/reference) is written by hand: it must name every kernel, with
    # the arguments of its stub, in order.
    pages = " ".join(p.read_text() for p in KERNEL_PAGES.glob("*.rst"))
    found = re.findall(rf"^\.\. py:function:: {func.name}\(([^)]*)\)", pages, flags=re.M)
    assert len(found) == 1, f"{func.name}: {len(found)} entries in docs/reference"
    documented = [a.strip() for a in found[0].split(",") if a.strip() not in ("", "/")]
    assert documented == [a.arg for a in func.args.posonlyargs + func.args.args], func.name


def test_both_kernel_stubs_are_checked():
    assert {p.stem for p in STUBS.glob("*.pyi")} >= {"quarnel", "sorvix"}
