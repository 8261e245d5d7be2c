"""
Set Voronoi cells
=================

:func:`grainkit.set_voronoi` shares the pore space out between the grains: every pore voxel
goes to the grain whose *surface* is nearest (the set Voronoi tessellation, which follows the
grains' shapes, unlike a Voronoi tessellation of their centres). The whole volume is filled,
faces included, and the distance map is computed for you. The porosity of each cell is a local
measure of how loosely each grain is packed.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(64, mean_radius=6, seed=3)
cells = gk.set_voronoi(labels)
print("pore voxels left unassigned:", int((cells == 0).sum()))

# %%
# The cells keep the grains' labels; the porosity of a cell is the share of it that its grain
# does not fill.
table = gk.cell_porosity(labels, cells)  # label, voxels, cell_voxels, porosity
porosity = table["porosity"]
print(f"{len(table)} cells, median porosity {np.median(porosity):.3f}")

# %%
# A slice of the grains and of their cells (same colours), and the porosity of every cell.
z = 32
fig, ax = plt.subplots(1, 3, figsize=(11, 3.6), layout="constrained")
ax[0].imshow(np.ma.masked_equal(labels[z], 0) % 20, cmap="tab20", interpolation="none")
ax[0].set_title("grains")
ax[1].imshow(np.ma.masked_equal(cells[z], 0) % 20, cmap="tab20", interpolation="none")
ax[1].contour(labels[z] > 0, [0.5], colors="k", linewidths=0.6)
ax[1].set_title("set Voronoi cells")
for a in ax[:2]:
    a.set_axis_off()
ax[2].hist(porosity, bins=25, color="tab:purple")
ax[2].set_xlabel("cell porosity")
ax[2].set_ylabel("cells")
plt.show()
