# Two commands matter: `make run` and `make test`. Both install what is missing first.
BUILD_DEBUG   := build/debug
BUILD_RELEASE := build/release
BUILD_BENCH   := build/bench
JOBS          ?= $(shell nproc)

# ccache hits from a fresh clone only when paths are made relative to the checkout.
export CCACHE_BASEDIR    := $(CURDIR)
export CCACHE_NOHASHDIR  := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

.PHONY: all deps peers build test run release bench clean

all: build

deps:
	@scripts/install-deps

# The MT940 readers of npm that the bank tests run beside the server's own reader.
peers:
	@scripts/install-mt940-peers

build: deps
	@cmake -S . -B $(BUILD_DEBUG) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD_DEBUG) -j $(JOBS)

# The tests that read the shared sample files (../shared/testdata, or QUORVANE_TESTDATA_DIR) are
# skipped where the folder is missing; .ci/run makes its absence a failure.
TESTDATA := $(or $(QUORVANE_TESTDATA_DIR),$(CURDIR)/../shared/testdata)

test: build peers
	@[ -d "$(TESTDATA)" ] || echo "make test: shared test data not found at $(TESTDATA): the tests that read it are skipped"
	@cd $(BUILD_DEBUG) && ctest --output-on-failure --timeout 900 -j $(JOBS)

release: deps
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	    -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)

# Builds only the server, so that nothing else in the tree can keep it from starting. The database
# and its log go to ./data unless DATABASE_URL (or a config.env) says otherwise.
run: deps
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	    -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS) --target quorvane
	@DATABASE_URL="$${DATABASE_URL:-sqlite:./data/quorvane.db}" $(BUILD_RELEASE)/src/app/quorvane

# Benchmarks build in Release with the test fixtures, in a folder of their own.
bench: deps
	@cmake -S . -B $(BUILD_BENCH) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD_BENCH) -j $(JOBS) --target quorvane $$(cd bench && ls *.cpp | grep -vx support.cpp | sed 's/^/bench_/; s/\.cpp$$//')
	@for b in $(BUILD_BENCH)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
