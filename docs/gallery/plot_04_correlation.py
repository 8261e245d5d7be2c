"""
Two-point correlation
=====================

The two-point probability function S2(d) of a phase is the chance that two points a distance
``d`` apart both lie in it. At ``d = 0`` it is the phase's volume fraction, and it decays to
the square of that fraction over the distance at which the structure stops being correlated,
about a grain size. :func:`grainkit.correlation` takes a distance, not a row count, and
accepts a boolean phase as it is.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_packing

labels = make_sand_packing(64, mean_radius=6, seed=4)
solid = labels > 0
d, s2 = gk.correlation(solid, 16)
phi = solid.mean()
# The centres keep a window's radius from every face, so S2(0) is the solid fraction of that
# inner region, close to the whole volume's.
print(f"solid fraction {phi:.3f}, S2(0) = {s2[0]:.3f}, S2 at 16 voxels = {s2[-1]:.3f}")

# %%
# Two routes compute the same sums over the same centres: the direct sum over pairs of the
# kernel, and an FFT cross-correlation. ``method="auto"`` picks the faster one for the grid
# step; on a coarser grid of centres the direct sum wins.
d2, s2_direct = gk.correlation(solid, 16, grid_step=2, method="direct")
_, s2_fft = gk.correlation(solid, 16, grid_step=2, method="fft")
print("largest difference, direct vs FFT:", np.abs(s2_direct - s2_fft).max())

# %%
# S2 of the solid against distance, with its two limits.
fig, ax = plt.subplots(figsize=(6, 3.8), layout="constrained")
ax.plot(d, s2, ".-", label="S2 of the solid, every voxel a centre")
ax.plot(d2, s2_direct, "x", ms=4, label="grid step 2")
ax.axhline(phi, color="0.5", ls=":", label="solid fraction")
ax.axhline(phi**2, color="0.5", ls="--", label="(solid fraction)²")
ax.set_xlabel("distance (voxels)")
ax.set_ylabel("S2")
ax.legend()
plt.show()
