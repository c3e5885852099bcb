# The commands of the README. Build trees live in build/<variant>.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: run test bench fuzz format bootstrap release asan tsan fuzz-build package

bootstrap:
	@scripts/bootstrap

release: bootstrap
	@cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=g++ >/dev/null
	@cmake --build build/release -j $(JOBS)

asan: bootstrap
	@cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DSITESRV_SANITIZE=ON >/dev/null
	@cmake --build build/asan -j $(JOBS)

tsan: bootstrap
	@cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DSITESRV_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)

fuzz-build: bootstrap
	@cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DSITESRV_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)

# Serves the example site on port 8080.
run: release
	cd site && exec ../build/release/sitesrv

# Every test in the release build and in the ASan+UBSan build, the runtime and server tests in
# the TSan build, then a short run of each fuzzer.
test: release asan tsan fuzz-build
	@scripts/run-tests

# The Debian package of the release build: build/release/sitesrv_<version>_<arch>.deb.
package: release
	@cd build/release && cpack -G DEB

bench: release
	@scripts/bootstrap --bench
	@bench/load/run

# Long fuzz runs: FUZZ_SECONDS per target (default 600).
fuzz: fuzz-build
	@scripts/run-fuzzers $${FUZZ_SECONDS:-600}

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
