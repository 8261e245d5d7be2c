# Set-up and entry points. `make demo` and `make test` each do the whole set-up on a fresh
# machine: Eigen from Debian when missing, a Python 3.11 virtual environment in .venv, and the
# project installed into it with the extras the target needs.
PYTHON ?= python3.11
VENV   ?= .venv
PY     := $(VENV)/bin/python
SUDO   := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test test-simd test-cores test-numpy1 sanitize-test bench bench-scale install deps \
  format lint lint-imports typecheck doctest docs clean

demo: deps $(VENV)/.extra-demo
	$(PY) -m grainkit.demo

test: deps $(VENV)/.installed
	$(PY) -m pytest -q tests

# The project is built once into a wheel, rebuilt when a source changes, and that wheel is what
# every target installs, with the extras it needs, into its environment: `make demo`, `make test`
# and `make docs` in a row build it once. The wheel is built by scikit-build-core in .venv itself
# (no isolated build environment to download each time), so the CMake build directory,
# build/<wheel tag>, is reused: a rebuild compiles only what changed (a Python file changes no
# object). The compiler's progress lines are shown as they come.
WHEEL_DIR := build/wheel
SOURCES   := CMakeLists.txt pyproject.toml README.md $(wildcard common/* quarnel/* sorvix/* stubs/* \
  src/grainkit/*.py src/native/*)
BUILD_REQS := "scikit-build-core>=0.10" "pybind11>=2.12,<3" "cmake>=3.18" ninja

$(VENV)/.build-reqs: | $(PY)
	$(PY) -m pip install -q $(BUILD_REQS)
	touch $@

$(WHEEL_DIR)/.built: $(SOURCES) $(VENV)/.build-reqs
	rm -rf $(WHEEL_DIR)
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -c \
	  'import sys; from scikit_build_core.build import build_wheel; build_wheel(sys.argv[1])' \
	  $(WHEEL_DIR)
	touch $@

# $(1): the environment's python; $(2): the extras; $(3): further requirements for pip. The
# second install replaces an installed wheel of the same version by the new one.
define install_wheel
	$(1) -m pip install -q "$$(ls $(WHEEL_DIR)/grainkit-*.whl)[$(2)]" $(3)
	$(1) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/grainkit-*.whl
endef

# .venv/.extra-demo, -test, -docs, -dev, -bench: the wheel with that extra.
$(VENV)/.extra-%: $(WHEEL_DIR)/.built | $(PY)
	$(call install_wheel,$(PY),$*)
	touch $@

$(VENV)/.installed: $(VENV)/.extra-test
	touch $@

# The kernel tests again with run-time dispatch capped (common/simd.hpp): `make test` covers the
# processor's own level, these the portable scalar paths and the AVX2 paths, each run only when
# it is not the processor's own level (on an AVX2 processor, the scalar run alone). The SSE2 run
# scan and the AVX-512 correlation are compared with the others by tests/test_simd_levels.py. The
# thread and Ctrl-C tests do not depend on the level and run once, in `make test`.
SIMD_LEVELS  ?= scalar avx2
KERNEL_TESTS := $(filter-out %_threads.py,$(wildcard tests/test_quarnel_*.py tests/test_sorvix_*.py)) \
  tests/test_correlation.py tests/test_simd_levels.py
# The levels of SIMD_LEVELS that are not the processor's own, which the command $(1) prints.
define capped_levels
native=$$(env -u GRAINKIT_SIMD $(1)); \
levels=""; for level in $(SIMD_LEVELS); do \
  [ "$$level" = "$$native" ] && echo "GRAINKIT_SIMD=$$level: the processor's own level, not capped"; \
  [ "$$level" = "$$native" ] || levels="$$levels $$level"; \
done
endef

test-simd: deps $(VENV)/.installed
	@$(call capped_levels,$(PY) -I -c 'import quarnel; print(quarnel._simd_level)'); \
	for level in $$levels; do \
	  echo "GRAINKIT_SIMD=$$level"; \
	  GRAINKIT_SIMD=$$level $(PY) -m pytest -q -p no:cacheprovider $(KERNEL_TESTS) || exit 1; \
	done

# The tests that touch NumPy's API surface against NumPy 1.26, in a second virtual environment
# (.venv-np1), with the same wheel (the modules do not depend on NumPy's major version): how the
# kernels take and refuse arrays (dtypes, byte orders, layouts, scalars: the frame tests and the
# curvature tables read from NumPy buffers), the mappings whose dtype rules NumPy 2 changed, the
# table and its files, reading and writing volumes and meshes. The rest computes on arrays as any
# NumPy does.
VENV_NP1 ?= .venv-np1
PY_NP1   := $(VENV_NP1)/bin/python
NUMPY1_TESTS := tests/test_quarnel_frame.py tests/test_sorvix_frame.py \
  tests/test_sorvix_curvatures.py tests/test_quarnel_mapping.py tests/test_gk_mapping.py \
  tests/test_gk_measure.py tests/test_gk_edges.py tests/test_gk_io_cli.py tests/test_gk_export.py

$(VENV_NP1)/.installed: $(WHEEL_DIR)/.built | $(PY_NP1)
	$(call install_wheel,$(PY_NP1),test,"numpy<2")
	touch $@

test-numpy1: deps $(VENV_NP1)/.installed
	$(PY_NP1) -c 'import numpy; assert numpy.__version__.startswith("1."), numpy.__version__'
	$(PY_NP1) -m pytest -q -p no:cacheprovider $(NUMPY1_TESTS)

# The modules, _chunksums and cores_test built with AddressSanitizer and UndefinedBehaviorSanitizer
# (no recovery) in one build directory, build/sanitize (RelWithDebInfo, no link-time
# optimisation), where the cores' libraries are compiled once for both targets. GCC's own AVX-512
# headers raise -Wmaybe-uninitialized warnings in this build only, hence -Wno-maybe-uninitialized.
SAN_DIR   := build/sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SAN_RUN   := ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
VBIN      := $(abspath $(VENV))/bin

san-configure: $(VENV)/.build-reqs
	$(VBIN)/cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(VBIN)/ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRAINKIT_CORE_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR="$$($(PY) -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS) -Wno-maybe-uninitialized" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)"
.PHONY: san-configure

# The hostile-input suite in hostile/ against the sanitized modules (_chunksums among them, as a
# top-level module), with the sanitizer runtimes preloaded into the Python host.
sanitize-test: deps san-configure $(VENV)/.installed
	$(VBIN)/cmake --build $(SAN_DIR) -j2
	PYTHONPATH=$(SAN_DIR) \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(SAN_RUN) $(PY) -m pytest -q -p no:cacheprovider -W ignore::RuntimeWarning hostile

# The kernel cores called from C++ with no Python interpreter (tests/cores): cores_test links the
# cores' libraries only. Run at the processor's own vector level, then at each capped one.
test-cores: deps san-configure
	$(VBIN)/cmake --build $(SAN_DIR) -j2 --target cores_test
	@$(call capped_levels,$(SAN_DIR)/cores_test --level); for level in "" $$levels; do \
	  GRAINKIT_SIMD=$$level $(SAN_RUN) $(SAN_DIR)/cores_test || exit 1; \
	done

bench: deps $(VENV)/.extra-bench
	$(PY) bench/run.py

# The documentation, into docs/_build/html: warnings are errors and every gallery example runs.
docs: deps $(VENV)/.extra-docs
	$(PY) -m sphinx -W --keep-going -b html docs docs/_build/html

# The scale demonstration (not in CI): a SCALE^3 dense packing drawn chunk by chunk into zarr
# under SCALE_DIR, then measured and contacted with grainkit on dask; SCHEDULER=tcp://host:port
# runs it on a dask.distributed cluster. About eight times the 1024^3 figures in docs/guide/dask.rst.
SCALE     ?= 2048
SCALE_DIR ?= build/scale
bench-scale: deps $(VENV)/.extra-bench
	$(call install_wheel,$(PY),bench$(comma)cluster)
	mkdir -p $(SCALE_DIR)
	$(PY) bench/bench_gk_dask.py --scale $(SCALE) --dir $(SCALE_DIR) \
	  $(if $(SCHEDULER),--scheduler $(SCHEDULER))
comma := ,

deps:
	@[ -f /usr/include/eigen3/Eigen/Core ] || { \
	  echo "Installing libeigen3-dev"; \
	  $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q libeigen3-dev; }

$(PY) $(PY_NP1):
	$(PYTHON) -m venv $(patsubst %/bin/python,%,$@)
	$@ -m pip install -q --upgrade pip

# ruff, clang-format and import-linter come with the dev extra (which includes the test extra).
format: $(VENV)/.extra-dev
	$(VENV)/bin/clang-format -i common/*.hpp quarnel/*.cpp quarnel/*.hpp sorvix/*.cpp sorvix/*.hpp \
	  src/native/*.cpp src/native/*.hpp tests/cores/*.cpp
	$(PY) -m ruff format src tests hostile bench

lint: $(VENV)/.extra-dev
	$(PY) -m ruff check src tests hostile bench

# The layers of grainkit (pyproject.toml, [tool.importlinter]), read from the sources.
lint-imports: $(VENV)/.extra-dev
	PYTHONPATH=src $(VENV)/bin/lint-imports

# mypy on the package, with the modules' installed type stubs.
typecheck: $(VENV)/.installed
	$(PY) -m mypy src/grainkit

# Every example in grainkit's docstrings, run against the installed package (from another
# directory, so that the sources in src/ are not imported in its place).
doctest: $(VENV)/.installed
	cd build && $(abspath $(PY)) -m pytest -q -p no:cacheprovider --doctest-modules \
	  --pyargs grainkit

clean:
	rm -rf build $(VENV) $(VENV_NP1)
