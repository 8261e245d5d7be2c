# Set-up and entry points. `make demo` and `make test` each do the whole set-up on a fresh
# machine: Eigen from Debian when missing, a Python 3.11 virtual environment in .venv, and the
# project installed into it with the extras the target needs.
PYTHON ?= python3.11
VENV   ?= .venv
PY     := $(VENV)/bin/python
SUDO   := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test test-simd test-cores test-numpy1 sanitize-test bench bench-scale install deps format lint clean

demo: deps $(PY)
	$(PY) -m pip install -q ".[demo]"
	$(PY) -m grainkit.demo

test: deps $(VENV)/.installed
	$(PY) -m pytest -q tests

# The project is built once into a wheel, rebuilt when a source changes, and that wheel is what
# `test`, `test-simd` and `test-numpy1` install (with the test extra) into their environments.
WHEEL_DIR := build/wheel
SOURCES   := CMakeLists.txt pyproject.toml README.md $(wildcard common/* quarnel/* sorvix/* stubs/* \
  src/grainkit/*.py src/native/*)

$(WHEEL_DIR)/.built: $(SOURCES) | $(PY)
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel -q --no-deps -w $(WHEEL_DIR) .
	touch $@

# $(1): the environment's python; $(2): further requirements for pip.
define install_wheel
	$(1) -m pip install -q "$$(ls $(WHEEL_DIR)/grainkit-*.whl)[test]" $(2)
	$(1) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/grainkit-*.whl
endef

$(VENV)/.installed: $(WHEEL_DIR)/.built | $(PY)
	$(call install_wheel,$(PY))
	touch $@

# The kernel tests again with run-time dispatch capped (common/simd.hpp): `make test` covers the
# processor's own level, these the portable scalar paths and the AVX2 paths. The SSE2 run scan
# and the AVX-512 correlation are compared with the others by tests/test_simd_levels.py. The
# thread and Ctrl-C tests do not depend on the level and run once, in `make test`.
SIMD_LEVELS  ?= scalar avx2
KERNEL_TESTS := $(filter-out %_threads.py,$(wildcard tests/test_quarnel_*.py tests/test_sorvix_*.py)) \
  tests/test_correlation.py tests/test_simd_levels.py

test-simd: deps $(VENV)/.installed
	@for level in $(SIMD_LEVELS); do \
	  echo "GRAINKIT_SIMD=$$level"; \
	  GRAINKIT_SIMD=$$level $(PY) -m pytest -q -p no:cacheprovider $(KERNEL_TESTS) || exit 1; \
	done

# The whole suite against NumPy 1.26 in a second virtual environment (.venv-np1), with the same
# wheel: the modules do not depend on NumPy's major version.
VENV_NP1 ?= .venv-np1
PY_NP1   := $(VENV_NP1)/bin/python

$(VENV_NP1)/.installed: $(WHEEL_DIR)/.built | $(PY_NP1)
	$(call install_wheel,$(PY_NP1),"numpy<2")
	touch $@

test-numpy1: deps $(VENV_NP1)/.installed
	$(PY_NP1) -c 'import numpy; assert numpy.__version__.startswith("1."), numpy.__version__'
	$(PY_NP1) -m pytest -q -p no:cacheprovider tests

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

# The kernel cores called from C++ with no Python interpreter running (tests/cores), to show that
# they stand on their own: built with the sanitizers in build/cores, run at the processor's own
# vector level and then at each capped one.
CORES_DIR := build/cores

test-cores: deps $(PY)
	$(PY) -c 'import pybind11' 2>/dev/null || $(PY) -m pip install -q "pybind11>=2.12,<3"
	cmake -S . -B $(CORES_DIR) -DCMAKE_BUILD_TYPE=Release -DGRAINKIT_CORE_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR="$$($(PY) -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS) -Wno-maybe-uninitialized" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)"
	cmake --build $(CORES_DIR) -j2 --target cores_test
	@for level in "" $(SIMD_LEVELS); do \
	  GRAINKIT_SIMD=$$level ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $(CORES_DIR)/cores_test || exit 1; \
	done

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

$(PY) $(PY_NP1):
	$(PYTHON) -m venv $(patsubst %/bin/python,%,$@)
	$@ -m pip install -q --upgrade pip

# ruff and clang-format come with the dev extra, installed over the test environment.
$(VENV)/.dev: $(VENV)/.installed
	$(PY) -m pip install -q "$$(ls $(WHEEL_DIR)/grainkit-*.whl)[dev]"
	touch $@

format: $(VENV)/.dev
	$(VENV)/bin/clang-format -i common/*.hpp quarnel/*.cpp quarnel/*.hpp sorvix/*.cpp sorvix/*.hpp \
	  src/native/*.cpp
	$(PY) -m ruff format src tests hostile bench

lint: $(VENV)/.dev
	$(PY) -m ruff check src tests hostile bench

clean:
	rm -rf build $(VENV) $(VENV_NP1)
