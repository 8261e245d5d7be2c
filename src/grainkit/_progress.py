"""One progress line per stage of long work, on standard error, with its wall time."""

from __future__ import annotations

import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager


@contextmanager
def stage(text: str, *, verbose: bool) -> Iterator[None]:
    """Print ``text ...`` before the work and ``done in N s`` after it, when ``verbose``."""
    if not verbose:
        yield
        return
    print(f"{text} ...", end="", file=sys.stderr, flush=True)
    t0 = time.perf_counter()
    try:
        yield
    except BaseException:
        print(" failed", file=sys.stderr, flush=True)
        raise
    print(f" done in {time.perf_counter() - t0:.2f} s", file=sys.stderr, flush=True)
