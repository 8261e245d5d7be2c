"""Grains cut by a face of the volume, against the faces' own voxels.

``measure``'s ``on_face`` column and ``contacts``' ``on_face`` decide which grains count as whole
(coordination and size distributions of uncut grains). The reference reads the six faces of the
volume directly; the volume's extents differ along every axis, so a face checked against the
wrong extent shows, and each case is one grain touching one face (or none).
"""

from __future__ import annotations

import dask.array as da
import numpy as np
import pytest

import grainkit as gk

SHAPE = (9, 11, 13)

# (name, the slices of a small grain): one per face, one inside, one spanning z.
BOXES = {
    "inside": np.s_[3:6, 4:7, 5:8],
    "z low": np.s_[0:2, 4:6, 4:6],
    "z high": np.s_[7:9, 4:6, 4:6],
    "y low": np.s_[3:5, 0:2, 6:8],
    "y high": np.s_[3:5, 9:11, 6:8],
    "x low": np.s_[5:7, 6:8, 0:2],
    "x high": np.s_[5:7, 6:8, 11:13],
    "one short of z high": np.s_[6:8, 1:3, 9:11],
    "one short of x high": np.s_[1:3, 1:3, 10:12],
}


def faces_reference(labels):
    """Labels present in any of the six face planes."""
    faces = [labels[0], labels[-1], labels[:, 0], labels[:, -1], labels[:, :, 0], labels[:, :, -1]]
    return set(np.unique(np.concatenate([f.ravel() for f in faces]))) - {0}


def one_grain(name):
    labels = np.zeros(SHAPE, np.uint32)
    labels[BOXES[name]] = 1
    return labels


def all_grains():
    labels = np.zeros(SHAPE, np.uint32)
    for i, box in enumerate(BOXES.values(), start=1):
        labels[box] = i
    return labels


@pytest.mark.parametrize("name", list(BOXES))
def test_measure_flags_the_grain_of_each_face(name):
    labels = one_grain(name)
    table = gk.measure(labels)
    assert bool(table["on_face"][0]) == (1 in faces_reference(labels))


@pytest.mark.parametrize("chunks", [None, (4, 5, 6), (9, 2, 7)], ids=["numpy", "even", "uneven"])
def test_measure_and_contacts_agree_with_the_faces(chunks):
    labels = all_grains()
    cut = faces_reference(labels)
    volume = labels if chunks is None else da.from_array(labels, chunks=chunks)
    table = gk.measure(volume)
    assert {int(v) for v in table["label"][table["on_face"]]} == cut
    net = gk.contacts(volume)
    assert {int(v) for v in net.labels[net.on_face]} == cut
