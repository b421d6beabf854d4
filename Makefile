# Two commands matter: `make run` and `make test`. Both install what is missing first.
BUILD_DEBUG   := build/debug
BUILD_RELEASE := build/release
JOBS          ?= $(shell nproc)

# ccache hits from a fresh clone only when paths are made relative to the checkout.
export CCACHE_BASEDIR    := $(CURDIR)
export CCACHE_NOHASHDIR  := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

.PHONY: all deps build test run release bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DEBUG) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD_DEBUG) -j $(JOBS)

test: build
	@cd $(BUILD_DEBUG) && ctest --output-on-failure --timeout 900 -j $(JOBS)

release: deps
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	    -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: release
	@$(BUILD_RELEASE)/src/app/quorvane

bench: release
	@for b in $(BUILD_RELEASE)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
