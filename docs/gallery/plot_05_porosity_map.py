"""
Porosity map
============

A local porosity field: the pore fraction of a cube window around each node of a regular grid.
It shows where a sample is looser or denser, here in a sample whose lower half is a dense
packing and whose upper half is a loose one.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

dense = make_sand_packing(64, mean_radius=5, seed=5)
loose = make_sand_packing(64, mean_radius=5, density=0.45, seed=6)
solid = np.concatenate([dense[:32] > 0, loose[32:] > 0])  # dense below z = 32

# %%
# Windows of half width 6 (13 voxels a side) on nodes every 4 voxels. ``pore_value=False``
# says that False marks the pores of this solid mask.
porosity, (nz, ny, nx) = gk.porosity_map(solid, 6, step=4, pore_value=False)
print(porosity.shape, "nodes along z:", nz)
print(
    f"porosity below z = 32: {porosity[nz < 26].mean():.3f}, above: {porosity[nz > 38].mean():.3f}"
)

# %%
# A vertical section through the sample and the porosity map in the same plane.
j = len(ny) // 2
fig, ax = plt.subplots(1, 2, figsize=(9, 4), layout="constrained")
ax[0].imshow(solid[:, ny[j]], cmap="gray_r", interpolation="none", origin="lower")
ax[0].set_title(f"solid, section y = {ny[j]}")
ax[0].set_xlabel("x")
ax[0].set_ylabel("z")
extent = (nx[0] - 2, nx[-1] + 2, nz[0] - 2, nz[-1] + 2)
im = ax[1].imshow(porosity[:, j], cmap="viridis", origin="lower", extent=extent)
ax[1].set_xlim(ax[0].get_xlim())
ax[1].set_ylim(ax[0].get_ylim())
ax[1].set_title("porosity, windows of 13 voxels")
ax[1].set_xlabel("x")
fig.colorbar(im, ax=ax[1], label="pore fraction")
plt.show()
