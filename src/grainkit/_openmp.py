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
