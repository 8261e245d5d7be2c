"""
From a greyscale scan to grains
===============================

Everything else in grainkit starts from a label volume; a scan starts as grey levels.
:func:`grainkit.segment` goes from one to the other: denoise, binarise at Otsu's threshold,
split touching grains at the saddles of the distance map, drop specks. Here it runs on a
phantom whose true grains are known, so that its errors can be seen.
"""

import matplotlib.pyplot as plt
import numpy as np

import grainkit as gk
from grainkit.synthetic import make_sand_scan, match_grains

# A dense sand packing rendered as a tomogram: partial-volume voxels at the grain surfaces, a
# blur of one voxel, noise at a signal-to-noise ratio of 6 (contrast / noise std), uint8.
scan = make_sand_scan(96, mean_radius=11, snr=6, seed=3)
print(scan.grey.dtype, scan.grey.shape)

# %%
# One call with the defaults; ``verbose=True`` prints a line per step.
labels = gk.segment(scan.grey, verbose=True)
print(int(labels.max()), "grains found")

# %%
# The score against the truth: a true grain is matched when one found grain covers it with an
# intersection over union of at least 0.8. Grains cut by the faces of the volume are left out
# of the first score: a cube cut from a larger sample holds caps of grains, down to a few
# voxels, that nobody can recover from the cube alone.
inner = match_grains(scan.labels, labels, interior=True)
every = match_grains(scan.labels, labels)
print(
    f"interior grains: {inner.share:.0%} of {inner.n_true} matched, "
    f"{inner.over} split, {inner.under} merged"
)
print(f"all grains:      {every.share:.0%} of {every.n_true} matched")

# %%
# The steps can also be taken one by one: :func:`grainkit.binarise` gives the solid,
# :func:`grainkit.separate` splits it at the saddles of its distance map alone (for users who
# threshold themselves): the labels of ``segment`` without the grains' bright cores.
solid = gk.binarise(scan.grey)
np.testing.assert_array_equal(gk.separate(solid), gk.segment(scan.grey, valley=0))
print(f"solid fraction {solid.mean():.3f} (true {np.mean(scan.labels > 0):.3f})")

# %%
# Where the errors are: voxels whose grain is not the one found for it. Each found grain is
# paired with the true grain holding most of its voxels; red marks the voxels where the pair
# disagrees (surfaces moved by a fraction of a voxel, and the odd wrong split).
t = scan.labels.ravel().astype(np.int64)
f = labels.ravel().astype(np.int64)
pairs, counts = np.unique(np.stack([f, t]), axis=1, return_counts=True)
owner = np.zeros(int(labels.max()) + 1, np.int64)
best = np.zeros_like(owner)
for (fi, ti), c in zip(pairs.T, counts, strict=True):
    if fi and c > best[fi]:
        best[fi], owner[fi] = c, ti
wrong = (owner[labels] != scan.labels) & ((labels > 0) | (scan.labels > 0))

z = 48
fig, ax = plt.subplots(1, 4, figsize=(13, 3.6), layout="constrained")
ax[0].imshow(scan.grey[z], cmap="gray")
ax[0].set_title("scan (SNR 6)")
ax[1].imshow(solid[z], cmap="gray")
ax[1].set_title("binarised")
ax[2].imshow(np.ma.masked_equal(labels[z], 0) % 20, cmap="tab20", interpolation="none")
ax[2].set_title(f"{int(labels.max())} grains")
ax[3].imshow(scan.labels[z] > 0, cmap="gray", alpha=0.5)
ax[3].imshow(np.ma.masked_equal(wrong[z], 0), cmap="autumn", interpolation="none")
ax[3].set_title(f"errors: {wrong.mean():.1%} of voxels")
for a in ax:
    a.set_axis_off()
plt.show()
