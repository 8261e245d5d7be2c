# Set-up and entry points. `make demo` and `make test` each do the whole set-up on a fresh
# machine: Eigen from Debian when missing, a Python 3.11 virtual environment in .venv, and the
# project installed into it with the extras the target needs.
PYTHON ?= python3.11
VENV   ?= .venv
PY     := $(VENV)/bin/python
SUDO   := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test bench install deps format lint clean

demo: deps $(PY)
	$(PY) -m pip install -q ".[demo]"
	$(PY) examples/demo.py

test: deps $(PY)
	$(PY) -m pip install -q ".[test]"
	$(PY) -m pytest -q tests

bench: deps $(PY)
	$(PY) -m pip install -q ".[bench]"
	$(PY) bench/bench_measure.py
	$(PY) bench/bench_growth.py

deps:
	@[ -f /usr/include/eigen3/Eigen/Core ] || { \
	  echo "Installing libeigen3-dev"; \
	  $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q libeigen3-dev; }

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

format:
	clang-format -i common/*.hpp quarnel/*.cpp quarnel/*.hpp
	$(PY) -m ruff format tests bench examples

lint:
	$(PY) -m ruff check tests bench examples

clean:
	rm -rf build $(VENV)
