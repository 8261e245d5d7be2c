"""Accuracy of the pore-space measurements against closed forms and published values.

Prints four tables: the local thickness of cylinders on their axis, the permeability and
formation factor of bundles of straight tubes (Poiseuille, 1 / porosity), the permeability of
slits between parallel plates (``b^2 / 12`` times the porosity), and the Berea sandstone along
each axis against direct numerical simulation (axis 0; the data's README).

    PYTHONPATH=src python bench/accuracy_pores.py [--skip-berea] [--data DIR]

The Berea image (``berea_200.npz`` in ``DIR``, by default the ``shared/data`` folder beside the
repository; MIT licence, Copyright (c) 2018 PMEAL) is skipped when absent.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np

from grainkit._pores import formation_factor, local_thickness, permeability, pore_network

DATA = Path(__file__).resolve().parents[2] / "shared" / "data"
DARCY = 9.869233e-13  # m^2
BEREA_DNS = {0: (1360.0, 23.12)}  # mD, formation factor, along axis 0


def tubes(radius: int) -> tuple[np.ndarray, float]:
    n, length = 4 * radius + 4, 3 * radius
    _, y, x = np.ogrid[:length, :n, :n]
    pore = np.zeros((length, n, n), bool)
    for cy in (n // 4, 3 * n // 4):
        for cx in (n // 4, 3 * n // 4):
            pore |= (y - cy) ** 2 + (x - cx) ** 2 < radius**2
    return pore, 4 * np.pi * radius**4 / 8 / n**2


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--skip-berea", action="store_true")
    ap.add_argument("--data", type=Path, default=DATA)
    args = ap.parse_args()
    berea = args.data / "berea_200.npz"

    print("Local thickness of a cylinder of radius R (axis on voxel centres)")
    print(f"{'R':>4} {'on axis':>9} {'2R':>5} {'error (voxels)':>15}")
    for r in (5, 8, 13, 20, 30):
        n = 2 * r + 8
        _, y, x = np.ogrid[:6, :n, :n]
        pore = np.broadcast_to((y - n // 2) ** 2 + (x - n // 2) ** 2 < r**2, (6, n, n))
        t = float(local_thickness(pore)[3, n // 2, n // 2])
        print(f"{r:>4} {t:>9.3f} {2 * r:>5} {t - 2 * r:>15.3f}")

    print("\nBundles of four straight tubes of radius R along axis 0")
    print(f"{'R':>4} {'k / Poiseuille':>15} {'F * porosity':>13}")
    for r in (5, 8, 12, 16):
        pore, poiseuille = tubes(r)
        net = pore_network(pore)
        k = permeability(network=net, axis=0).value
        f = formation_factor(network=net, axis=0)
        print(f"{r:>4} {k / poiseuille:>15.3f} {f.value * f.porosity:>13.4f}")

    print("\nSlits of gap b between parallel plates, along axis 0 (40 x (b + 4) x 40)")
    print(f"{'b':>4} {'k / (b^2/12 porosity)':>22}")
    for b in (4, 7, 10):
        pore = np.zeros((40, b + 4, 40), bool)
        pore[:, 2 : 2 + b, :] = True
        k = permeability(pore, axis=0).value
        print(f"{b:>4} {k / (b**2 / 12 * pore.mean()):>22.3f}")

    if args.skip_berea or not berea.exists():
        return
    im = np.load(berea)["im"]
    t0 = time.perf_counter()
    net = pore_network(im, spacing=5.345e-6)
    print(f"\nBerea sandstone 200^3 at 5.345 um: {net} ({time.perf_counter() - t0:.1f} s)")
    head = f"{'axis':>4} {'k (mD)':>9} {'DNS':>7} {'error':>7} {'F':>7} {'DNS':>6} {'error':>7}"
    print(head + f" {'tortuosity':>10} {'trimmed':>8}")
    for axis in range(3):
        k = permeability(network=net, axis=axis)
        f = formation_factor(network=net, axis=axis)
        md = k.value / DARCY * 1e3
        ref_k, ref_f = BEREA_DNS.get(axis, (np.nan, np.nan))
        print(
            f"{axis:>4} {md:>9.0f} {ref_k:>7.0f} {md / ref_k - 1:>+7.1%} {f.value:>7.2f} "
            f"{ref_f:>6.2f} {f.value / ref_f - 1:>+7.1%} {f.value * f.porosity:>10.2f} "
            f"{k.trimmed:>8}"
        )


if __name__ == "__main__":
    main()
