# Ravlin: make run | make test | make bench
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: run test bench fuzz deps test-deps build-release build-test format clean

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build-release: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLIN_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target ravlin

# Starts the server on the embedded SQLite default (ravlin.db in this folder).
run: build-release
	./build/release/ravlin server start

build-test: test-deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRAVLIN_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# Builds with sanitizers, starts a throwaway PostgreSQL and runs every test.
test: build-test
	@scripts/run-tests build/test

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLIN_TESTS=OFF -DRAVLIN_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS) --target ravlin ravlin-bench
	@scripts/run-bench build/bench $(BENCH_ARGS)

# Fuzzes the parsers of client text with libFuzzer, FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps --fuzz
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRAVLIN_TESTS=OFF -DRAVLIN_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzzers
	@scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

format:
	@clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build
