# Front door: `make build`, `make test`, `make run`, `make clean`.
CMAKE_FLAGS ?=
# The test variants build the project's code with warnings as errors.
WARNING_FLAGS ?=
JOBS ?= 2
# Nested makes (ours, and the ones CMake's build runs) need not each say
# which directory they enter.
MAKEFLAGS += --no-print-directory
CTEST = ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 300 --test-dir

.PHONY: all build build-asan build-tsan deps test test-plain test-asan test-tsan run clean fuzz fuzz-short lint format

all: build

deps:
	scripts/install-deps

# The plain build in build/: everything, or with `make programs` harbor and
# courier alone (and what they link), as `make run` and `make screenshots`
# need, without the tests and benchmarks.
CONFIGURE = cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WARNING_FLAGS) $(CMAKE_FLAGS)

build:
	$(CONFIGURE)
	cmake --build build -j$(JOBS)

.PHONY: programs
programs:
	$(CONFIGURE)
	cmake --build build -j$(JOBS) --target harbor courier

build-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DHARBOR_SANITIZE=address $(WARNING_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-asan -j$(JOBS)

build-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DHARBOR_SANITIZE=thread $(WARNING_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS)

# Lint first, as it fails fastest; then the three variants one after
# another; make stops at the first failure.
test: deps
	$(MAKE) lint
	$(MAKE) test-plain
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz-short

test-plain test-asan test-tsan: WARNING_FLAGS = -DHARBOR_WARNINGS_AS_ERRORS=ON

test-plain: build
	$(CTEST) build

test-asan: build-asan
	$(CTEST) build-asan

test-tsan: build-tsan
	$(CTEST) build-tsan

# Layout and defect checks over every C++ source (scripts/lint:
# clang-format and clang-tidy, configured by .clang-format and .clang-tidy);
# fails on any finding. `make format` rewrites the layout to match.
lint:
	JOBS=$(JOBS) scripts/lint

format:
	git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format -i

# Hunting for tests that fail only now and then: builds the ThreadSanitizer
# variant in FLAKE_BUILD and runs every test labelled "threads" (tests whose
# code runs threads of its own; a test joins by taking the label, see
# add_gtest in tests/CMakeLists.txt) REPEATS times, each until its first
# failure. Example: make flake-hunt REPEATS=100 FLAKE_BUILD=/tmp/my-tsan
REPEATS ?= 30
FLAKE_BUILD ?= build-tsan
.PHONY: flake-hunt
flake-hunt:
	cmake -S . -B $(FLAKE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DHARBOR_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(FLAKE_BUILD) -j$(JOBS)
	ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 300 --test-dir $(FLAKE_BUILD) \
	  -L '^threads$$' --repeat until-fail:$(REPEATS)

# libFuzzer targets, built with clang in build-fuzz/: a short bounded run as
# part of `make test`, a longer one on its own.
FUZZ_SECONDS ?= 300
FUZZ_SHORT_SECONDS ?= 20

fuzz: deps
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

fuzz-short:
	tests/fuzz/run.sh build-fuzz $(FUZZ_SHORT_SECONDS)

# Steps in order even under make -j.
run: deps
	$(MAKE) programs
	scripts/run-windows

# A Debian package of the plain build: build/harbor-courier_<version>_<arch>.deb.
# Its Maintainer is HARBOR_PACKAGE_MAINTAINER, for example
# make package CMAKE_FLAGS='-DHARBOR_PACKAGE_MAINTAINER="Jane Doe <jane@example.org>"'
.PHONY: package screenshots
package: deps
	$(MAKE) build
	cmake --build build --target package
	@deb=$$(ls -t build/harbor-courier_*.deb | head -n1); \
	maintainer=$$(dpkg-deb -f "$$deb" Maintainer); \
	echo "Built $$deb, maintainer $$maintainer."; \
	echo "Check it with: lintian $$deb"; \
	case $$maintainer in *@localhost\>) \
	  echo "(The maintainer is the placeholder, which lintian reports as bogus-mail-host:" \
	       "see HARBOR_PACKAGE_MAINTAINER in README.md.)";; \
	esac

# Pictures of both windows for the README (docs/*.png), from the plain build.
screenshots: deps
	$(MAKE) programs
	scripts/screenshots build

# The architecture pictures (docs/architecture.md): the layers, and the
# threads of each program, from their Graphviz sources; both renderings of
# each are committed beside it. Needs dot (Debian's graphviz).
.PHONY: docs
docs:
	@command -v dot >/dev/null || scripts/install-deps
	for picture in layers harbor courier; do \
	  dot -Tsvg docs/architecture-$$picture.dot -o docs/architecture-$$picture.svg && \
	  dot -Tpng -Gdpi=96 docs/architecture-$$picture.dot -o docs/architecture-$$picture.png || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz

# Benchmarks (bench/): builds, then runs them all and prints one table.
# Root (or unshare rights) lets them run in a private network namespace.
# BENCH_FLAGS passes options to bench/suite.cpp, e.g. BENCH_FLAGS="--count 10000".
# The throughput chart is drawn to build/bench/throughput.png; BENCH_CHART
# copies it as well, e.g. make bench BENCH_CHART=docs/bench-throughput.png
BENCH_FLAGS ?=
BENCH_CHART ?=
.PHONY: bench
bench:
	$(MAKE) build
	build/bench/bench_suite $(BENCH_FLAGS) $(if $(BENCH_CHART),--chart $(BENCH_CHART))
