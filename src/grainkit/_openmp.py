"""OpenMP waiting policy for the kernels, set before ``quarnel`` or ``sorvix`` is loaded.

The kernels open one OpenMP parallel region per plane (``setVoronoi``) or per step. With the
runtime's default active waiting, idle threads spin at every region's end; on a machine with more
busy threads than cores (a shared analysis server, a dask worker beside others) each region then
waits for a time slice: ``setVoronoi`` at 256^3 took 3 to 6 s instead of 0.4 s on the 2-core
benchmark machine under load. Passive waiting costs microseconds per region when the machine is
idle. A value the user has set is kept; the setting only acts when the OpenMP runtime has not yet
been started in this process.
"""

from __future__ import annotations

import os

os.environ.setdefault("OMP_WAIT_POLICY", "passive")


def thread_count() -> int:
    """The threads a call of this process may use: ``OMP_NUM_THREADS`` when set, else the CPUs.

    The CPUs are those of the process's affinity mask, not the machine's: under ``taskset``, a
    container's CPU set or a batch scheduler's allocation, ``os.cpu_count()`` counts cores the
    process may not run on, and pools sized by it oversubscribe the ones it has. The OpenMP
    runtime reads the same variable for the kernels' own regions, so Python pools, ``edt`` and
    the kernels agree. A nested list (``"4,2"``) gives its outer level; a value that is not a
    positive integer is ignored, as the OpenMP runtime ignores it.
    """
    setting = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if setting.isdigit() and int(setting) > 0:
        return int(setting)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity call on this platform
        return max(1, os.cpu_count() or 1)
