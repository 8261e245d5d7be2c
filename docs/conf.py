"""Sphinx configuration of grainkit's documentation: ``make docs`` builds it into docs/_build/html.

Everything is built offline: no intersphinx inventories are fetched, the gallery runs at small
sizes, and the benchmark figure is drawn from the committed results of ``make bench``.
"""

from __future__ import annotations

import sys
from pathlib import Path

# grainkit is imported as installed (``make docs`` installs the checkout first, with its native
# helper modules); a development tree works with PYTHONPATH=src and the modules built there.
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_figure  # noqa: E402

from grainkit import __version__ as release  # noqa: E402

project = "grainkit"
author = "the grainkit developers"
copyright = "the grainkit developers"
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

# No network: intersphinx stays off, and MathJax is only referenced, never fetched at build time.
exclude_patterns = ["_build", "_generated/*.rst", "gallery/README.rst", "**/_*.rst"]
root_doc = "index"
default_role = "code"
nitpicky = False
# Kernel pages have a heading per function: the object entries would repeat it in the page TOC.
toc_object_entries = False

autosummary_generate = True
autodoc_typehints = "none"
autodoc_default_options = {"members": False}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "show_memory": False,
    "min_reported_time": 1,
}

html_theme = "pydata_sphinx_theme"
html_title = f"grainkit {release}"
html_static_path = ["_static"]
html_css_files = ["custom.css"]
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "header_links_before_dropdown": 6,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_sidebars = {"index": [], "benchmarks": []}
html_show_sourcelink = False
html_copy_source = False


# Sections of the grainkit page, by the module a public name is defined in; a module not listed
# here gets a section of its own name, so that no public name is ever left out.
API_SECTIONS = {
    "measure": "Grains and contacts",
    "table": "Grains and contacts",
    "contacts": "Grains and contacts",
    "voronoi": "Set Voronoi cells",
    "correlation": "Fields: correlation and porosity",
    "porosity": "Fields: correlation and porosity",
    "surfaces": "Surfaces and meshes",
    "mapping": "Label mapping",
    "io": "Files",
}


def write_api_page(path):
    """The grainkit reference page: an autosummary of ``grainkit.__all__`` at build time."""
    import grainkit

    sections = {}
    for name in getattr(grainkit, "__all__", []):
        module = getattr(getattr(grainkit, name), "__module__", "grainkit").rsplit(".", 1)[-1]
        sections.setdefault(API_SECTIONS.get(module, module), []).append(name)
    order = list(dict.fromkeys(API_SECTIONS.values()))
    lines = [
        "grainkit functions",
        "==================",
        "",
        ".. automodule:: grainkit",
        "   :no-members:",
        "   :no-index:",
        "",
        ".. currentmodule:: grainkit",
        "",
    ]
    for title in sorted(sections, key=lambda t: (order.index(t) if t in order else len(order), t)):
        lines += [title, "-" * len(title), "", ".. autosummary::", "   :toctree: generated", ""]
        lines += [f"   {n}" for n in sections[title]] + [""]
    text = "\n".join(lines)
    if not path.is_file() or path.read_text() != text:
        path.write_text(text)


write_api_page(HERE / "reference" / "grainkit.rst")


def setup(app):
    # The benchmark figure and table are drawn from the committed JSON on every build.
    bench_figure.build(HERE / "_static" / "bench" / "results.json", HERE / "_generated")
