"""Time every kernel of two builds of a module in one process, calls alternating between them.

    python bench/compare_builds.py OLD.so NEW.so [--rounds 15]

The module (quarnel or sorvix) is the one the file names.

On a shared machine the load moves between two runs of a benchmark by more than the few per cent
that a change may cost; alternating single calls of the two builds on the same arrays puts both
under the same load, and the processor time of the process (all its threads), unlike the wall
time, does not count the time the kernel waited for a core. Each kernel is called ``--rounds``
times per build (after one warm-up call each); the table gives the median processor time of
each build and new / old. The quarnel workloads are those of
bench_measure (256^3 packing), bench_mapping (with labelContacts also on its chains of grains and
dense sand packing) and bench_growth (128^3, D = 8; 25,641 tetrahedra);
the sorvix ones those of bench_sorvix (655,362-vertex icosphere, 256^3 pore image with nodes 11
apart) and a 128^3 correlation (nRows 50).
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import statistics
import time

import numpy as np

from bench_mapping import chained_grains
from bench_sorvix import pore_image
from common import log
from grainkit import shell_table
from grainkit.synthetic import default_grains, icosphere, make_packing, make_sand_packing


def load(path):
    """The extension module in ``path``, loaded under its own name without replacing another."""
    name = os.path.basename(path).split(".")[0]
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def sorvix_workloads():
    """Kernel name -> function of a sorvix module making one call on fixed arrays."""
    field = (make_packing((128,) * 3, default_grains(128), seed=0) > 0).astype(np.float32)
    correlation = np.zeros((50, 2))
    vertices, faces = icosphere(8)
    image = pore_image(256)
    axis = np.arange(0, 256, 11)
    nodes = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), -1).reshape(-1, 3)
    nodes = nodes.astype(np.int32)
    widths = np.full(len(nodes), 5, np.int32)
    porosity = np.zeros(len(nodes), np.float32)
    return {
        f"computeCorrelationFunction step {step}, {threads} thread(s)": (
            lambda s, step=step, threads=threads: s.computeCorrelationFunction(
                field, correlation, step, threads
            )
        )
        for step in (1, 4)
        for threads in (1, 2)
    } | {
        "computeCurvatures (NumPy input)": lambda s: s.computeCurvatures(faces, vertices),
        "porosityFieldBinary": lambda s: s.porosityFieldBinary(image, nodes, widths, porosity),
    }


def contacts_on(labels):
    """A labelContacts call on ``labels`` with outputs of its own (32 slots per label)."""
    L = int(labels.max()) + 1
    cv, cc = np.zeros_like(labels), np.zeros(L, np.uint8)
    table, pairs = np.zeros((L, 64), np.uint32), np.zeros((32 * L + 1, 2), np.uint32)

    def contacts(q):
        cc[:] = 0
        q.labelContacts(labels, cv, cc, table, pairs)

    return contacts


def workloads():
    """Kernel name -> function of a quarnel module making one call on fixed arrays."""
    labels = make_packing((256,) * 3, default_grains(256), seed=0)
    L = int(labels.max()) + 1
    boxes = np.zeros((L, 6), np.uint16)
    counts = np.zeros(L, np.uint32)
    centres = np.zeros((L, 3), np.float32)
    values, vectors = np.zeros((L, 3), np.float32), np.zeros((L, 9), np.float32)
    lut = np.random.default_rng(0).permutation(L).astype(np.uint32)
    lut[0] = 0
    scratch = labels.copy()
    floats = np.zeros(labels.shape, np.float32)

    grains = make_packing((128,) * 3, default_grains(128), seed=0)
    offsets, shell = shell_table(8)
    from scipy import ndimage, spatial

    dist = ndimage.distance_transform_edt(grains == 0).astype(np.float32)
    grown = np.zeros_like(grains)
    rng = np.random.default_rng(0)
    nodes = (rng.random((3900, 3)) * 127).astype(np.float32)
    conn = spatial.Delaunay(nodes.astype(np.float64)).simplices.astype(np.uint32)
    tets = np.zeros((128,) * 3, np.uint32)

    def relabel(q):
        scratch[...] = labels  # the copy is part of both builds' times alike
        q.relabel(scratch, lut)

    return {
        "boundingBoxes": lambda q: q.boundingBoxes(labels, boxes),
        "volumes": lambda q: q.volumes(labels, boxes, counts),
        "centresOfMass": lambda q: q.centresOfMass(labels, boxes, centres, 1),
        "momentOfInertia": lambda q: q.momentOfInertia(labels, boxes, centres, values, vectors),
        "relabel (with a copy)": relabel,
        "labelToFloat": lambda q: q.labelToFloat(labels, lut.astype(np.float32), floats),
        "labelContacts": contacts_on(labels),
        "labelContacts (chains, 17 % solid)": contacts_on(chained_grains(256, seed=0)),
        "labelContacts (sand, 59 % solid)": contacts_on(
            make_sand_packing(256, mean_radius=8, density=0.6, seed=1)
        ),
        "setVoronoi": lambda q: q.setVoronoi(grains, dist, grown, offsets, shell),
        "tetPixelLabel, 1 thread": lambda q: q.tetPixelLabel(tets, conn, nodes, 1),
        "tetPixelLabel, 2 threads": lambda q: q.tetPixelLabel(tets, conn, nodes, 2),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--only", nargs="+", help="kernels whose names start with these")
    args = ap.parse_args()
    builds = {"old": load(args.old), "new": load(args.new)}
    log("making the workloads ...")
    calls = sorvix_workloads() if builds["new"].__name__ == "sorvix" else workloads()
    print(f"Median processor time of {args.rounds} calls per build, alternating; new / old.\n")
    print("| kernel | old (s) | new (s) | new / old |")
    print("| --- | --- | --- | --- |")
    for name, call in calls.items():
        if args.only and not name.startswith(tuple(args.only)):
            continue
        log(f"{name} ...")
        times = {"old": [], "new": []}
        for q in builds.values():
            call(q)
        for i in range(args.rounds):
            for key in ("old", "new") if i % 2 == 0 else ("new", "old"):
                q = builds[key]
                t = time.process_time()
                call(q)
                times[key].append(time.process_time() - t)
        old, new = (statistics.median(times[k]) for k in ("old", "new"))
        print(f"| {name} | {old:.4g} | {new:.4g} | {new / old:.3f} |", flush=True)


if __name__ == "__main__":
    main()
