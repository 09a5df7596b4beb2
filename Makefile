# Front door: `make build`, `make test`, `make run`, `make clean`.
CMAKE_FLAGS ?=
JOBS ?= 2
CTEST = ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 300 --test-dir

.PHONY: all build build-asan build-tsan deps test test-plain test-asan test-tsan run clean

all: build

deps:
	scripts/install-deps

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j$(JOBS)

build-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DHARBOR_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j$(JOBS)

build-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DHARBOR_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS)

# The three variants run one after another; make stops at the first failure.
test: deps
	$(MAKE) test-plain
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-plain: build
	$(CTEST) build

test-asan: build-asan
	$(CTEST) build-asan

test-tsan: build-tsan
	$(CTEST) build-tsan

# Steps in order even under make -j.
run: deps
	$(MAKE) build
	scripts/run-windows

clean:
	rm -rf build build-asan build-tsan
