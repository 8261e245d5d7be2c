"""Label mapping: remove small grains, renumber, map labels to labels or to values.

Every function returns a new volume unless told otherwise: ``inplace=True`` changes the
caller's array (uint32, or int32 with the same bits), ``out=`` writes into an array the caller
allocated. The kernels underneath are ``quarnel.relabel`` (labels -> labels, in place) and
``quarnel.labelToFloat`` (labels -> float32 values).

Label numbers far larger than the number of grains (say a few labels near 2**31) would make the
per-label tables of the kernels huge; such volumes are renumbered into a compact volume first
(``compact_labels``), whenever the tables would outweigh a copy of the volume.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

import quarnel

from ._blocks import (
    compact_labels,
    kernel_boxes,
    present_labels,
    present_mask,
    slabs,
    tables_too_large,
    uint32_labels,
    voxel_counts,
)
from ._engine import grain_sums
from ._labels import UINT32_MAX, Volume, as_labels, check_min_volume, is_dask, warn_if_not_labels
from ._progress import stage

if TYPE_CHECKING:
    import dask.array as da


def refuse_on_dask(fn: str, **given: Any) -> None:
    """Refuse the in-place parameters that a lazy dask result cannot honour (TypeError)."""
    for name, value in given.items():
        if value is not None and value is not False:
            raise TypeError(
                f"{fn}: {name}= is not taken with a dask volume (the result is lazy); got "
                f"{value if isinstance(value, bool) else type(value).__name__}; write the "
                f"result with grainkit.write_zarr"
            )


def _target(labels: Any, lab: np.ndarray, out: Any, inplace: bool, fn: str) -> np.ndarray:
    """The uint32 array a mapping writes into: the caller's (inplace), ``out``, or a new one."""
    if inplace and out is not None:
        raise ValueError(f"{fn}: pass either out= or inplace=True, not both")
    if inplace:
        if not (isinstance(labels, np.ndarray) and np.shares_memory(labels, lab)):
            dtype = getattr(labels, "dtype", type(labels).__name__)
            raise TypeError(
                f"{fn}: inplace=True needs a C-contiguous uint32 or int32 ndarray; got {dtype} "
                "(use the returned copy, or out=)"
            )
        if not lab.flags.writeable:
            raise ValueError(f"{fn}: inplace=True needs a writable array; labels is read-only")
        return lab
    if out is not None:
        if not isinstance(out, np.ndarray) or out.dtype != np.uint32 or not out.dtype.isnative:
            raise TypeError(
                f"{fn}: out must be a uint32 ndarray; got {getattr(out, 'dtype', type(out))}"
            )
        if out.shape != lab.shape or not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError(
                f"{fn}: out must be a writable C-contiguous array of shape {lab.shape}; got "
                f"shape {out.shape}"
            )
        if not np.shares_memory(out, lab):
            np.copyto(out, lab)
        return out
    # as_labels converted (int64, uint16, ...): that conversion is already a copy of our own.
    if isinstance(labels, np.ndarray) and not np.shares_memory(labels, lab):
        return lab
    return lab.copy()


def _result(labels: Any, target: np.ndarray, inplace: bool) -> np.ndarray:
    return labels if inplace else target


def _check_new_labels(values: np.ndarray, labels: Any, inplace: bool, fn: str) -> np.ndarray:
    """New label values as uint32, refusing what uint32 (or an int32 caller array) cannot hold."""
    values = np.asarray(values)
    if values.size == 0:
        return values.astype(np.uint32)
    if values.dtype.kind not in "iu":
        raise TypeError(f"{fn}: new labels must be integers; got dtype {values.dtype}")
    hi = UINT32_MAX
    if inplace and getattr(labels, "dtype", None) == np.int32:
        hi = int(np.iinfo(np.int32).max)
    if values.size:
        lo, top = int(values.min()), int(values.max())
        if lo < 0 or top > hi:
            bad = lo if lo < 0 else top
            raise ValueError(f"{fn}: new labels must lie in [0, {hi}]; got label {bad}")
    return values.astype(np.uint32)


def _remove(
    labels: Any,
    *,
    min_volume: int,
    sequential: bool,
    out: Any,
    inplace: bool,
    fn: str,
    verbose: bool,
) -> tuple[np.ndarray, np.ndarray]:
    """Shared body of remove_small and renumber: returns (volume, kept original labels)."""
    lab = as_labels(labels, fn=fn)
    target = _target(labels, lab, out, inplace, fn)
    # Renumbering is what one does to set Voronoi cells too, which have no background.
    warn_if_not_labels(lab, fn=fn, background=fn != "renumber")
    rows = int(lab.max()) + 1 if lab.size else 1
    with stage(f"{fn}: finding the labels", verbose=verbose):
        if tables_too_large(rows, lab.size, 20):
            # Compact first (into the array we write anyway), then work on ids 1..K.
            original = present_labels(lab)
            compact_labels(lab, original, target)
            src, rows = target, len(original) + 1
            original = np.concatenate(([0], original)).astype(np.uint32)
        else:
            src, original = lab, np.arange(rows, dtype=np.uint32)
        boxes = kernel_boxes(src, rows)
        keep = present_mask(src, boxes)
        if min_volume > 1:
            keep &= voxel_counts(src, boxes) >= min_volume
    kept_ids = np.flatnonzero(keep)
    lut = np.zeros(rows, np.uint32)
    lut[kept_ids] = np.arange(1, len(kept_ids) + 1) if sequential else original[kept_ids]
    with stage(f"{fn}: relabelling", verbose=verbose):
        quarnel.relabel(target, lut)
    return _result(labels, target, inplace), original[kept_ids]


def remove_small(
    labels: Any,
    *,
    min_volume: int,
    renumber: bool = True,
    out: np.ndarray | None = None,
    inplace: bool = False,
    return_labels: bool = False,
    verbose: bool = False,
) -> Any:
    """Remove grains of fewer than ``min_volume`` voxels, and renumber the rest 1..K.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume (0 = background). Any integer dtype; see ``measure``.
    min_volume : int
        Grains with fewer voxels become background.
    renumber : bool
        Renumber the kept grains 1..K in the order of their labels (default); with False
        they keep their labels.
    out : ndarray of uint32, optional
        Array to write the result into (may be ``labels`` itself when that is uint32).
    inplace : bool
        Change ``labels`` itself (a C-contiguous uint32 or int32 array) and return it.
    return_labels : bool
        Also return the original labels of the kept grains.
    verbose : bool
        Print a progress line per stage on standard error.

    Returns
    -------
    volume : ndarray
        A new uint32 volume, or ``out``, or ``labels`` when ``inplace``.
    kept : ndarray of uint32, shape (K,)
        Only with ``return_labels``: the kept original labels, sorted; with ``renumber`` the
        new label ``k`` is ``kept[k - 1]``.

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume; ``min_volume`` is not an int; ``inplace`` on
        another dtype; ``out`` not uint32.
    ValueError
        A label is negative or above 2**32 - 1; ``out`` of another shape or read-only.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk); or a NumPy volume has no background voxel (label 0).

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(32, n_grains=12, seed=3)
    >>> clean, kept = gk.remove_small(labels, min_volume=50, return_labels=True)
    >>> table = gk.measure(clean)         # row k - 1 is the grain labelled kept[k - 1] before
    >>> bool((table["label"] == range(1, len(kept) + 1)).all())
    True
    """
    min_volume = check_min_volume(min_volume, fn="remove_small")
    if is_dask(labels):
        refuse_on_dask("remove_small", out=out, inplace=inplace)
        return _dask_remove_small(
            labels,
            min_volume=min_volume,
            renumber=renumber,
            return_labels=return_labels,
            verbose=verbose,
        )
    volume, kept = _remove(
        labels,
        min_volume=min_volume,
        sequential=renumber,
        out=out,
        inplace=inplace,
        fn="remove_small",
        verbose=verbose,
    )
    return (volume, kept) if return_labels else volume


def renumber(
    labels: Any,
    *,
    out: np.ndarray | None = None,
    inplace: bool = False,
    verbose: bool = False,
) -> tuple[Volume, np.ndarray]:
    """Renumber the labels 1..K in the order of their values (0 stays background).

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, any integer dtype.
    out : ndarray of uint32, optional
        Array to write the result into.
    inplace : bool
        Change ``labels`` itself (a C-contiguous uint32 or int32 array) and return it.
    verbose : bool
        Print a progress line per stage on standard error.

    Returns
    -------
    volume : ndarray
        The renumbered volume (new uint32 array, ``out``, or ``labels`` when ``inplace``).
    old_labels : ndarray of uint32, shape (K,)
        ``old_labels[k - 1]`` is the original label of the new label ``k``.

    Raises
    ------
    TypeError, ValueError
        As ``remove_small``.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk).

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> vol, old = gk.renumber(np.array([[[0, 7, 7, 300]]]))
    >>> vol, old
    (array([[[0, 1, 1, 2]]], dtype=uint32), array([  7, 300], dtype=uint32))
    """
    if is_dask(labels):
        refuse_on_dask("renumber", out=out, inplace=inplace)
        return _dask_renumber(labels, verbose=verbose)
    return _remove(
        labels,
        min_volume=1,
        sequential=True,
        out=out,
        inplace=inplace,
        fn="renumber",
        verbose=verbose,
    )


def _lookup_sorted(lab: np.ndarray, keys: np.ndarray, values: np.ndarray, out: np.ndarray) -> None:
    """out[v] = values[i] where lab[v] == keys[i] (keys sorted, unique); other voxels untouched."""
    for sl in slabs(lab.shape):
        block = lab[sl]
        idx = np.searchsorted(keys, block)
        np.minimum(idx, len(keys) - 1, out=idx)
        hit = (keys[idx] == block) & (block != 0)
        out[sl][hit] = values[idx[hit]]


def map_labels(
    labels: Any,
    mapping: Mapping[int, int] | Any,
    *,
    out: np.ndarray | None = None,
    inplace: bool = False,
    verbose: bool = False,
) -> Volume:
    """Give every grain a new label through a table or a dictionary.

    Each voxel is looked up once with the label it has on entry (chains such as 3 -> 5,
    5 -> 7 are not followed). Background (0) is never mapped; a new label of 0 removes a grain.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, any integer dtype.
    mapping : dict or array_like of int
        ``{old: new}``, labels not in it keep their value; or a 1-D table whose entry ``a`` is
        the new label of ``a`` (labels at or beyond its end keep their value; entry 0 is unused).
    out : ndarray of uint32, optional
        Array to write the result into.
    inplace : bool
        Change ``labels`` itself (a C-contiguous uint32 or int32 array) and return it.
    verbose : bool
        Print a progress line on standard error.

    Returns
    -------
    ndarray
        The mapped volume (new uint32 array, ``out``, or ``labels`` when ``inplace``).

    Raises
    ------
    TypeError
        ``labels`` or the new labels are not integers; ``inplace`` on another dtype.
    ValueError
        A label or new label is negative or above 2**32 - 1 (2**31 - 1 when changing an int32
        volume in place); ``mapping`` is not one-dimensional.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk).

    Examples
    --------
    >>> import numpy as np
    >>> import grainkit as gk
    >>> gk.map_labels(np.array([[[0, 3, 5]]]), {3: 5, 5: 0})
    array([[[0, 5, 0]]], dtype=uint32)
    """
    if is_dask(labels):
        refuse_on_dask("map_labels", out=out, inplace=inplace)
        return _dask_map_labels(labels, mapping)
    return _map_in_memory(labels, mapping, out=out, inplace=inplace, verbose=verbose, warn=True)


def _map_in_memory(
    labels: Any,
    mapping: Mapping[int, int] | Any,
    *,
    out: np.ndarray | None = None,
    inplace: bool = False,
    verbose: bool = False,
    warn: bool = False,
) -> np.ndarray:
    """``map_labels`` of a NumPy volume; ``warn`` runs the label check (not on the chunks of
    a dask volume, whose call checks once)."""
    fn = "map_labels"
    if isinstance(mapping, Mapping):
        old = np.array(list(mapping.keys())).reshape(-1)
        new = _check_new_labels(np.array(list(mapping.values())).reshape(-1), labels, inplace, fn)
        if old.size and old.dtype.kind not in "iu":
            raise TypeError(f"{fn}: mapping keys must be integer labels; got dtype {old.dtype}")
        if old.size and (int(old.min()) < 0 or int(old.max()) > UINT32_MAX):
            raise ValueError(f"{fn}: mapping keys must be labels in [0, 2**32 - 1]")
        order = np.argsort(old, kind="stable")
        old, new = old[order], new[order]
        keep = old != 0
        old, new = old[keep].astype(np.uint32), new[keep]
    else:
        table = np.asarray(mapping)
        if table.ndim != 1:
            raise ValueError(
                f"{fn}: mapping must be a dict or a 1-D table; got shape {table.shape}"
            )
        new = _check_new_labels(table, labels, inplace, fn)
        old = None
    lab = as_labels(labels, fn=fn)
    target = _target(labels, lab, out, inplace, fn)
    if warn:
        # Relabelling suits set Voronoi cells too, which have no background.
        warn_if_not_labels(lab, fn=fn, background=False)
    with stage(f"{fn}: relabelling", verbose=verbose):
        if old is None:
            quarnel.relabel(target, new)
        elif old.size and tables_too_large(int(old[-1]) + 1, lab.size, 4):
            _lookup_sorted(target, old, new, target)
        elif old.size:
            lut = np.arange(int(old[-1]) + 1, dtype=np.uint32)
            lut[old] = new
            quarnel.relabel(target, lut)
    return _result(labels, target, inplace)


def paint(
    labels: Any,
    values: Any,
    *,
    index: Any = None,
    fill: float = np.nan,
    out: np.ndarray | None = None,
    verbose: bool = False,
) -> Volume:
    """Paint a per-grain value onto the volume: a float32 volume of each voxel's grain value.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        Label volume, any integer dtype.
    values : array_like of float, shape (M,)
        Per-grain values, rounded to float32 (the kernel's type). Without ``index``, entry
        ``a`` is the value of label ``a``; with it, ``values[i]`` is the value of ``index[i]``
        (e.g. ``paint(labels, table["volume"], index=table["label"])``).
    index : array_like of int, shape (M,), optional
        The labels that ``values`` belong to (unique).
    fill : float
        Value of background voxels and of labels without a value (default NaN).
    out : ndarray of float32, optional
        Array to write into (C-contiguous, the shape of ``labels``); it is overwritten.
    verbose : bool
        Print a progress line on standard error.

    Returns
    -------
    ndarray of float32
        The painted volume (``out`` when given).

    Raises
    ------
    TypeError
        ``labels`` is not an integer volume; ``values`` not numbers; ``out`` not float32.
    ValueError
        ``values`` and ``index`` differ in length, ``index`` repeats a label, ``out`` has
        another shape or shares memory with ``labels``.

    Warns
    -----
    NotLabelsWarning
        ``labels`` looks like a greyscale scan, not labels: neighbours along x share a
        value in under half of the places of its first planes (a dask volume: of its
        first chunk).

    Examples
    --------
    >>> import grainkit as gk
    >>> from grainkit.synthetic import make_packing
    >>> labels = make_packing(32, n_grains=12, seed=3)
    >>> t = gk.measure(labels)
    >>> by_size = gk.paint(labels, t["equivalent_diameter"], index=t["label"], fill=0)
    """
    if is_dask(labels):
        refuse_on_dask("paint", out=out)
        return _dask_paint(labels, values, index=index, fill=fill)
    return _paint_in_memory(
        labels, values, index=index, fill=fill, out=out, verbose=verbose, warn=True
    )


def _paint_in_memory(
    labels: Any,
    values: Any,
    *,
    index: Any = None,
    fill: float = np.nan,
    out: np.ndarray | None = None,
    verbose: bool = False,
    warn: bool = False,
) -> np.ndarray:
    """``paint`` of a NumPy volume; ``warn`` runs the label check (not on the chunks of a
    dask volume, whose call checks once)."""
    fn = "paint"
    vals = np.asarray(values)
    if vals.dtype.kind not in "biuf":
        raise TypeError(f"{fn}: values must be numbers; got dtype {vals.dtype}")
    if vals.ndim != 1:
        raise ValueError(f"{fn}: values must be 1-D; got shape {vals.shape}")
    vals = vals.astype(np.float32)
    lab = as_labels(labels, fn=fn)
    if out is None:
        out = np.empty(lab.shape, np.float32)
    elif not isinstance(out, np.ndarray) or out.dtype != np.float32 or not out.dtype.isnative:
        raise TypeError(f"{fn}: out must be a float32 ndarray; got {getattr(out, 'dtype', out)}")
    elif out.shape != lab.shape or not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError(f"{fn}: out must be writable, C-contiguous, of shape {lab.shape}")
    elif np.shares_memory(out, lab):
        raise ValueError(f"{fn}: out must not share memory with labels (it is filled first)")
    if warn:
        # Painting suits set Voronoi cells too, which have no background.
        warn_if_not_labels(lab, fn=fn, background=False)
    out.fill(fill)
    with stage(f"{fn}: mapping values", verbose=verbose):
        if index is None:
            quarnel.labelToFloat(lab, vals, out)
            return out
        idx = as_labels(np.asarray(index).reshape(-1), fn=fn, name="index", ndim=1)
        if len(idx) != len(vals):
            raise ValueError(
                f"{fn}: index and values must have equal lengths; got {len(idx)} and {len(vals)}"
            )
        order = np.argsort(idx, kind="stable")
        idx, vals = idx[order], vals[order]
        if np.any(idx[1:] == idx[:-1]):
            raise ValueError(f"{fn}: index repeats label {int(idx[1:][idx[1:] == idx[:-1]][0])}")
        if idx.size and tables_too_large(int(idx[-1]) + 1, lab.size, 4):
            _lookup_sorted(lab, idx, vals, out)
        elif idx.size:
            lut = np.full(int(idx[-1]) + 1, fill, np.float32)
            lut[idx] = vals
            quarnel.labelToFloat(lab, lut, out)
    return out


# -- label mapping on dask ------------------------------------------------------------------

#: Largest lookup table (entries) built once and shipped with the graph; sparser label sets
#: are looked up by binary search per chunk.
_LUT_ROWS = 1 << 24


def _map_block(block: np.ndarray, lut: np.ndarray | None, keys: Any, new: Any) -> np.ndarray:
    if lut is not None:
        return _map_in_memory(block, lut)
    lab = as_labels(block, fn="map_labels")
    out = lab.copy()
    if len(keys):
        _lookup_sorted(lab, keys, new, out)
    return out


def _map_sorted(lab: da.Array, old: np.ndarray, new: np.ndarray) -> da.Array:
    """Lazy relabelling of the labels ``old`` (sorted, unique, nonzero) to ``new``."""
    if len(old) and int(old[-1]) + 1 <= _LUT_ROWS:
        lut = np.arange(int(old[-1]) + 1, dtype=np.uint32)
        lut[old] = new
        args: tuple[Any, ...] = (lut, None, None)
    elif len(old):
        args = (None, old.astype(np.uint32), new.astype(np.uint32))
    else:
        return lab
    return _lazy(lab).map_blocks(_map_block, *args, dtype=np.uint32)


def _lazy(lab: da.Array) -> Any:
    """``lab`` for a ``map_blocks`` call (dask annotates it as a function, not as a method)."""
    return lab


def _dask_map_labels(labels: da.Array, mapping: Any) -> da.Array:
    """``grainkit.map_labels`` of a dask label volume: a lazy uint32 array."""
    map_in_memory = _map_in_memory
    fn = "map_labels"
    lab = uint32_labels(labels, fn)
    if not isinstance(mapping, Mapping):
        table = np.asarray(mapping)
        # Checked once here, exactly as the in-memory call checks it.
        map_in_memory(np.zeros((1, 1, 1), np.uint32), table)
        warn_if_not_labels(labels, fn=fn)
        return _lazy(lab).map_blocks(map_in_memory, table, dtype=np.uint32)
    map_in_memory(np.zeros((1, 1, 1), np.uint32), mapping)
    warn_if_not_labels(labels, fn=fn)
    old = np.fromiter((int(k) for k in mapping), dtype=np.int64, count=len(mapping))
    new = np.array([int(mapping[k]) for k in mapping], dtype=np.int64).reshape(-1)
    order = np.argsort(old, kind="stable")
    old, new = old[order], new[order]
    keep = old != 0
    return _map_sorted(lab, old[keep], new[keep].astype(np.uint32))


def _dask_remove_small(
    labels: da.Array,
    *,
    min_volume: int,
    renumber: bool = True,
    return_labels: bool = False,
    verbose: bool = False,
    fn: str = "remove_small",
) -> Any:
    """``grainkit.remove_small`` of a dask label volume: a lazy uint32 array (and the kept labels).

    The voxel counts are computed at once (one pass over the chunks); the volume stays lazy.
    ``fn`` names the public call in messages (``renumber`` shares this body).
    """
    lab = uint32_labels(labels, fn)
    warn_if_not_labels(labels, fn=fn)
    sums = grain_sums(lab, fn=fn, verbose=verbose)
    label, count = sums.label, sums.voxels
    kept = label[count >= int(min_volume)]
    new = np.zeros(len(label), np.uint32)
    new[count >= int(min_volume)] = np.arange(1, len(kept) + 1) if renumber else kept
    volume = _map_sorted(lab, label, new)
    return (volume, kept) if return_labels else volume


def _dask_renumber(labels: da.Array, *, verbose: bool = False) -> tuple[da.Array, np.ndarray]:
    """``grainkit.renumber`` of a dask label volume: (lazy uint32 volume, old labels)."""
    return _dask_remove_small(
        labels, min_volume=1, renumber=True, return_labels=True, verbose=verbose, fn="renumber"
    )


def _dask_paint(
    labels: da.Array, values: Any, *, index: Any = None, fill: float = np.nan
) -> da.Array:
    """``grainkit.paint`` of a dask label volume: a lazy float32 array."""
    paint_in_memory = _paint_in_memory
    lab = uint32_labels(labels, "paint")
    # Checked once here, exactly as the in-memory call checks them.
    paint_in_memory(np.zeros((1, 1, 1), np.uint32), values, index=index, fill=fill)
    warn_if_not_labels(labels, fn="paint")
    vals = np.asarray(values).astype(np.float32)
    if index is not None:
        idx = as_labels(np.asarray(index).reshape(-1), fn="paint", name="index", ndim=1)
        if len(idx) and int(idx.max()) + 1 <= _LUT_ROWS:
            lut = np.full(int(idx.max()) + 1, fill, np.float32)
            lut[idx] = vals
            vals, index = lut, None
        else:
            index = idx
    return _lazy(lab).map_blocks(
        lambda b: paint_in_memory(b, vals, index=index, fill=fill), dtype=np.float32
    )
