"""
A chunked volume with dask
==========================

The same grainkit calls work on a :class:`dask.array.Array`, chunk by chunk, with the results
of the in-memory call: grains and contacts that cross chunk borders are merged exactly, and
volumes such as the set Voronoi cells come back lazy, to be written chunk by chunk. Here a small
packing is stored as zarr in chunks smaller than its grains to show it; in practice the store
is far larger than memory.
"""

import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(64, mean_radius=6, seed=9)
store = Path(tempfile.mkdtemp()) / "labels.zarr"
gk.write_zarr(labels, store, chunks=24)  # uneven last chunks, grains cut everywhere

lazy = gk.open_volume(store)  # nothing is read yet
print(lazy)

# %%
# ``measure`` adds per-label sums (counts, coordinate sums, second moments) from every chunk,
# so grains split between chunks get the in-memory values.
chunked = gk.measure(lazy)
direct = gk.measure(labels)
print(len(chunked), "grains")
print("volumes identical:", np.array_equal(chunked["voxels"], direct["voxels"]))
print("largest centroid difference:", np.abs(chunked["centroid"] - direct["centroid"]).max())

# %%
# Contacts are found with a one-voxel halo between chunks, numbered as the in-memory scan
# numbers them.
net = gk.contacts(lazy)
print("same contacts, same numbering:", np.array_equal(net.pairs, gk.contacts(labels).pairs))

# %%
# ``set_voronoi`` returns a lazy volume, computed through an overlap of the reach between
# chunks; ``write_zarr`` would write it chunk by chunk. Here we compute it to compare.
cells = gk.set_voronoi(lazy)
print(cells)
cells = cells.compute()
print("cells identical to the in-memory call:", np.array_equal(cells, gk.set_voronoi(labels)))

# %%
# The chunk grid over a slice of the grains and of their cells: every grain crossing a dashed
# line was measured in pieces.
z = 30
fig, ax = plt.subplots(1, 2, figsize=(9, 4.6), layout="constrained")
ax[0].imshow(np.ma.masked_equal(labels[z], 0) % 20, cmap="tab20", interpolation="none")
ax[0].set_title("grains, slice z = 30")
ax[1].imshow(cells[z] % 20, cmap="tab20", interpolation="none")
ax[1].set_title("set Voronoi cells")
for a in ax:
    for edge in np.cumsum(lazy.chunks[1])[:-1]:
        a.axhline(edge - 0.5, color="k", ls="--", lw=1)
    for edge in np.cumsum(lazy.chunks[2])[:-1]:
        a.axvline(edge - 0.5, color="k", ls="--", lw=1)
    a.set_axis_off()
fig.suptitle("chunks of 24³ voxels (dashed)")
plt.show()

# %%
# The store was only needed for this example.
import shutil  # noqa: E402

shutil.rmtree(store.parent)
