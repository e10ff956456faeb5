# Tolvane: `make run` starts the engine, `make test` runs the test suite.
# Both install missing Debian packages first (tools/install-deps.sh).

JOBS      ?= $(shell nproc)
RUN_DIR   := build/release
TEST_DIR  := build/test
BENCH_DIR := build/bench
FUZZ_DIR  := build/fuzz
WERROR    := $(if $(CI),ON,OFF)

TSAN_DIR  := build/tsan

.PHONY: all deps build run test tsan bench fuzz clean

all: build

deps:
	@tools/install-deps.sh

# Only what running needs: the engine, tLiveSetTool and the installer, no tests.
build: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=$(WERROR) -DBUILD_TESTING=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target tolvane tLiveSetTool TolvaneInstaller

run: build
	$(RUN_DIR)/engine/app/tolvane

# Tests always run under AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_WERROR=$(WERROR)
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The threaded tests again under ThreadSanitizer (tests labelled "threads").
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threads

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@echo "Benchmarks are in $(BENCH_DIR)/bench/"

# libFuzzer targets, each run for FUZZ_SECONDS, or for FUZZ_RUNS inputs when that is given
# (make fuzz FUZZ_RUNS=1000000). Every library is instrumented, not only the harnesses. Each
# target starts from a working copy of its seeds (build/fuzz/corpus/<target>, where it keeps what
# it finds) and reads fuzz/regressions/<target> too; a failing input lands in
# build/fuzz/artifacts/<target>/ (keep it in fuzz/regressions/<target>/ once it is fixed). The
# test build replays every seed and regression input (`make test`, tests FuzzReplay.<target>).
FUZZ_SECONDS ?= 60
FUZZ_RUNS    ?=
FUZZ_LIMIT   := $(if $(FUZZ_RUNS),-runs=$(FUZZ_RUNS),-max_total_time=$(FUZZ_SECONDS))
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for f in $(FUZZ_DIR)/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; t=$$(basename "$$f"); echo "== $$t"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/artifacts/$$t; \
	  cp -n fuzz/corpus/$$t/* $(FUZZ_DIR)/corpus/$$t/ 2>/dev/null || true; \
	  seeds=""; [ -d fuzz/regressions/$$t ] && seeds=fuzz/regressions/$$t; \
	  "$$f" $(FUZZ_LIMIT) -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t/ \
	    $(FUZZ_DIR)/corpus/$$t $$seeds || exit 1; \
	done

clean:
	rm -rf build
