"""grainkit: 3-D image analysis of granular and porous materials.

Label volumes in, tables out: per-grain measurements, contacts, set Voronoi cells, correlation
functions, porosity maps and mesh curvatures, on NumPy arrays and on dask arrays larger than
memory. The native kernels live in the extension modules ``quarnel`` and ``sorvix``.
"""

from __future__ import annotations

from . import _openmp  # noqa: F401  (first: before any kernel module is loaded)
from ._contacts import Contacts, contacts
from ._correlation import correlation, correlation_rows
from ._export import write_mesh, write_meshes, write_vti
from ._fabric import Fabric, fabric
from ._io import open_volume, read_volume, write_volume, write_zarr
from ._labels import NotLabelsWarning
from ._mapping import map_labels, paint, remove_small, renumber
from ._measure import measure
from ._pores import (
    PoreNetwork,
    Transport,
    formation_factor,
    local_thickness,
    permeability,
    pore_network,
    pore_size_distribution,
    tortuosity,
)
from ._porosity import porosity_map
from ._sample import sample_mask
from ._segment import Phases, binarise, segment, segment_parameters, separate
from ._shape import SizeDistribution, size_distribution
from ._strain import ContactChanges, Strain, contact_changes, strain
from ._surfaces import curvatures, grain_mesh, grain_meshes, rasterise
from ._table import Table
from ._track import track
from ._voronoi import cell_porosity, distance_map, set_voronoi, shell_table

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
