"""Array plumbing shared by every route: blocks, halos, the task graph and the block driver.

A volume is processed in blocks: z-slabs of a NumPy array on a thread pool, or the chunks of a
dask array on the active scheduler. Every blockwise reduction of grainkit (per-grain sums, the
masked sums, contact sums, the correlation and porosity sums) runs through one driver,
``reduce_blocks``, in the manner of ``dask.array.reduction``: the capability supplies three
small functions and the driver owns both routes.

- *chunk* ``chunk(*blocks, origin, size, halo, *args) -> partial``: ``blocks`` are the block of
  the volume and of each aligned extra input (a mask, a grey volume), each grown by its own halo;
  ``origin`` is the global index of the block's own first voxel, ``size`` its own extent, and
  ``halo`` holds, per input, the voxels ``(before z, after z, before y, after y, before x,
  after x)`` that its block really has beyond the own voxels.
- *combine* ``combine(*partials) -> partial`` (also called with no partial, for an empty
  volume): exact, associative merges, so that any tree gives the same bits.
- *finish* ``finish(partial) -> result``, once, on the merged partial.

On a NumPy volume the blocks are z-slab views (no copy) of about ``slab_voxels`` voxels on a
thread pool, results combined in slab order; a slab's halo is the planes of its neighbours
along z (none beyond the volume's faces, and none along y and x, which the slab holds whole),
so a chunk function must read ``halo`` rather than assume it. A capability whose native code
slabs and merges a whole volume itself passes it as ``whole``. On a dask volume there is one
task per chunk, each input's region grown by its halo with ``fill`` beyond the faces (so the
halo is always whole), the partials merged ``FAN_IN`` at a time in a tree, computed on the
active scheduler. NumPy arrays among ``args`` become one graph constant each.

The label volume is converted in one place, ``block_labels``, which both routes call.

``BlockGraph`` builds the dask task graph by hand (one task per chunk, halo slabs cut from the
neighbours by one task per chunk, tree reductions) at a few microseconds per chunk, and has the
public pieces that graphs of other shapes are built from (``chunk``, ``region``, ``box``,
``cutting``, ``task``, ``constant``, ``reduce``, ``compute``, ``as_array``); ``cutting`` reads a
group of chunks in one task that works on each alone and cuts the thin boxes across their faces
(the contact sums: chunks alone, then seams). ``slab_map`` runs a function over z-slab views of
a NumPy array.

The kernel-table helpers (``label_boxes``, ``voxel_counts``, ``present_labels``) size and fill
the per-label tables that the ``quarnel`` kernels index by label.
"""

from __future__ import annotations

import itertools
import math
import operator
import uuid
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

import quarnel

from ._labels import LabelCheck, as_labels, check_label_dtype, is_dask, sample_stats
from ._openmp import thread_count
from ._progress import stage

if TYPE_CHECKING:
    import dask.array as da

#: Partial tables merged per node of the reduction tree.
FAN_IN = 8


def check_volume(array: Any, fn: str, name: str = "labels") -> None:
    if array.ndim != 3:
        raise ValueError(
            f"{fn}: {name} must be a 3-D label volume (z, y, x); got shape {array.shape}"
        )


def uint32_labels(labels: da.Array, fn: str, name: str = "labels") -> da.Array:
    """The dask label volume as uint32 chunks (checked and converted per chunk, lazily)."""
    return _lazy_labels(labels, fn, name, native=False)


def _lazy_labels(labels: da.Array, fn: str, name: str, *, native: bool) -> da.Array:
    """The dask label volume checked (and, unless ``native``, converted to uint32) chunk by
    chunk, lazily; returned as it is when no chunk can need either."""
    check_label_dtype(labels.dtype, fn=fn, name=name)
    check_volume(labels, fn, name)
    dtype = labels.dtype
    if native:
        from ._labels import native_labels as convert

        kept = dtype.kind == "u" and dtype.itemsize <= 4 and dtype.isnative
        out = dtype.newbyteorder("=")
    else:
        convert = as_labels
        kept = dtype == np.uint32 and dtype.isnative
        out = np.dtype(np.uint32)
    if kept:
        return labels
    lazy: Any = labels  # dask's own annotations of map_blocks do not describe the method
    return lazy.map_blocks(lambda b: convert(b, fn=fn, name=name), dtype=out)


def block_labels(labels: Any, *, fn: str, name: str = "labels", any_dtype: bool = False) -> Any:
    """The label volume as the block kernels read it, NumPy or dask (the one conversion).

    A NumPy volume is read in place when it is uint32 (or int32 with the same bits), converted
    once otherwise (``as_labels``); a dask volume is converted chunk by chunk, lazily.
    ``any_dtype`` says that the chunk function reads every integer dtype in place, as the
    native per-grain and contact sums do: the volume is then only checked
    (``grainkit._labels.native_labels``; on dask chunk by chunk where the dtype may hold a
    label beyond uint32), keeping its dtype.
    """
    if is_dask(labels):
        return _lazy_labels(labels, fn, name, native=any_dtype)
    if any_dtype:
        from ._labels import native_labels

        return native_labels(labels, fn=fn, name=name)
    return as_labels(labels, fn=fn, name=name)


def block_origins(chunks: Sequence[Sequence[int]]) -> dict[tuple[int, ...], tuple[int, ...]]:
    """Global index of the first voxel of every block, by block index."""
    starts = [np.concatenate(([0], np.cumsum(c)[:-1])).astype(int).tolist() for c in chunks]
    return {
        idx: tuple(starts[a][i] for a, i in enumerate(idx))
        for idx in itertools.product(*(range(len(c)) for c in chunks))
    }


class BlockGraph:
    """A hand-built task graph over the chunks of one dask array (and arrays aligned with it).

    Tasks are plain tuples in one graph layer that depends on the arrays: one task per chunk
    (``per_block``), further tasks (``task``), reductions over them (``reduce``), and the
    results taken back as a dask array (``as_array``) or computed (``compute``) on the active
    scheduler. Task arguments name a chunk (``chunk``), a chunk grown by a halo (``region``),
    any box of the volume (``box``) or a table held once in the graph (``constant``); the
    arrays in ``extra`` have the chunks of ``array`` and are named by ``source=``.

    Building the graph directly keeps the cost per chunk a few microseconds, however many
    chunks there are. A region is assembled inside the task that reads it, and a chunk that
    only one task reads is read inside that task (its read is inlined), so a chunk costs the
    scheduler one task where nothing else needs it: on a cluster every task is a round trip.
    """

    def __init__(self, array: da.Array, name: str, *, extra: Sequence[da.Array] = ()) -> None:
        self.array = array
        self.extra = list(extra)  # further arrays, chunked as ``array``, that the tasks read
        for other in self.extra:
            if other.chunks != array.chunks:
                raise ValueError(
                    f"BlockGraph: extra arrays must have the chunks of the volume; got "
                    f"{other.chunks} for {array.chunks}"
                )
        # A fresh name per graph: two calls on the same array with other parameters (another
        # reach) must never share task keys when computed together.
        self.name = f"{name}-{uuid.uuid4().hex}"
        self._layer: dict[Any, Any] = {}
        self.chunks = array.chunks
        self.origins = block_origins(array.chunks)
        self._bounds = [np.concatenate(([0], np.cumsum(c))).astype(int) for c in array.chunks]
        self._count = 0
        self._cuts: dict[tuple[Any, ...], list[tuple[slice, ...]]] = {}
        self._owner: dict[tuple[Any, ...], tuple[Any, int]] = {}  # chunk -> (its task, place)
        self._groups: dict[Any, tuple[Any, ...]] = {}
        self._built: Any = None

    def _key(self, tag: str) -> tuple[str, int]:
        # A name per kind of task: a distributed scheduler groups tasks by name, and spreads a
        # group of chunk tasks over the workers only when no merge shares their name.
        self._count += 1
        return (f"{self.name}-{tag}", self._count)

    def _put(self, key: Any, value: Any) -> Any:
        self._layer[key] = value
        self._built = None
        return key

    def _source(self, source: Any) -> str:
        if source is None or source is self.array:
            return str(self.array.name)
        if not any(source is e for e in self.extra):
            raise ValueError("BlockGraph: source must be the volume or one of its extra arrays")
        return str(source.name)

    def size(self, idx: tuple[int, ...]) -> tuple[int, ...]:
        return tuple(self.chunks[a][i] for a, i in enumerate(idx))

    def chunk(self, idx: tuple[int, ...], *, source: Any = None) -> Any:
        """A task argument for chunk ``idx`` of the volume (or of the extra array ``source``)."""
        return (self._source(source), *idx)

    def task(self, func: Callable[..., Any], *args: Any) -> Any:
        """The key of a new task ``func(*args)`` (``args`` may hold keys and task arguments)."""
        return self._put(self._key(getattr(func, "__name__", "task")), (func, *args))

    def region(
        self, idx: tuple[int, ...], before: int, after: int, fill: Any = 0, *, source: Any = None
    ) -> Any:
        """A task argument for chunk ``idx`` grown by ``before`` / ``after`` voxels per axis.

        The region ``[o - before, o + s + after)`` of the volume (or of the extra array
        ``source``), ``fill`` beyond its faces, assembled in the task that reads it. A
        neighbour contributes only the slab that is needed, cut in a task of its own, so a
        worker receives the chunk and thin slabs (also from chunks thinner than the halo).
        """
        src = self._source(source)
        if before == 0 and after == 0:
            return (src, *idx)
        lo = [int(self._bounds[a][i]) - before for a, i in enumerate(idx)]
        hi = [int(self._bounds[a][i + 1]) + after for a, i in enumerate(idx)]
        return self._assembled(lo, hi, fill, own=idx, src=src)

    def box(
        self,
        lo: Sequence[int],
        hi: Sequence[int],
        fill: Any = 0,
        *,
        source: Any = None,
        around: tuple[int, ...] | None = None,
    ) -> Any:
        """A task argument for the box ``[lo, hi)`` of the volume, ``fill`` beyond its faces.

        Every piece is copied out of its chunk by that chunk's one cutting task (see
        ``_cut_tasks``), so no task that waits for a box keeps a whole chunk in memory. With
        ``around``, a box about chunk ``around`` (that chunk grown by a halo, clipped, say) is
        assembled as ``region`` assembles one: the task reads that chunk itself, and only the
        thin slabs of its neighbours are cut for it, so that most of the box is not copied and
        a scheduler runs the task where the chunk is.
        """
        own = None if around is None else tuple(around)
        return self._assembled(list(lo), list(hi), fill, own=own, src=self._source(source))

    def _assembled(self, lo: list[int], hi: list[int], fill: Any, own: Any, src: str) -> Any:
        axes, pads = [], []
        for a in range(len(lo)):
            b = self._bounds[a]
            clo, chi = max(lo[a], 0), min(hi[a], int(b[-1]))
            first = int(np.searchsorted(b, clo, "right")) - 1
            last = int(np.searchsorted(b, chi, "left")) - 1
            axes.append(
                [
                    (j, slice(int(max(clo, b[j]) - b[j]), int(min(chi, b[j + 1]) - b[j])))
                    for j in range(first, last + 1)
                ]
            )
            pads.append((clo - lo[a], hi[a] - chi))

        def piece(parts: tuple[tuple[int, slice], ...]) -> list:
            # [chunk, slices]. A box's pieces are all copies from their chunk's cutting task; a
            # region's neighbour slab that is thin is cut in a task of its own, so that only the
            # slab travels to the worker; most of a chunk travels whole and is cut on arrival.
            j = tuple(p[0] for p in parts)
            sl = tuple(p[1] for p in parts)
            if own is None:
                return [self._cut(j, sl, src), None]
            n = self.size(j)
            if all(s.start == 0 and s.stop == m for s, m in zip(sl, n, strict=True)):
                return [(src, *j), None]
            if 2 * math.prod(s.stop - s.start for s in sl) > math.prod(n):
                return [(src, *j), sl]
            key = self._put(self._key("cut"), (operator.getitem, (src, *j), sl))
            return [key, None]

        nested = [[[piece((pz, py, px)) for px in axes[2]] for py in axes[1]] for pz in axes[0]]
        return (_assemble, nested, tuple(pads), fill)

    def per_block(self, func: Callable[..., Any], args: Callable[..., tuple]) -> dict:
        """Key of ``func(*args(idx, origin, size))`` for every chunk, by block index."""
        keys = {}
        for idx, origin in self.origins.items():
            keys[idx] = self._put((self.name, *idx), (func, *args(idx, origin, self.size(idx))))
        return keys

    def constant(self, value: Any) -> Any:
        """A task holding ``value``, for tables that every chunk reads (one copy in the graph)."""
        return self._put(self._key("const"), value)

    def reduce(self, keys: list[Any], merge: Callable[..., Any]) -> Any:
        """Merge the results of ``keys`` ``FAN_IN`` at a time, in a tree; the root's key."""
        if not keys:
            return self._put(self._key("merge"), (merge,))
        while len(keys) > 1:
            keys = [
                self._put(self._key("merge"), (merge, *keys[i : i + FAN_IN]))
                for i in range(0, len(keys), FAN_IN)
            ]
        return keys[0]

    def cutting(
        self,
        idxs: Sequence[tuple[int, ...]],
        func: Callable[..., Any],
        combine: Callable[..., Any],
        *args: Any,
        first: Callable[[np.ndarray], Any] | None = None,
        source: Any = None,
    ) -> tuple[Any, Any]:
        """Task arguments for the chunks ``idxs`` read, worked on and cut in one task.

        The task computes ``combine(*(func(chunk, origin, size, *args) for each chunk))`` and
        ``first(chunk idxs[0])`` (None without ``first``); the two task arguments name them.
        The chunks' pieces for the boxes (``box``) are copied out by the same task, so that
        each chunk is read once, inside it (no task of its own, nothing handed from a read to
        its readers), and freed once both are done: the pattern of a capability that works on
        each chunk alone and on thin boxes across the chunks' faces. Call it before ``box``
        takes pieces of these chunks.
        """
        src = self._source(source)
        key = self._key("cutting")
        for p, j in enumerate(idxs):
            assert (src, *j) not in self._cuts, "BlockGraph.cutting: chunk already cut"
            self._owner[(src, *j)] = (key, p)
        self._groups[key] = (src, [tuple(j) for j in idxs], func, combine, first, args)
        self._built = None
        done = (operator.getitem, key, -2)
        return done, (operator.getitem, key, -1) if first is not None else None

    def _cut(self, j: tuple[int, ...], sl: tuple[slice, ...], src: str) -> Any:
        """A task argument for a copy of ``chunk j[sl]``, cut with chunk ``j``'s other pieces."""
        cuts = self._cuts.setdefault((src, *j), [])
        cuts.append(sl)
        owner = self._owner.get((src, *j))
        if owner is not None:
            return (operator.getitem, (operator.getitem, *owner), len(cuts) - 1)
        return (operator.getitem, (f"{self.name}-cuts", src, *j), len(cuts) - 1)

    def _cut_tasks(self) -> dict[Any, Any]:
        """One task per chunk that copies out all the pieces that boxes take from it.

        Its only input is the chunk, so a scheduler runs it as soon as the chunk is read, and
        the chunk can be freed at once; only the copies wait for the boxes that need them.
        """
        tasks: dict[Any, Any] = {
            (f"{self.name}-cuts", *j): (_copies, j, tuple(c))
            for j, c in self._cuts.items()
            if j not in self._owner
        }
        for key, (src, idxs, func, combine, first, args) in self._groups.items():
            chunks = [(src, *j) for j in idxs]
            cuts = [tuple(self._cuts.get(c, ())) for c in chunks]
            places = [[self.origins[j], self.size(j)] for j in idxs]
            tasks[key] = (_cut_group, chunks, cuts, places, func, combine, first, *args)
        return tasks

    def _graph(self) -> Any:
        from dask.highlevelgraph import HighLevelGraph

        if self._built is None:
            layer = {**self._layer, **self._cut_tasks()}
            dependencies: list[Any] = [self.array, *self.extra]
            layer = _inline_reads(layer, dependencies)
            self._built = HighLevelGraph.from_collections(
                self.name, layer, dependencies=dependencies
            )
        return self._built

    def compute(self, key: Any) -> Any:
        """Compute one task's result on the active scheduler."""
        import dask
        from dask.delayed import Delayed

        (result,) = dask.compute(Delayed(key, self._graph(), layer=self.name))
        return result

    def as_array(self, keys: dict, dtype: Any) -> da.Array:
        """The per-chunk results of ``per_block`` (chunks as the source's) as a dask array."""
        import dask.array as da

        assert all(k == (self.name, *idx) for idx, k in keys.items())
        return da.Array(
            self._graph(),
            self.name,
            self.chunks,
            dtype=dtype,
            meta=np.empty((0,) * len(self.chunks), dtype),
        )


def _inline_reads(layer: dict[Any, Any], arrays: list[Any]) -> dict[Any, Any]:
    """``layer`` with the chunks that one task alone reads read inside that task.

    A chunk of a source array that exactly one task of the layer names, as one of its direct
    arguments, is replaced there by the task that computes the chunk (a read from zarr, say):
    the scheduler then has one task less per chunk and no chunk to hand from one task to the
    next. Chunks that other tasks read too (halo slabs, box pieces) stay tasks of their own,
    computed once. Chunks held in the graph as data (``from_array`` of a NumPy array) stay
    where they are.
    """
    try:
        from dask._task_spec import Task
    except ImportError:  # a dask without task objects: nothing to inline
        return layer
    names = {str(a.name): a for a in arrays}
    uses: dict[Any, int] = {}

    def chunk_key(arg: Any) -> bool:
        return isinstance(arg, tuple) and bool(arg) and isinstance(arg[0], str) and arg[0] in names

    def count(arg: Any) -> None:
        if chunk_key(arg):
            uses[arg] = uses.get(arg, 0) + 1
        elif isinstance(arg, (tuple, list)):
            for a in arg:
                count(a)

    for value in layer.values():
        count(value)
    once = {k for k, n in uses.items() if n == 1}
    if not once:
        return layer
    graphs = {name: a.__dask_graph__() for name, a in names.items()}

    def inlined(arg: Any) -> Any:
        if chunk_key(arg) and arg in once:
            task = graphs[arg[0]].get(arg)
            if isinstance(task, Task):
                return task
        return arg

    def walk(value: Any) -> Any:
        if chunk_key(value):
            return inlined(value)
        if isinstance(value, list):
            return [walk(v) for v in value]
        if isinstance(value, tuple) and value and callable(value[0]):
            return (value[0], *(walk(v) for v in value[1:]))
        return value

    return {key: walk(value) for key, value in layer.items()}


def _copies(chunk: np.ndarray, cuts: tuple[tuple[slice, ...], ...]) -> list[np.ndarray]:
    """``chunk[sl].copy()`` for each ``sl`` of ``cuts`` (a view would keep the whole chunk)."""
    return [chunk[sl].copy() for sl in cuts]


def _cut_group(
    chunks: list[np.ndarray],
    cuts: list[tuple[tuple[slice, ...], ...]],
    places: list[list[tuple[int, ...]]],
    func: Callable[..., Any],
    combine: Callable[..., Any],
    first: Callable[[np.ndarray], Any] | None,
    *args: Any,
) -> list[Any]:
    """The copies of each chunk (``_copies``), the combined work on them and ``first``."""
    done = combine(*(func(c, o, s, *args) for c, (o, s) in zip(chunks, places, strict=True)))
    copies = [_copies(c, sl) for c, sl in zip(chunks, cuts, strict=True)]
    return [*copies, done, None if first is None else first(chunks[0])]


def _assemble(nested: list, pads: tuple[tuple[int, int], ...], fill: Any) -> np.ndarray:
    """One C-contiguous region from its pieces ([array, slices] in z, y, x order) and pads."""
    pieces = [[[a if sl is None else a[sl] for a, sl in row] for row in plane] for plane in nested]
    if len(pieces) == 1 and len(pieces[0]) == 1 and len(pieces[0][0]) == 1:
        if all(p == (0, 0) for p in pads):
            return np.ascontiguousarray(pieces[0][0][0])
    first = pieces[0][0][0]
    inner = (
        sum(p[0][0].shape[0] for p in pieces),
        sum(r[0].shape[1] for r in pieces[0]),
        sum(a.shape[2] for a in pieces[0][0]),
    )
    shape = tuple(n + lo + hi for n, (lo, hi) in zip(inner, pads, strict=True))
    out = np.empty(shape, first.dtype)
    if any(p != (0, 0) for p in pads):
        out.fill(fill)
    z = pads[0][0]
    for plane in pieces:
        y = pads[1][0]
        for row in plane:
            x = pads[2][0]
            for a in row:
                out[z : z + a.shape[0], y : y + a.shape[1], x : x + a.shape[2]] = a
                x += a.shape[2]
            y += row[0].shape[1]
        z += plane[0][0].shape[0]
    return out


def group_first(keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Order that sorts ``keys`` (stable) and the start of each run of equal keys in it."""
    order = np.argsort(keys, kind="stable")
    sk = keys[order]
    starts = np.flatnonzero(np.concatenate(([True], sk[1:] != sk[:-1]))) if len(sk) else sk[:0]
    return order, starts.astype(np.intp)


# -- z-slabs of a NumPy array -----------------------------------------------------------------


def slab_map(func: Callable[..., Any], lab: np.ndarray, *, voxels: int, threads: int = 0) -> list:
    """``func(lab[z0:z1], (z0, 0, 0))`` for z-slabs of about ``voxels`` voxels, on a thread pool.

    The slabs are views (no copy). ``func`` must release the GIL for the threads to overlap;
    results come back in slab order, so a merge of them does not depend on the scheduling.
    """
    n, step, starts = _slabs_of(lab.shape, voxels, threads)
    return _in_order(lambda z: func(lab[z : z + step], (z, 0, 0)), starts, n)


def _slabs_of(shape: tuple[int, ...], voxels: int, threads: int) -> tuple[int, int, list[int]]:
    """Threads, slab thickness and first planes of the z-slabs of a volume of ``shape``."""
    plane = max(1, shape[1] * shape[2])
    n = max(1, threads or thread_count())
    # A whole number of slabs per thread, so that the threads finish together, and as few as
    # the slab size allows: every slab adds a partial table to merge.
    per_thread = max(1, -(-shape[0] * plane // (n * voxels)))
    step = max(1, -(-shape[0] // (n * per_thread)))
    return n, step, list(range(0, shape[0], step))


def _in_order(one: Callable[[int], Any], starts: list[int], n: int) -> list:
    """``one(z)`` for every first plane, on ``n`` threads, results in slab order."""
    if len(starts) <= 1 or n == 1:
        return [one(z) for z in starts]
    with ThreadPoolExecutor(n) as pool:
        return list(pool.map(one, starts))


# -- the block driver ---------------------------------------------------------------------------

#: Voxels per z-slab of a NumPy volume: large enough that a slab's partial table (one row per
#: grain it meets) is small beside it, small enough to keep every core busy.
SLAB_VOXELS = 1 << 24


class Aligned(NamedTuple):
    """A further input of ``reduce_blocks``, of the volume's shape (and chunks, on dask).

    Its block is grown by ``before`` / ``after`` voxels, ``fill`` beyond the faces on dask.
    """

    array: Any
    before: int = 0
    after: int = 0
    fill: Any = 0


#: Tasks that grouping chunks (``reduce_blocks``) leaves at least, for the workers to share.
MIN_TASKS = 8


def chunk_group(volume: Any) -> int:
    """Chunks per task: about SLAB_VOXELS voxels a task, at least MIN_TASKS tasks."""
    voxels = max(1, math.prod(max(c, default=1) for c in volume.chunks))
    return max(1, min(SLAB_VOXELS // voxels, volume.npartitions // MIN_TASKS))


def reduce_blocks(
    volume: Any,
    chunk: Callable[..., Any],
    combine: Callable[..., Any],
    finish: Callable[[Any], Any] | None = None,
    *,
    fn: str,
    before: int = 0,
    after: int = 0,
    fill: Any = 0,
    extra: Sequence[Aligned] = (),
    args: tuple = (),
    labels: str | None = "labels",
    any_dtype: bool = False,
    whole: Callable[..., Any] | None = None,
    more: Callable[[BlockGraph, tuple[int, ...], tuple[int, ...], tuple[int, ...]], list]
    | None = None,
    slab_voxels: int = SLAB_VOXELS,
    threads: int = 0,
    chunks_per_task: int | None = None,
    what: str = "sums",
    verbose: bool = False,
    check: LabelCheck | None = None,
) -> Any:
    """``finish(combine(chunk(...) for every block))`` of a NumPy or dask volume.

    See the module's docstring for the three functions and the two routes. ``chunk`` is
    called as ``chunk(block, *extra_blocks, origin, size, halo, *args)`` and must be a
    module-level function (workers unpickle it by reference); ``combine`` must accept any
    number of partials, none included.

    Parameters
    ----------
    volume : ndarray or dask array, 3-D
        The volume; with ``labels`` (the parameter's name in messages) a label volume, checked
        and read as uint32 by ``block_labels``; otherwise read as it is.
    before, after, fill
        The volume's halo: its blocks are grown by ``before`` / ``after`` voxels along every
        axis (dask: ``fill`` beyond the faces; NumPy: the neighbouring planes along z, as far
        as they go).
    any_dtype : bool
        Whether ``chunk`` (and ``whole``) read label volumes of every integer dtype in place
        (see ``block_labels``).
    extra : sequence of Aligned
        Further inputs, each with its own halo, read block by block beside the volume.
    args : tuple
        Further arguments of ``chunk``; NumPy arrays among them are held once in a dask graph.
    whole : callable, optional
        ``whole(volume, *extra_arrays) -> partial`` replaces the slabs of a NumPy volume (a
        native pass that slabs and merges on its own threads).
    more : callable, optional
        ``more(graph, idx, origin, size) -> keys``: further partials of a dask chunk, built on
        the graph (thin boxes across its faces, say), merged with the chunks' partials.
    slab_voxels, threads
        Voxels per NumPy slab and threads of the pool (0: one per core).
    chunks_per_task : int, optional
        Dask chunks handled (and combined) by one task; by default as many as make about
        ``SLAB_VOXELS`` voxels, while at least ``MIN_TASKS`` tasks remain. Give 1 when
        ``combine`` is not exact (floats added in a fixed tree).
    what, verbose
        What the chunks compute, for the progress line ("per-chunk sums of 64 chunks") and the
        name of the dask graph; whether to print the line on standard error.
    check : LabelCheck, optional
        The deferred label check of a dask volume (``warn_if_not_labels(..., defer=True)``):
        the task of the first chunk also returns its sample, judged once the sums are in, so
        that the check costs no compute of its own.
    """

    if labels is not None:
        volume = block_labels(volume, fn=fn, name=labels, any_dtype=any_dtype)
    extra = [Aligned(*e) for e in extra]
    done = finish if finish is not None else (lambda partial: partial)
    if is_dask(volume):
        with stage(f"{fn}: per-chunk {what} of {volume.npartitions} chunks", verbose=verbose):
            g = BlockGraph(volume, what.replace(" ", "-"), extra=[e.array for e in extra])
            fixed = tuple(g.constant(a) if isinstance(a, np.ndarray) else a for a in args)
            halos = tuple((e.before, e.after) * 3 for e in [Aligned(None, before, after), *extra])

            def task_args(idx: tuple[int, ...], o: tuple[int, ...], s: tuple[int, ...]) -> tuple:
                blocks = [g.region(idx, before, after, fill)] + [
                    g.region(idx, e.before, e.after, e.fill, source=e.array) for e in extra
                ]
                return (*blocks, o, s, halos, *fixed)

            calls = [(chunk, *task_args(i, o, g.size(i))) for i, o in g.origins.items()]
            if check is not None and calls:
                calls[0] = (_sampled, before, g.size((0, 0, 0)), *calls[0])
            # Consecutive chunks (neighbours along x) in one task, merged inside it: on a
            # cluster every task is a round trip to the scheduler. Only chunks read inside the
            # task (no halo): chunks read by tasks of their own would travel to the group.
            grown = before or after or any(e.before or e.after for e in extra)
            k = chunks_per_task or (1 if grown else chunk_group(volume))
            sampled = check is not None and bool(calls)
            parts = [
                g.task(_first_sampled, combine, *calls[i : i + k])
                if sampled and i == 0 and k > 1
                else g.task(combine, *calls[i : i + k])
                if k > 1
                else g.task(*calls[i])
                for i in range(0, len(calls), k)
            ]
            if sampled:
                # The first task returns its partial and the first chunk's sample.
                parts, stats = [(operator.getitem, parts[0], 0), *parts[1:]], parts[0]
            if more is not None:
                for idx, o in g.origins.items():
                    parts += more(g, idx, o, g.size(idx))
            root = g.reduce(parts, combine)
            if check is None or not sampled:
                return done(g.compute(root))
            merged, sample = g.compute(g.task(_pair, root, (operator.getitem, stats, 1)))
        check.judge(sample)
        return done(merged)
    arrays = [volume, *(np.asarray(e.array) for e in extra)]
    with stage(f"{fn}: per-slab {what} of {volume.shape[0]} planes", verbose=verbose):
        if whole is not None:
            return done(whole(*arrays))
        n, step, starts = _slabs_of(volume.shape, slab_voxels, threads)
        nz = volume.shape[0]
        reach = [(before, after), *((e.before, e.after) for e in extra)]

        def one(z0: int) -> Any:
            z1 = min(z0 + step, nz)
            blocks, halos = [], []
            for a, (b, c) in zip(arrays, reach, strict=True):
                lo, hi = min(b, z0), min(c, nz - z1)
                blocks.append(a[z0 - lo : z1 + hi])
                halos.append((lo, hi, 0, 0, 0, 0))
            size = (z1 - z0, *volume.shape[1:])
            return chunk(*blocks, (z0, 0, 0), size, tuple(halos), *args)

        return done(combine(*_in_order(one, starts, n)))


def _sampled(
    before: int, size: tuple[int, ...], chunk: Callable[..., Any], block: Any, *rest: Any
) -> tuple[Any, Any]:
    """``chunk(block, *rest)`` and the label-check statistics of the block's own voxels."""
    own = block[tuple(slice(before, before + n) for n in size)]
    return chunk(block, *rest), sample_stats(own)


def _first_sampled(combine: Callable[..., Any], first: tuple, *rest: Any) -> tuple[Any, Any]:
    """``combine`` of a group of partials whose first came with the label-check statistics."""
    return combine(first[0], *rest), first[1]


def _pair(a: Any, b: Any) -> tuple[Any, Any]:
    return a, b


# -- per-label tables of the quarnel kernels --------------------------------------------------

#: Tables of up to this many rows are always allocated directly, whatever the volume's size.
DENSE_ROWS = 1 << 16

# Voxels per slab when a pass over the volume needs temporaries of the slab's size.
_SLAB_VOXELS = 1 << 22

# quarnel.volumes counts in uint32: boxes of this many voxels may have wrapped round.
_COUNT_LIMIT = 1 << 32


def tables_too_large(rows: int, n_voxels: int, bytes_per_row: int) -> bool:
    """Whether per-label tables of ``rows`` rows would outweigh a uint32 copy of the volume."""
    return rows > DENSE_ROWS and rows * bytes_per_row > 4 * n_voxels


def slabs(shape: tuple[int, ...]) -> list[slice]:
    plane = max(1, int(np.prod(shape[1:])))
    step = max(1, _SLAB_VOXELS // plane)
    return [slice(z, min(z + step, shape[0])) for z in range(0, shape[0], step)]


def present_labels(lab: np.ndarray) -> np.ndarray:
    """Sorted nonzero labels of a uint32 volume, without tables indexed by label.

    Runs of equal labels along the C order are collapsed first, so the sort only sees one value
    per run (grains are runs of tens of voxels along x).
    """
    found = [np.zeros(0, np.uint32)]
    for sl in slabs(lab.shape):
        flat = lab[sl].reshape(-1)
        if flat.size == 0:
            continue
        starts = np.flatnonzero(flat[1:] != flat[:-1]) + 1
        found.append(np.unique(flat[np.concatenate(([0], starts))]))
    present = np.unique(np.concatenate(found))
    return present[present != 0]


def compact_labels(lab: np.ndarray, present: np.ndarray, out: np.ndarray) -> None:
    """Write into ``out`` the rank of each voxel's label in ``present`` (1..K; 0 stays 0).

    ``present`` holds every nonzero label of ``lab``, sorted. ``out`` may be ``lab`` itself.
    """
    keys = np.concatenate(([0], present)).astype(np.uint32)
    for sl in slabs(lab.shape):
        out[sl] = np.searchsorted(keys, lab[sl])


def label_boxes(
    labels: Any, lab: np.ndarray, bytes_per_row: int, *, fn: str, verbose: bool
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray | None]:
    """Bounding boxes of every label, on the volume that kernels with per-label tables read.

    Returns ``(volume, boxes, present, original)``: ``boxes`` has one row per label up to the
    largest present (``quarnel.boundingBoxes``), ``present`` marks the rows whose label occurs.
    ``original`` is None when ``volume`` is ``lab`` itself; otherwise ``volume`` is a compact
    copy with ids 1..K and ``original[id]`` the label of ``id`` (``original[0] = 0``), made when
    tables of ``max label + 1`` rows would outweigh the volume (a copy that ``as_labels`` made
    already, from another dtype, is compacted in place).

    The boxes are first tried with a table sized for the usual label counts, which saves the
    pass that finds the largest label; a label beyond it makes the kernel refuse before it
    writes, and the largest label is then found.
    """
    guess = max(DENSE_ROWS, lab.size // 512)
    try:
        boxes = kernel_boxes(lab, guess)
    except ValueError:
        pass
    else:
        present = present_mask(lab, boxes)
        rows = int(np.flatnonzero(present)[-1]) + 1 if present.any() else 1
        return lab, boxes[:rows], present[:rows], None
    rows = int(lab.max()) + 1
    original = None
    if tables_too_large(rows, lab.size, bytes_per_row):
        msg = f"{fn}: labels up to {rows - 1}: renumbering into a compact copy"
        with stage(msg, verbose=verbose):
            present_ids = present_labels(lab)
            owned = isinstance(labels, np.ndarray) and not np.shares_memory(labels, lab)
            target = lab if owned else np.empty_like(lab)
            compact_labels(lab, present_ids, target)
        lab, rows = target, len(present_ids) + 1
        original = np.concatenate(([0], present_ids)).astype(np.uint32)
    boxes = kernel_boxes(lab, rows)
    return lab, boxes, present_mask(lab, boxes), original


def voxel_counts(lab: np.ndarray, boxes: np.ndarray) -> np.ndarray:
    """Voxel count of every row of ``boxes`` (``quarnel.volumes``), as int64, exact.

    The kernel counts in uint32: a label of 2**32 voxels or more (a matrix phase in a volume of
    1e10 voxels) would wrap round, to a handful of voxels or to none. Rows whose box holds that
    many voxels are recounted here, slab by slab.
    """
    counts = np.zeros(len(boxes), np.uint32)
    quarnel.volumes(lab, boxes, counts)
    out = counts.astype(np.int64)
    if lab.size < _COUNT_LIMIT:
        return out
    lo, hi = boxes[:, 0::2].astype(np.int64), boxes[:, 1::2].astype(np.int64) + 1
    extent = np.prod(np.maximum(hi - lo, 0), axis=1)
    for r in np.flatnonzero(extent >= _COUNT_LIMIT):
        if r == 0:
            continue
        (z0, y0, x0), (z1, y1, x1) = lo[r], hi[r]
        step = max(1, _SLAB_VOXELS // int((y1 - y0) * (x1 - x0)))
        out[r] = sum(
            int(np.count_nonzero(lab[z : min(z + step, z1), y0:y1, x0:x1] == r))
            for z in range(int(z0), int(z1), step)
        )
    return out


def kernel_boxes(lab: np.ndarray, rows: int) -> np.ndarray:
    boxes = np.zeros((rows, 6), np.uint16)
    quarnel.boundingBoxes(lab, boxes)
    return boxes


def present_mask(lab: np.ndarray, boxes: np.ndarray) -> np.ndarray:
    """Rows of a box table whose label occurs (row 0 excluded)."""
    if lab.size == 0:  # no voxel, no label (the kernel leaves every row as it found it)
        mask = np.zeros(len(boxes), bool)
    elif lab.size == 1:  # an absent label's empty box is indistinguishable from one voxel at 0
        mask = np.zeros(len(boxes), bool)
        mask[int(lab.reshape(-1)[0])] = True
    else:  # an absent label's range is empty along every axis longer than one voxel
        a = int(np.argmax(np.array(lab.shape) > 1))
        mask = boxes[:, 2 * a] <= boxes[:, 2 * a + 1]
    mask[0] = False
    return mask
