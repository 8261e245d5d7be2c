"""What several test modules need: refused calls, read-only views, other Python threads, Ctrl-C."""

from __future__ import annotations

import contextlib
import ctypes
import signal
import sys
import threading
import time

import numpy as np
import pytest


def read_only(a):
    """A read-only view of `a`: the memory a kernel would write is the caller's own."""
    v = a.view()
    v.flags.writeable = False
    return v


def _root(a):
    while isinstance(a.base, np.ndarray):
        a = a.base
    return a


def assert_refused(kernel, args, exc, match=None, *, kwargs=None, watch=(), named=True):
    """``kernel(*args, **kwargs)`` raises `exc` and writes nothing; returns the message.

    `match` is a regular expression searched in the message (escape plain words with
    ``re.escape``). A ValueError names the kernel first, unless `named` is false (tetPixelLabel
    keeps a message text of its own). Every array among `args` and `watch`, and the array that
    each view among them looks into, must hold what it held before.
    """
    arrays = [a for a in (*args, *watch) if isinstance(a, np.ndarray)]
    watched = arrays + [_root(a) for a in arrays if _root(a) is not a]
    before = [a.copy() for a in watched]
    with pytest.raises(exc, match=match) as info:
        kernel(*args, **(kwargs or {}))
    message = str(info.value)
    if exc is ValueError and named:
        assert message.startswith(f"{kernel.__name__}: "), message
    for a, b in zip(watched, before, strict=True):
        np.testing.assert_array_equal(a, b)
    return message


# ------------------------------------------------------------------- other threads, Ctrl-C


def steps_during(call):
    """Steps a second Python thread takes while ``call()`` runs, with the interpreter told never
    to force a switch between threads (``sys.setswitchinterval``).

    The second thread hands the GIL back after every step, so the caller gets it whenever it
    asks; the caller itself only gives it up where C code releases it. A call that kept the GIL
    from its start to its end would leave the second thread no step at all; one that released
    it lets the thread run on another core (or in turn on a busy machine). No clock is read.
    """
    steps = [0]
    done, running = threading.Event(), threading.Event()

    def count():
        running.set()
        while not done.is_set():
            steps[0] += 1
            time.sleep(0)

    previous = sys.getswitchinterval()
    counter = threading.Thread(target=count)
    sys.setswitchinterval(1000.0)
    try:
        counter.start()
        running.wait()
        before = steps[0]
        call()
        after = steps[0]
    finally:
        done.set()
        counter.join()
        sys.setswitchinterval(previous)
    return after - before


@contextlib.contextmanager
def sigint_after(seconds):
    """SIGINT to the main thread after `seconds`, with Python's own handler, which raises
    KeyboardInterrupt; yields a list that receives the time it was sent."""
    sent = []

    def send():
        sent.append(time.perf_counter())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(seconds, send)
    try:
        timer.start()
        yield sent
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def omp_threads(n):
    """The kernels' OpenMP regions on ``n`` threads, whatever the machine's core count.

    A test whose call must outlast a timer cannot let its length shrink with the cores: it sets
    the thread count in the OpenMP runtime the modules share, and restores it after.
    """
    gomp = ctypes.CDLL("libgomp.so.1")
    before = gomp.omp_get_max_threads()
    gomp.omp_set_num_threads(n)
    try:
        yield
    finally:
        gomp.omp_set_num_threads(before)
