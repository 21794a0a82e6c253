# Thin wrapper over CMake.
#   make            builds everything (server, tools, tests) into build/
#   make run        builds the server alone and starts it in data/ (ARGS="..." passes options)
#   make cluster    builds the server and starts a 3-node cluster (PORT=... for the first port)
#   make test       installs what the tests need, builds, runs every test through CTest
#   make asan       the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   make bench      builds and runs the micro-benchmarks
#   make deps       installs every Debian package the project uses (as root)
#   make install    builds and installs into PREFIX (default /usr/local), under DESTDIR if set
#   make deb        builds the Debian packages (debhelper, prefix /usr) into build-deb/
#   make fuzz       builds the fuzz targets with clang into build-fuzz/;
#                   FUZZ_SECONDS=N also runs each for N seconds (fuzz/run.sh)
#   make hooks      installs the commit-message check into this clone's git hooks
#   make verify-mutants  plants each fault of tools/verify/mutants/ in a scratch
#                   copy and fails unless tarnex-verify catches every one with
#                   every seed (MUTANTS="--short" for one seed and shorter runs)
# Only deps, run, cluster, test, asan, bench and deb look at the installed
# packages; a plain `make` assumes they are there.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=
CMAKE_CONFIGURE = cmake -S . -B build -DTARNEX_SANITIZE=OFF
# run and cluster need the server alone: a new build/ is configured without
# the tests (so neither GoogleTest nor Google Benchmark is needed), one that
# exists keeps its settings, so `make run` after `make test` leaves the tests.
SERVER_CONFIGURE = if [ -f build/CMakeCache.txt ]; then cmake -S . -B build >/dev/null; \
	else $(CMAKE_CONFIGURE) -DTARNEX_TESTS=OFF >/dev/null; fi

.PHONY: all build test run asan bench deps clean cluster fuzz verify-mutants

all: build

deps:
	@bash scripts/deps.sh

build:
	@$(CMAKE_CONFIGURE) -DTARNEX_TESTS=ON >/dev/null
	@cmake --build build -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory build
	cd build && ctest --output-on-failure -j $(JOBS)

run:
	@bash scripts/deps.sh run
	@$(SERVER_CONFIGURE)
	@cmake --build build -j $(JOBS) --target tarnex-server
	@mkdir -p data
	cd data && exec ../build/tarnex-server $(ARGS)

asan: deps
	@cmake -S . -B build-asan -DTARNEX_SANITIZE=ON -DTARNEX_TESTS=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

bench: deps
	@$(CMAKE_CONFIGURE) -DTARNEX_TESTS=ON >/dev/null
	@cmake --build build -j $(JOBS) --target bench
	@for b in build/*_bench; do echo "== $$b"; $$b; done

# The fuzz build is a CMake project of its own, compiled with clang 14.
FUZZ_SECONDS ?=
fuzz:
	@bash scripts/deps.sh fuzz
	@cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@if [ -n "$(FUZZ_SECONDS)" ]; then bash fuzz/run.sh $(FUZZ_SECONDS); fi

MUTANTS ?=
verify-mutants:
	@bash scripts/deps.sh build verify
	@/usr/bin/python3 tools/verify/mutants/run.py $(MUTANTS)

clean:
	rm -rf build build-asan build-fuzz

# The commit-message check (scripts/commit-msg): subjects of at most 72
# characters, a body set off by an empty line.
.PHONY: hooks
hooks:
	@bash scripts/install-hooks.sh

# A 3-node cluster on this machine, on ports PORT to PORT+2 (default
# 7711-7713); scripts/cluster.sh stop ends it.
PORT ?= 7711
cluster:
	@bash scripts/deps.sh run client
	@$(SERVER_CONFIGURE)
	@cmake --build build -j $(JOBS) --target tarnex-server tarnex-cli
	@bash scripts/cluster.sh start 3 $(PORT)

# Installation and packaging. PREFIX is compiled in (the server's advice names
# the installed tarnex-check-aof), so changing it reconfigures build/.
PREFIX ?= /usr/local
DESTDIR ?=
.PHONY: install deb
install:
	@$(CMAKE_CONFIGURE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build build -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build
deb:
	@bash scripts/deps.sh run deb
	@JOBS=$(JOBS) bash packaging/make-deb.sh build-deb
