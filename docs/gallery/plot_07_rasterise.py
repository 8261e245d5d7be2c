"""
Rasterising a mesh
==================

A tetrahedral mesh (from a finite-element model, say) drawn into a voxel grid: every voxel
whose grid point lies in a tetrahedron gets that tetrahedron's number, by an exact inside test,
so faces shared by two tetrahedra leave no gap.
"""

import matplotlib.pyplot as plt
import numpy as np
from scipy.spatial import Delaunay

import grainkit as gk

rng = np.random.default_rng(8)
# Nodes on and inside a ball of radius 24 centred in a 64^3 grid, coordinates (z, y, x).
direction = rng.normal(size=(300, 3))
direction /= np.linalg.norm(direction, axis=1, keepdims=True)
radius = 24 * np.concatenate([np.ones(200), rng.random(100) ** (1 / 3)])
nodes = 32 + direction * radius[:, None]
tetrahedra = Delaunay(nodes).simplices
print(f"{len(tetrahedra)} tetrahedra on {len(nodes)} nodes")

# %%
# Tetrahedron ``t`` writes ``t + 1``, so that 0 stays the background.
volume = gk.rasterise(tetrahedra, nodes, (64, 64, 64))
inside = volume > 0
print(f"{inside.sum()} voxels inside the mesh; the ball holds {4 / 3 * np.pi * 24**3:.0f}")
print("tetrahedra holding at least one grid point:", len(np.unique(volume[inside])))

# %%
# ``labels=`` writes a value of your own per tetrahedron instead, e.g. a material number:
# here, tetrahedra in the upper half of the ball are material 2.
material = np.where(nodes[tetrahedra].mean(1)[:, 0] > 32, 2, 1)
phases = gk.rasterise(tetrahedra, nodes, (64, 64, 64), labels=material)

fig, ax = plt.subplots(1, 2, figsize=(9, 4.4), layout="constrained")
ax[0].imshow(
    np.ma.masked_equal(volume[:, 32], 0) % 20, cmap="tab20", interpolation="none", origin="lower"
)
ax[0].set_title("tetrahedra cut by the plane y = 32")
ax[1].imshow(
    np.ma.masked_equal(phases[:, 32], 0), cmap="coolwarm", interpolation="none", origin="lower"
)
ax[1].set_title("one material number per tetrahedron")
for a in ax:
    a.set_axis_off()
plt.show()
