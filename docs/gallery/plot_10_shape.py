"""
Shape and size
==============

The shape columns that a study of sand reports, per grain: surface area, Wadell's sphericity and
convexity, and the sieve curve of the sample with its characteristic diameters, on a small
packing scanned with voxels twice as long along z as across.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit import plot
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(72, mean_radius=6, seed=3)
labels = np.ascontiguousarray(labels[::2])  # every other slice: z voxels twice as long

# %%
# Lengths in voxels of x; ``spacing=(dz, dy, dx)``. The shape columns are opt-in.
table = gk.measure(
    labels, spacing=(2.0, 1.0, 1.0), properties=("surface_area", "sphericity", "convexity")
)
whole = table[~table["on_face"]]  # grains cut by a face of the scan are not whole
print(
    f"{len(whole)} whole grains; median sphericity {np.median(whole['sphericity']):.3f}, "
    f"median convexity {np.median(whole['convexity']):.3f}"
)

# %%
# The sieve curve by volume: D10 ... D60, the uniformity coefficient Cu and the coefficient of
# curvature Cc.
psd = gk.size_distribution(whole)
print({k: round(v, 2) for k, v in psd.summary().items()})

fig, axes = plt.subplots(1, 2, figsize=(10, 4))
plot.size_distribution(psd, ax=axes[0], unit="voxels")
plot.grain_values(labels, table["label"], table["sphericity"], name="sphericity", ax=axes[1])
fig.tight_layout()
