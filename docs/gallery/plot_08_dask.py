"""
A chunked volume with dask
==========================

The same grainkit calls work on a :class:`dask.array.Array`, chunk by chunk, with the results
of the in-memory call: grains and contacts that cross chunk borders are merged exactly. Here a
small volume is cut into chunks smaller than its grains to show it; in practice the volume
comes from a zarr store or a TIFF opened lazily, and is far larger than memory.
"""

import dask.array as da
import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(64, mean_radius=6, seed=9)
lazy = da.from_array(labels, chunks=(24, 24, 24))  # uneven last chunks, grains cut everywhere
print(lazy)

# %%
# ``measure`` adds per-label sums (counts, coordinate sums, second moments) from every chunk,
# so grains split between chunks get exactly the in-memory values.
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
# The chunk grid over a slice: every grain crossing a dashed line was measured in pieces.
z = 30
fig, ax = plt.subplots(figsize=(5, 5), layout="constrained")
ax.imshow(np.ma.masked_equal(labels[z], 0) % 20, cmap="tab20", interpolation="none")
for edge in np.cumsum(lazy.chunks[1])[:-1]:
    ax.axhline(edge - 0.5, color="k", ls="--", lw=1)
for edge in np.cumsum(lazy.chunks[2])[:-1]:
    ax.axvline(edge - 0.5, color="k", ls="--", lw=1)
ax.set_title("slice z = 30 and the chunks of 24³ voxels")
ax.set_axis_off()
plt.show()
