"""
Measure a packing
=================

One call gives a table with a row per grain: voxel count, volume, centroid, bounding box,
principal moments and axes, and the shape descriptors derived from them (equivalent diameter,
elongation, flatness).

We measure a small synthetic packing of touching sand-like grains.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(64, mean_radius=5, seed=1)
grains = gk.measure(labels, spacing=0.01)  # voxels of 10 µm: lengths in mm
print(grains)

# %%
# The table's columns are NumPy arrays; several values per row keep their shape.
print(grains.columns)
print(grains["centroid"].shape, grains["axes"].shape)

# %%
# ``to_pandas()`` flattens them (``centroid_z``, ``centroid_y``, ...) for analysis, and
# ``to_csv(path)`` writes the same columns to a file.
df = grains.to_pandas()
print(df[["label", "volume", "equivalent_diameter", "elongation", "flatness"]].describe())

# %%
# A slice through the packing with the centroids of the grains it cuts, and the size and shape
# distributions. Grains cut by the faces of the volume are kept here; drop them with the
# ``bbox`` column when they would bias the statistics.
z = 32
bbox = grains["bbox"]
cut = (bbox[:, 0] <= z) & (bbox[:, 1] >= z)
inside = (bbox[:, [0, 2, 4]] > 0).all(1) & (bbox[:, [1, 3, 5]] < 63).all(1)

fig, ax = plt.subplots(1, 3, figsize=(11, 3.6), layout="constrained")
ax[0].imshow(np.ma.masked_equal(labels[z], 0) % 20, cmap="tab20", interpolation="none")
cy, cx = grains["centroid"][cut, 1] / 0.01, grains["centroid"][cut, 2] / 0.01
ax[0].plot(cx, cy, "k.", ms=3)
ax[0].set_title(f"slice z = {z}: {cut.sum()} grains")
ax[0].set_axis_off()
ax[1].hist(grains["equivalent_diameter"][inside], bins=20, color="tab:blue")
ax[1].set_xlabel("equivalent diameter (mm)")
ax[1].set_ylabel("grains not cut by a face")
ax[2].scatter(grains["elongation"][inside], grains["flatness"][inside], s=8)
ax[2].set_xlabel("elongation (intermediate / long)")
ax[2].set_ylabel("flatness (short / intermediate)")
ax[2].set_xlim(0.4, 1.02)
ax[2].set_ylim(0.4, 1.02)
plt.show()
