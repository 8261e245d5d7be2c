"""What several test modules need: refused calls, read-only views, other Python threads, Ctrl-C."""

from __future__ import annotations

import contextlib
import hashlib
import signal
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


def hash_until(stop):
    """Keeps a core busy without the GIL: hashlib releases it while hashing a large buffer."""
    data = bytes(1 << 20)
    while not stop.is_set():
        hashlib.sha256(data).digest()


def counts_during_and_beside(call, rounds=4):
    """Increments a second Python thread makes while ``call()`` runs, and for as long beside
    ``hash_until``, a computation that never holds the GIL.

    On an idle machine the second count is the thread's solo rate. On a shared one, a second busy
    thread of the process can take part of the thread's processor time whatever the GIL does, so
    the solo rate is measured beside such a thread. The two are measured in alternation, so that
    a change in the machine's load meanwhile falls on both alike.
    """
    counts = {"during": 0, "beside": 0}

    def count(stop, key):
        n = 0
        while not stop.is_set():
            n += 1
        counts[key] += n

    def run(key, main):
        stop = threading.Event()
        counter = threading.Thread(target=count, args=(stop, key))
        counter.start()
        main(stop)
        stop.set()
        counter.join()

    def beside(stop, seconds):
        hasher = threading.Thread(target=hash_until, args=(stop,))
        hasher.start()
        stop.wait(seconds)
        stop.set()
        hasher.join()

    for _ in range(rounds):
        start = time.perf_counter()
        run("during", lambda stop: call())
        took = time.perf_counter() - start
        run("beside", lambda stop, took=took: beside(stop, took))
    return counts["during"], counts["beside"]


def best_rate_ratios(call, rounds=4, tries=3, enough=0.5):
    """Ratios during / beside of ``counts_during_and_beside``, measured until one reaches
    `enough` or `tries` are made. A kernel that held the GIL would leave the thread a small
    fraction of its rate; the load of a shared machine moves each measurement by tens of per
    cent, hence the best of a few."""
    ratios = []
    while len(ratios) < tries and max(ratios, default=0) < enough:
        during, solo = counts_during_and_beside(call, rounds=rounds)
        ratios.append(during / solo)
    return ratios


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
