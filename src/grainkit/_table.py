"""A small column table: one NumPy array per column, one row per label."""

from __future__ import annotations

import csv
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import IO, Any

import numpy as np

from ._paths import atomic_path, check_output


class Table(Mapping):
    """Named NumPy columns of equal length, one row per label.

    A column may have trailing axes (a centroid is ``(n, 3)``, an axis table ``(n, 3, 3)``);
    ``to_pandas`` and ``to_csv`` flatten them into one column per component, named with the
    column's suffixes (``centroid_z``, ``bbox_xmax``, ``axes_0_z``).

    Parameters
    ----------
    columns : mapping of str to array_like
        The columns, in the order they are shown. Each has the same length along axis 0.
    suffixes : mapping of str to sequence of sequences of str, optional
        For a column with trailing axes, the names of the components along each trailing axis:
        ``{"centroid": [("z", "y", "x")]}``. Components without names are numbered from 0.

    Examples
    --------
    >>> t = Table({"label": np.array([3, 7]), "centroid": np.zeros((2, 3))},
    ...           suffixes={"centroid": [("z", "y", "x")]})
    >>> len(t), list(t)
    (2, ['label', 'centroid'])
    >>> t.flat_names()
    ['label', 'centroid_z', 'centroid_y', 'centroid_x']
    >>> t[t["label"] > 5]["label"]
    array([7])
    >>> t["coordination"] = np.array([4, 6])          # add a column
    """

    def __init__(
        self,
        columns: Mapping[str, Any],
        *,
        suffixes: Mapping[str, Sequence[Sequence[str]]] | None = None,
    ) -> None:
        cols = {str(k): np.asarray(v) for k, v in columns.items()}
        lengths = {k: (v.shape[0] if v.ndim else None) for k, v in cols.items()}
        if any(n is None for n in lengths.values()):
            scalars = [k for k, n in lengths.items() if n is None]
            raise ValueError(f"Table: every column needs a row axis; scalar column(s) {scalars}")
        if len(set(lengths.values())) > 1:
            raise ValueError(f"Table: columns must have equal lengths; got {lengths}")
        self._cols = cols
        self._n: int = int(next(iter(lengths.values())) or 0) if cols else 0
        sfx = suffixes or {}
        self._suffixes = {k: [tuple(s) for s in v] for k, v in sfx.items() if k in cols}
        for name, names in self._suffixes.items():
            if [len(s) for s in names] != list(cols[name].shape[1:]):
                raise ValueError(
                    f"Table: suffixes of {name!r} must match its trailing axes "
                    f"{cols[name].shape[1:]}; got {[len(s) for s in names]}"
                )

    # Mapping protocol: names -> columns. A list of names selects columns, other keys rows.
    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, str):
            try:
                return self._cols[key]
            except KeyError:
                raise KeyError(f"Table has no column {key!r}; columns are {list(self)}") from None
        if isinstance(key, list) and key and all(isinstance(k, str) for k in key):
            return Table({k: self[k] for k in key}, suffixes=self._suffixes)
        if isinstance(key, (int, np.integer)):
            raise TypeError(
                "Table: select rows with a slice, an index array or a boolean mask "
                "(t[[i]] for one row); columns by name"
            )
        return Table({k: v[key] for k, v in self._cols.items()}, suffixes=self._suffixes)

    def __setitem__(self, name: str, values: Any) -> None:
        """Add or replace a column (one row per row of the table)."""
        col = np.asarray(values)
        if col.ndim == 0 or col.shape[0] != self._n:
            raise ValueError(
                f"Table: column {name!r} must have {self._n} rows; got shape {col.shape}"
            )
        self._cols[str(name)] = col
        self._suffixes.pop(str(name), None)

    def __iter__(self) -> Iterator[str]:
        return iter(self._cols)

    def __len__(self) -> int:
        return int(self._n)

    def __contains__(self, key: object) -> bool:
        return key in self._cols

    # Columns are arrays: element-wise comparison of two tables has no single truth value.
    __eq__ = object.__eq__
    __hash__ = object.__hash__

    @property
    def columns(self) -> list[str]:
        """Column names, in order."""
        return list(self._cols)

    def _flat_items(self) -> Iterator[tuple[str, np.ndarray]]:
        for name, col in self._cols.items():
            if col.ndim == 1:
                yield name, col
                continue
            trailing = col.shape[1:]
            names = self._suffixes.get(name) or [tuple(map(str, range(n))) for n in trailing]
            flat = col.reshape(self._n, int(np.prod(trailing)))  # -1 fails on 0 rows
            for j, idx in enumerate(np.ndindex(*trailing)):
                yield "_".join([name, *(names[a][i] for a, i in enumerate(idx))]), flat[:, j]

    def flat_names(self) -> list[str]:
        """Names of the flattened columns, as ``to_pandas`` and ``to_csv`` write them."""
        return [name for name, _ in self._flat_items()]

    def flat(self) -> dict[str, np.ndarray]:
        """The table as one-dimensional columns (``centroid`` -> ``centroid_z``, ...)."""
        return dict(self._flat_items())

    def to_pandas(self) -> Any:
        """Return a ``pandas.DataFrame`` with one flat column per component.

        Raises
        ------
        ImportError
            pandas is not installed (``to_csv`` works without it).
        """
        try:
            import pandas as pd
        except ImportError as e:
            raise ImportError(
                "Table.to_pandas needs pandas (pip install pandas); "
                "Table.to_csv and the NumPy columns work without it"
            ) from e
        return pd.DataFrame(self.flat())

    def to_csv(self, path: str | os.PathLike, *, overwrite: bool = False) -> None:
        """Write the flat columns as a CSV file with a header line (no pandas needed).

        Floats are written with the shortest text that reads back to the same value; NaN as
        ``nan``. The file is written under a temporary name beside `path` and renamed onto it
        once complete, so a reader never meets half a table.

        Parameters
        ----------
        path : str or path-like
            The CSV file.
        overwrite : bool, optional
            Replace an existing text file at `path` (never a folder or a binary file).

        Raises
        ------
        FileExistsError
            `path` exists and `overwrite` is False.
        ValueError
            `path` is a folder, or a file that is not text (a volume, an image).
        FileNotFoundError
            The folder that is to hold `path` does not exist.
        TypeError
            `overwrite` is not a bool.

        Examples
        --------
        >>> import os, tempfile
        >>> path = os.path.join(tempfile.mkdtemp(), "t.csv")
        >>> t = Table({"label": np.array([3, 7]), "volume": np.array([1.5, 2.0])})
        >>> t.to_csv(path)
        >>> open(path).read()
        'label,volume\\n3,1.5\\n7,2.0\\n'
        >>> t.to_csv(path, overwrite=True)                 # replacing it must be asked for
        """
        fn = "Table.to_csv"
        check_output(path, fn=fn, overwrite=overwrite, kind="CSV")
        with atomic_path(path, fn=fn) as tmp, open(tmp, "w", newline="") as f:
            self.write_csv(f)

    def write_csv(self, f: IO[str]) -> None:
        """Write the CSV text of `to_csv` to an open text file (opened with ``newline=""``)."""
        flat = self.flat()
        texts = [_column_text(v) for v in flat.values()]
        # csv quotes a text cell holding a comma or a quote (a column the caller added);
        # numbers are written as they are.
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(flat)
        writer.writerows(zip(*texts, strict=True))

    def __repr__(self) -> str:
        head = f"Table: {self._n} rows"
        lines = [head]
        for name, col in self._cols.items():
            shape = "" if col.ndim == 1 else " x ".join(map(str, col.shape[1:])) + " "
            lines.append(f"  {name:<22} {shape}{col.dtype}")
        show = min(self._n, 5)
        if show:
            flat = self.flat()
            names = list(flat)[:8]
            cells = [[name] + _column_text(flat[name][:show], digits=6) for name in names]
            widths = [max(len(c) for c in col) for col in cells]
            more = " ..." if len(flat) > len(names) else ""
            for r in range(show + 1):
                cells_r = (c[r].rjust(w) for c, w in zip(cells, widths, strict=True))
                lines.append("  " + "  ".join(cells_r) + more)
            if self._n > show:
                lines.append(f"  ... {self._n - show} more rows")
        return "\n".join(lines)


def _column_text(col: np.ndarray, digits: int | None = None) -> list[str]:
    if col.dtype.kind == "f":
        if digits is None:
            return [repr(x) for x in col.astype(np.float64).tolist()]
        return [f"{x:.{digits}g}" for x in col.tolist()]
    if col.dtype.kind == "b":  # 0 / 1, which every spreadsheet and CSV reader takes as numbers
        return [str(int(x)) for x in col.tolist()]
    return [str(x) for x in col.tolist()]
