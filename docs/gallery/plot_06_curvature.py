"""
Curvature of a grain
====================

The surface of one grain as a triangle mesh, and its mean and Gaussian curvature at every
vertex. :func:`grainkit.grain_mesh` smooths the grain's voxels and runs marching cubes on its
box; :func:`grainkit.curvatures` gives the curvatures and the area of each vertex. On a sphere
of radius ``r`` the mean curvature is ``-1/r`` (outward normals) and the Gaussian one ``1/r²``.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(64, mean_radius=9, seed=7)
grains = gk.measure(labels)
bbox = grains["bbox"]
inner = (bbox[:, [0, 2, 4]] > 1).all(1) & (bbox[:, [1, 3, 5]] < 62).all(1)
k = int(np.argmax(np.where(inner, grains["voxels"], 0)))  # the largest grain not cut by a face
label = int(grains["label"][k])
# A Gaussian of 2 voxels smooths the voxel staircase away; 0 would contour the voxels as they are.
vertices, faces = gk.grain_mesh(labels, label, sigma=2.0)
mean, gaussian, area = gk.curvatures(vertices, faces)

r = grains["equivalent_diameter"][k] / 2
print(f"grain {label}: {len(vertices)} vertices, equivalent radius {r:.1f} voxels")
print(f"median H x r = {np.nanmedian(mean) * r:.2f}")
print(f"median K x r² = {np.nanmedian(gaussian) * r * r:.2f}")
# The Gauss-Bonnet theorem: the total Gaussian curvature of a closed surface is 4 pi.
print(f"total Gaussian curvature / 4 pi = {np.nansum(gaussian * area) / (4 * np.pi):.3f}")

# %%
# The mesh coloured by mean curvature, and the distribution of both curvatures scaled by the
# equivalent radius (-1 and 1 for a sphere). The flat patches (H near 0) are where neighbours
# press on the grain: its contacts.
fig = plt.figure(figsize=(10, 4), layout="constrained")
ax = fig.add_subplot(1, 2, 1, projection="3d")
surf = ax.plot_trisurf(
    vertices[:, 2], vertices[:, 1], faces, vertices[:, 0], cmap="viridis", linewidth=0
)
surf.set_array(np.nanmean(mean[faces], axis=1) * r)
surf.set_clim(-2, 0)
ax.set_box_aspect(np.ptp(vertices[:, ::-1], axis=0))
ax.set_axis_off()
fig.colorbar(surf, ax=ax, shrink=0.7, label="H x r")
ax = fig.add_subplot(1, 2, 2)
ax.hist(mean * r, bins=40, range=(-3, 1), alpha=0.7, label="H x r")
ax.hist(gaussian * r * r, bins=40, range=(-1, 3), alpha=0.7, label="K x r²")
ax.set_xlabel("curvature x equivalent radius")
ax.set_ylabel("vertices")
ax.legend()
plt.show()
