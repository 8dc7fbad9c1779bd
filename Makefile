# Thin wrapper over the CMake presets.
.PHONY: deps release debug asan tsan fuzz demo test test-asan test-tsan bench clean

deps:
	@./scripts/install-deps.sh

release debug asan tsan fuzz: deps
	cmake --preset $@ >/dev/null
	cmake --build --preset $@

demo: release
	./scripts/demo.sh build/release

test: release
	ctest --preset release

test-asan: asan
	ctest --preset asan

test-tsan: tsan
	ctest --preset tsan

bench: release
	./build/release/vesk_bench --benchmark_min_time=0.2

clean:
	rm -rf build
