# Set-up and entry points. `make demo` and `make test` each do the whole set-up on a fresh
# machine: Eigen from Debian when missing, a Python 3.11 virtual environment in .venv, and the
# project installed into it with the extras the target needs.
PYTHON ?= python3.11
VENV   ?= .venv
PY     := $(VENV)/bin/python
SUDO   := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test sanitize-test bench bench-scale install deps format lint clean

demo: deps $(PY)
	$(PY) -m pip install -q ".[demo]"
	$(PY) -m grainkit.demo

test: deps $(PY)
	$(PY) -m pip install -q ".[test]"
	$(PY) -m pytest -q tests

# Both modules built with AddressSanitizer and UndefinedBehaviorSanitizer (no recovery) in a
# separate build directory, then the hostile-input suite in hostile/ run against them with the
# sanitizer runtimes preloaded into the Python host. GCC's own AVX-512 headers raise
# -Wmaybe-uninitialized warnings in this build only, hence -Wno-maybe-uninitialized.
SAN_DIR   := build/sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

sanitize-test: deps $(PY)
	$(PY) -m pip install -q "pybind11>=2.12,<3" numpy pytest
	cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR="$$($(PY) -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS) -Wno-maybe-uninitialized" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)"
	cmake --build $(SAN_DIR) -j2
	PYTHONPATH=$(SAN_DIR):src \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -p no:cacheprovider -W ignore::RuntimeWarning hostile

bench: deps $(PY)
	$(PY) -m pip install -q ".[bench]"
	$(PY) bench/run.py

# The documentation, into docs/_build/html: warnings are errors and every gallery example runs.
.PHONY: docs
docs: deps $(PY)
	$(PY) -m pip install -q ".[docs]"
	$(PY) -m sphinx -W --keep-going -b html docs docs/_build/html

# The scale demonstration (not in CI): a SCALE^3 dense packing drawn chunk by chunk into zarr
# under SCALE_DIR, then measured and contacted with grainkit on dask; SCHEDULER=tcp://host:port
# runs it on a dask.distributed cluster. About eight times the 1024^3 figures in docs/guide/dask.rst.
SCALE     ?= 2048
SCALE_DIR ?= build/scale
bench-scale: deps $(PY)
	$(PY) -m pip install -q ".[bench,cluster]"
	mkdir -p $(SCALE_DIR)
	$(PY) bench/bench_gk_dask.py --scale $(SCALE) --dir $(SCALE_DIR) \
	  $(if $(SCHEDULER),--scheduler $(SCHEDULER))

deps:
	@[ -f /usr/include/eigen3/Eigen/Core ] || { \
	  echo "Installing libeigen3-dev"; \
	  $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q libeigen3-dev; }

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

format:
	clang-format -i common/*.hpp quarnel/*.cpp quarnel/*.hpp sorvix/*.cpp sorvix/*.hpp
	$(PY) -m ruff format src tests hostile bench

lint:
	$(PY) -m ruff check src tests hostile bench

clean:
	rm -rf build $(VENV)
