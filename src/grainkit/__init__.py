"""grainkit: 3-D image analysis of granular and porous materials.

Label volumes in, tables out: per-grain measurements, contacts, set Voronoi cells, correlation
functions, porosity maps and mesh curvatures, on NumPy arrays and on dask arrays larger than
memory. The native kernels live in the extension modules ``quarnel`` and ``sorvix``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from . import _openmp  # noqa: F401  (first: before any kernel module is loaded)

#: Where each public name lives. The modules are imported on first use of one of their
#: names, so that ``import grainkit`` costs little more than NumPy's import.
_HOME = {
    "Contacts": "_contacts",
    "contacts": "_contacts",
    "correlation": "_correlation",
    "correlation_rows": "_correlation",
    "write_mesh": "_export",
    "write_meshes": "_export",
    "write_vti": "_export",
    "Fabric": "_fabric",
    "fabric": "_fabric",
    "open_volume": "_io",
    "read_volume": "_io",
    "write_volume": "_io",
    "write_zarr": "_io",
    "NotLabelsWarning": "_labels",
    "map_labels": "_mapping",
    "paint": "_mapping",
    "remove_small": "_mapping",
    "renumber": "_mapping",
    "measure": "_measure",
    "PoreNetwork": "_pores",
    "Transport": "_pores",
    "formation_factor": "_pores",
    "local_thickness": "_pores",
    "permeability": "_pores",
    "pore_network": "_pores",
    "pore_size_distribution": "_pores",
    "tortuosity": "_pores",
    "porosity_map": "_porosity",
    "sample_mask": "_sample",
    "Phases": "_segment",
    "binarise": "_segment",
    "segment": "_segment",
    "segment_parameters": "_segment",
    "separate": "_segment",
    "SizeDistribution": "_shape",
    "size_distribution": "_shape",
    "ContactChanges": "_strain",
    "Strain": "_strain",
    "contact_changes": "_strain",
    "strain": "_strain",
    "curvatures": "_surfaces",
    "grain_mesh": "_surfaces",
    "grain_meshes": "_surfaces",
    "rasterise": "_surfaces",
    "Table": "_table",
    "track": "_track",
    "cell_porosity": "_voronoi",
    "distance_map": "_voronoi",
    "set_voronoi": "_voronoi",
    "shell_table": "_voronoi",
}

if TYPE_CHECKING:
    from ._contacts import Contacts as Contacts
    from ._contacts import contacts as contacts
    from ._correlation import correlation as correlation
    from ._correlation import correlation_rows as correlation_rows
    from ._export import write_mesh as write_mesh
    from ._export import write_meshes as write_meshes
    from ._export import write_vti as write_vti
    from ._fabric import Fabric as Fabric
    from ._fabric import fabric as fabric
    from ._io import open_volume as open_volume
    from ._io import read_volume as read_volume
    from ._io import write_volume as write_volume
    from ._io import write_zarr as write_zarr
    from ._labels import NotLabelsWarning as NotLabelsWarning
    from ._mapping import map_labels as map_labels
    from ._mapping import paint as paint
    from ._mapping import remove_small as remove_small
    from ._mapping import renumber as renumber
    from ._measure import measure as measure
    from ._pores import PoreNetwork as PoreNetwork
    from ._pores import Transport as Transport
    from ._pores import formation_factor as formation_factor
    from ._pores import local_thickness as local_thickness
    from ._pores import permeability as permeability
    from ._pores import pore_network as pore_network
    from ._pores import pore_size_distribution as pore_size_distribution
    from ._pores import tortuosity as tortuosity
    from ._porosity import porosity_map as porosity_map
    from ._sample import sample_mask as sample_mask
    from ._segment import Phases as Phases
    from ._segment import binarise as binarise
    from ._segment import segment as segment
    from ._segment import segment_parameters as segment_parameters
    from ._segment import separate as separate
    from ._shape import SizeDistribution as SizeDistribution
    from ._shape import size_distribution as size_distribution
    from ._strain import ContactChanges as ContactChanges
    from ._strain import Strain as Strain
    from ._strain import contact_changes as contact_changes
    from ._strain import strain as strain
    from ._surfaces import curvatures as curvatures
    from ._surfaces import grain_mesh as grain_mesh
    from ._surfaces import grain_meshes as grain_meshes
    from ._surfaces import rasterise as rasterise
    from ._table import Table as Table
    from ._track import track as track
    from ._voronoi import cell_porosity as cell_porosity
    from ._voronoi import distance_map as distance_map
    from ._voronoi import set_voronoi as set_voronoi
    from ._voronoi import shell_table as shell_table


def __getattr__(name: str) -> Any:
    home = _HOME.get(name)
    if home is None:
        raise AttributeError(f"module 'grainkit' has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(f"{__name__}.{home}"), name)
    globals()[name] = value  # found directly from now on
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOME})


__version__ = "0.2.0"

__all__ = ["shell_table"]
__all__ += ["set_voronoi", "distance_map", "cell_porosity", "correlation", "correlation_rows"]
__all__ += ["curvatures", "grain_mesh", "rasterise", "porosity_map"]
__all__ += ["Table", "measure", "Contacts", "contacts", "read_volume", "write_volume"]
__all__ += ["remove_small", "renumber", "map_labels", "paint"]
__all__ += ["open_volume", "write_zarr", "Fabric", "fabric"]
__all__ += ["size_distribution", "SizeDistribution", "write_mesh", "write_vti"]
__all__ += ["segment", "binarise", "separate", "sample_mask", "NotLabelsWarning"]
__all__ += ["local_thickness", "pore_size_distribution", "pore_network", "PoreNetwork"]
__all__ += ["permeability", "formation_factor", "tortuosity", "Transport"]
__all__ += ["grain_meshes", "write_meshes"]
__all__ += ["track", "strain", "Strain", "contact_changes", "ContactChanges"]
__all__ += ["Phases", "segment_parameters"]
