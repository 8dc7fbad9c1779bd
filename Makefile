# Thin wrapper over the CMake presets.
.PHONY: deps release debug asan tsan fuzz demo test fuzz-run lint bench clean

deps:
	@./scripts/install-deps.sh

release debug asan tsan fuzz: deps
	cmake --preset $@ >/dev/null
	cmake --build --preset $@

demo: release
	./scripts/demo.sh build/release

# `make test` runs every test of the release build; PRESET=asan or
# PRESET=tsan runs them under the sanitizers instead.
PRESET ?= release
test:
	$(MAKE) --no-print-directory $(PRESET)
	ctest --preset $(PRESET)

FUZZ_SECONDS ?= 30
fuzz-run: fuzz
	./scripts/run-fuzzers.sh $(FUZZ_SECONDS)

lint: release
	./scripts/lint.sh build/release

bench: release
	./build/release/vesk_bench --benchmark_min_time=0.2

clean:
	rm -rf build
