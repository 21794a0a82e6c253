# Thin wrapper over CMake. `make` builds, `make test` runs every test,
# `make run` starts the server with its defaults, `make asan` runs the tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, `make bench` builds
# and runs the micro-benchmarks.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PYTHON ?= /usr/bin/python3
PYTEST = $(PYTHON) -m pytest -q -p no:cacheprovider

.PHONY: all build test unit integration run asan bench deps clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B build -DTARNEX_SANITIZE=OFF >/dev/null
	@cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)
	TARNEX_SERVER=$(CURDIR)/build/tarnex-server $(PYTEST) tests/integration

asan: deps
	@cmake -S . -B build-asan -DTARNEX_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)
	TARNEX_SERVER=$(CURDIR)/build-asan/tarnex-server ASAN_OPTIONS=detect_leaks=0 $(PYTEST) tests/integration

run: build
	@if [ ! -x build/tarnex-server ]; then echo "tarnex-server is not built yet"; exit 1; fi
	@mkdir -p data
	cd data && ../build/tarnex-server

bench: deps
	@cmake -S . -B build -DTARNEX_SANITIZE=OFF >/dev/null
	@cmake --build build -j $(JOBS) --target bench
	@for b in build/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan
