"""sorvix kernels and other Python threads: the GIL is released while a kernel computes, and
Ctrl-C stops a long call.

A second Python thread must take steps while a kernel runs, with the interpreter never forcing a
switch between threads (helpers.steps_during): only a kernel that releases the GIL lets it.
"""

from __future__ import annotations

import time

import numpy as np
import pytest

import sorvix
from helpers import sigint_after, steps_during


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
def test_a_second_thread_keeps_running_during_a_call(make_call):
    assert steps_during(make_call()) > 0


def test_sigint_during_a_long_correlation_stops_it_part_way():
    # About 2e10 products on one thread: several seconds uninterrupted. A kernel that ignored the
    # signal would finish and fill `out` before the KeyboardInterrupt surfaced in the sleep, so
    # an untouched `out` shows the call itself stopped, whatever the machine's speed.
    field = np.random.default_rng(3).random((128, 128, 128), np.float32)
    before = field.copy()
    out = np.full((400, 2), -1.0)
    with sigint_after(0.3), pytest.raises(KeyboardInterrupt):
        sorvix.computeCorrelationFunction(field, out, 1, 1)
        time.sleep(1.0)
    assert (out == -1.0).all()  # an interrupted call writes nothing
    np.testing.assert_array_equal(field, before)
