# The two commands of the README: `make test` and `make demo`. Each sets up a fresh Debian 12
# machine first with what it needs (scripts/install-deps installs only what is missing).
JOBS ?= $(shell nproc)
# Tests spend much of their time waiting (for a peer, a child, a deadline): twice as many tests as
# processors at once keep the processors busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=
# Ninja starts a target's own sources while the libraries it links are still being built, where
# CMake's Makefiles wait for them. CMake reads this for every new build folder, the packaging
# scripts' included; a folder already configured keeps the generator it was made with.
export CMAKE_GENERATOR ?= Ninja
# `make test` records the wall time of each step here and ends with a table made from it.
TEST_TIMES := $(CURDIR)/build/test-times
TIMED := scripts/timed

.PHONY: all build check test test-phases test-plain test-asan test-tsan test-cross cross-run \
  test-package test-package-cross demo install package fuzz bench clean

all: build

deps-%:
	$(TIMED) deps build scripts/install-deps $*

# The plain tree, the tests included: what they need and no more (no cross toolchain, qemu,
# lintian or Node.js; `make test` installs those).
build: deps-check
	$(TIMED) plain build cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	$(TIMED) plain build cmake --build build -j $(JOBS)

# The whole suite three times over: plain, under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer but for the tests labelled "no-tsan" (tests/CMakeLists.txt; the
# sanitizer trees build the test binary and what it runs, not the tools beside it); then the
# release files (reproducible, lintian-clean, installable), and the end-to-end tests of the arm64
# build under qemu. It ends with a table of each phase's build and run times (wall
# seconds), also when a phase fails.
test:
	@rm -f $(TEST_TIMES)
	@TOVU_TIMES=$(TEST_TIMES) $(MAKE) --no-print-directory test-phases && status=0 || status=$$?; \
	  echo; echo "make test: where the time went"; scripts/time-table $(TEST_TIMES); exit $$status

test-phases: deps-test test-plain test-asan test-tsan test-package-cross

# The inner loop: the plain tree built and its tests run, nothing else.
check: test-plain

test-plain: build
	$(TIMED) plain run ctest --test-dir build --output-on-failure -j $(TEST_JOBS)

test-asan: deps-test
	$(TIMED) asan build cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTOVU_SANITIZE=address \
	  $(CMAKE_FLAGS)
	$(TIMED) asan build cmake --build build-asan -j $(JOBS) --target tovu_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(TIMED) asan run ctest --test-dir build-asan --output-on-failure -j $(TEST_JOBS)

test-tsan: deps-test
	$(TIMED) tsan build cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTOVU_SANITIZE=thread \
	  $(CMAKE_FLAGS)
	$(TIMED) tsan build cmake --build build-tsan -j $(JOBS) --target tovu_tests
	TSAN_OPTIONS=halt_on_error=1 \
	  $(TIMED) tsan run ctest --test-dir build-tsan --output-on-failure -j $(TEST_JOBS) -LE no-tsan

# The program cross-built for arm64 (Release, static), run by the host's end-to-end tests under
# qemu, and alone in an empty root under the static emulator copied into it.
CROSS_RUNNER ?= /usr/bin/qemu-aarch64-static
CROSS_STATIC_RUNNER ?= $(CROSS_RUNNER)
CROSS_DIR ?= $(CURDIR)/build-arm64
test-cross: deps-cross build
	$(TIMED) cross build cmake -S . -B build-arm64 \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DTOVU_TESTS=OFF $(CMAKE_FLAGS)
	$(TIMED) cross build cmake --build build-arm64 -j $(JOBS) \
	  --target tovu-status-e2e tovu-status-e2e-dns
	$(MAKE) --no-print-directory cross-run

cross-run:
	TOVU_CROSS_EXE=$(CROSS_DIR)/tovu-status-e2e TOVU_CROSS_RUNNER='$(CROSS_RUNNER)' \
	  TOVU_CROSS_DNS_EXE=$(CROSS_DIR)/tovu-status-e2e-dns \
	  TOVU_CROSS_STATIC_RUNNER='$(CROSS_STATIC_RUNNER)' \
	  $(TIMED) cross run ctest --test-dir build --output-on-failure \
	  -R '^EndToEnd(Cross|EmptyRootCross)\.'

# `make package` twice from two clean clones of the last commit: the same bytes; then lintian,
# the contents, and an install with dpkg into a throw-away root (scripts/check-package, which
# times its builds and its checks apart).
test-package: deps-package
	TOVU_ENDPOINT='$(TOVU_ENDPOINT)' scripts/check-package

# `make test` takes both in one: the package check also builds the arm64 end-to-end programs, in
# its first clone's arm64 tree once the release files are made (so with the release flags, and
# the arm64 layers compiled once for both), and the arm64 tests run on those.
CROSS_OUT = $(CURDIR)/build/cross-arm64
test-package-cross: deps-package build
	TOVU_CROSS_OUT=$(CROSS_OUT) TOVU_ENDPOINT='$(TOVU_ENDPOINT)' scripts/check-package
	$(MAKE) --no-print-directory cross-run CROSS_DIR=$(CROSS_OUT)

# Debian packages and release archives for amd64 and arm64, and SHA256SUMS, in dist/.
# TOVU_ENDPOINT=wss://host[:port] builds them for that service.
package: deps-package
	TOVU_ENDPOINT='$(TOVU_ENDPOINT)' scripts/package

demo: deps-demo
	scripts/demo

# A stripped release build of the program and its manual page, under PREFIX (default /usr/local).
install: deps-build
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTOVU_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS) --target tovu-status
	cmake --install build-release --strip $(if $(PREFIX),--prefix $(PREFIX))

# Every C++ file of the working tree (tracked, or new and not ignored) laid out as .clang-format
# says, in place.
format: deps-format
	git ls-files -z --cached --others --exclude-standard '*.cpp' '*.hpp' | xargs -0 clang-format -i

# Each libFuzzer target for FUZZ_SECONDS (clang, build-fuzz/), one after the other or, with
# FUZZ_AT_ONCE=1, all at once (FUZZ_NICE=19 at low priority); crash inputs land in
# build-fuzz/crashes/<target>/ and make the run fail.
FUZZ_SECONDS ?= 60
fuzz: deps-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh

# Micro-benchmarks, then the program against a local stream beside a Node.js peer and the
# write(2) floor, and one run under valgrind (build-bench/; figures in bench/RESULTS.md).
BENCH_REPORTS ?= 200000
bench: deps-bench
	BENCH_REPORTS=$(BENCH_REPORTS) BENCH_BASELINE=$(BENCH_BASELINE) bench/run.sh

clean:
	rm -rf build build-asan build-tsan build-demo build-release build-fuzz build-bench \
	  build-arm64 build-package dist
