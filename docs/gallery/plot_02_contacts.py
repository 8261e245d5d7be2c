"""
Contact network and fabric
==========================

:func:`grainkit.contacts` finds every pair of grains whose voxels touch (by default across a
face, an edge or a corner: the 26-neighbourhood, over the whole volume) and gives each contact
its area, centre, normal and branch vector. From them come the coordination numbers of the
grains no face cuts and the fabric tensors (:func:`grainkit.fabric`) of the contact normals and
of the branch vectors, the usual measures of how contacts are oriented.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(64, mean_radius=6, seed=2)
net = gk.contacts(labels, spacing=0.01)  # 10 um voxels: lengths in mm, areas in mm^2
print(net)
table = net.to_table()
print(table)

# %%
# ``net.coordination`` is aligned with the rows of ``gk.measure``. Grains cut by the faces have
# lost neighbours beyond them, so coordination statistics leave them out when asked. Pairs that
# share no voxel face (``area`` 0) meet only at an edge or a corner: ``connectivity=6`` would
# leave them out.
print(f"mean coordination of the uncut grains: {net.mean_coordination(exclude_cut=True):.2f}")
print(f"contacts at an edge or a corner only: {np.count_nonzero(table['area'] == 0)}")
coordination = net.coordination_table(exclude_cut=True)["coordination"]

# %%
# Fabric tensors of the contacts between uncut grains: the normals weighted by contact area,
# and the unit branch vectors. Eigenvalues of 1/3 each mean no preferred direction.
inner = net.between_uncut()
normals = gk.fabric(table["normal"][inner], weights=table["area"][inner])
branches = gk.fabric(table["branch"][inner])
print("normal fabric eigenvalues:", normals.eigenvalues.round(3), f"a = {normals.anisotropy:.3f}")
print("branch fabric eigenvalues:", branches.eigenvalues.round(3), f"a = {branches.anisotropy:.3f}")

# %%
# Coordination distribution, and the contact normals as a rose diagram of their angle in the
# (x, y) plane (both senses of each direction are counted).
fig = plt.figure(figsize=(9, 3.8), layout="constrained")
ax = fig.add_subplot(1, 2, 1)
ax.bar(*np.unique(coordination, return_counts=True), color="tab:orange")
ax.set_xlabel("coordination number (uncut grains)")
ax.set_ylabel("grains")
rose = fig.add_subplot(1, 2, 2, projection="polar")
n = table["normal"][inner]
angle = np.arctan2(n[:, 1], n[:, 2])
counts, edges = np.histogram(np.concatenate([angle, angle + np.pi]) % (2 * np.pi), bins=24)
rose.bar(edges[:-1], counts, width=edges[1] - edges[0], align="edge", color="tab:green")
rose.set_title("contact normals in the (x, y) plane")
rose.set_yticklabels([])
plt.show()
