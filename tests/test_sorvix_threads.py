"""sorvix kernels and other Python threads: the GIL is released while a kernel computes, and
Ctrl-C stops a long call.

A counting thread is compared with itself: its rate while the kernel runs against its rate while
the main thread hashes bytes, which is as busy but without the GIL (hashlib lets it go for large
inputs). On a quiet machine both are its rate alone; on a loaded one both lose the same share of
the processor. A kernel that held the GIL would leave it a fraction of a percent.
"""

from __future__ import annotations

import hashlib
import signal
import threading
import time

import numpy as np
import pytest

import sorvix


class Counter:
    """A Python thread that counts as fast as the GIL lets it."""

    def __init__(self):
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.count += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def during(self, work):
        """Increments while work() runs, and the duration it took."""
        before, start = self.count, time.perf_counter()
        work()
        return self.count - before, time.perf_counter() - start

    def idle(self, seconds):
        before = self.count
        time.sleep(seconds)
        return self.count - before


CHUNK = bytes(1 << 22)


def hash_for(seconds):
    """Busy work that releases the GIL, for about `seconds`."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        hashlib.sha256(CHUNK).digest()


def correlation_call():
    field = np.random.default_rng(1).random((72, 72, 72), np.float32)
    out = np.zeros((50, 2))
    return lambda: sorvix.computeCorrelationFunction(field, out, 1, 1)


def porosity_call():
    rng = np.random.default_rng(2)
    image = rng.integers(0, 2, (96, 96, 96), np.uint8)
    nodes = rng.integers(0, 96, (600, 3)).astype(np.int32)
    widths = np.full(600, 40, np.int32)
    out = np.zeros(600, np.float32)
    return lambda: sorvix.porosityFieldBinary(image, nodes, widths, out)


@pytest.mark.parametrize("make_call", [correlation_call, porosity_call], ids=lambda f: f.__name__)
def test_another_thread_keeps_at_least_half_its_rate(make_call):
    call = make_call()
    with Counter() as counter:
        counter.idle(0.05)  # the thread is running
        during, seconds = counter.during(call)
        # Reference windows on both sides, so that a change in the machine's load between them
        # evens out.
        reference = [counter.during(lambda: hash_for(seconds)) for _ in range(2)]
    free_rate = sum(n for n, _ in reference) / sum(t for _, t in reference)
    assert during / seconds >= 0.5 * free_rate, (during, seconds, reference)


def test_sigint_during_a_long_correlation_raises_keyboard_interrupt_promptly():
    # About 2e10 products on one thread: several seconds uninterrupted.
    field = np.random.default_rng(3).random((128, 128, 128), np.float32)
    before = field.copy()
    out = np.full((400, 2), -1.0)
    sent = []

    def interrupt():
        sent.append(time.perf_counter())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    stopped = None
    try:
        sorvix.computeCorrelationFunction(field, out, 1, 1)
        time.sleep(1.0)  # a kernel that ignores the signal: it lands here, late
    except KeyboardInterrupt:
        stopped = time.perf_counter()
    finally:
        timer.cancel()
        timer.join()
    assert stopped is not None and stopped - sent[0] < 1.0
    assert (out == -1.0).all()  # an interrupted call writes nothing
    np.testing.assert_array_equal(field, before)
