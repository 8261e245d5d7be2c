"""
Contact network and fabric
==========================

:func:`grainkit.contacts` finds every pair of grains that touch and numbers the contacts; no
contact is dropped, however many neighbours a grain has. From the pairs and the grain
centroids we get the coordination distribution and the fabric tensor of the branch vectors
(centroid to centroid), the usual measure of how contacts are oriented.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(64, mean_radius=6, seed=2)
grains = gk.measure(labels)
net = gk.contacts(labels)
print(f"{len(net)} contacts between {len(net.labels)} grains")
print("first contacts (label pairs):", net.pairs[:4].tolist())

# %%
# ``net.coordination`` is aligned with the rows of the measurement table. Grains cut by the
# faces have lost neighbours outside the volume, so the mean is taken over the others.
assert np.array_equal(net.labels, grains["label"])
bbox = grains["bbox"]
inside = (bbox[:, [0, 2, 4]] > 0).all(1) & (bbox[:, [1, 3, 5]] < 63).all(1)
coordination = net.coordination[inside]
print(f"mean coordination of the {inside.sum()} inner grains: {coordination.mean():.2f}")

# %%
# Branch vectors: from the centroid of one grain of each pair to the other's, as unit vectors.
# The fabric tensor is the mean of their outer products; equal eigenvalues of 1/3 mean an
# isotropic network.
row = np.searchsorted(grains["label"], net.pairs)
branch = grains["centroid"][row[:, 1]] - grains["centroid"][row[:, 0]]
n = branch / np.linalg.norm(branch, axis=1, keepdims=True)
fabric = n.T @ n / len(n)
print("fabric eigenvalues:", np.round(np.linalg.eigvalsh(fabric), 3))

# %%
# Coordination distribution, and the contact directions as a rose diagram of their angle in
# the (x, y) plane (both senses of each direction are counted).
fig = plt.figure(figsize=(9, 3.8), layout="constrained")
ax = fig.add_subplot(1, 2, 1)
ax.bar(*np.unique(coordination, return_counts=True), color="tab:orange")
ax.set_xlabel("coordination number")
ax.set_ylabel("grains")
rose = fig.add_subplot(1, 2, 2, projection="polar")
angle = np.arctan2(n[:, 1], n[:, 2])
counts, edges = np.histogram(np.concatenate([angle, angle + np.pi]) % (2 * np.pi), bins=24)
rose.bar(edges[:-1], counts, width=edges[1] - edges[0], align="edge", color="tab:green")
rose.set_title("contact directions in the (x, y) plane")
rose.set_yticklabels([])
plt.show()
