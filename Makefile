# The two commands a newcomer needs:
#   make run    build and start the component service on port 7999 (http://127.0.0.1:7999/)
#   make test   build with AddressSanitizer + UndefinedBehaviorSanitizer and run every test
# More:
#   make test-release                the same suite built by gcc as a Release build (assertions
#                                    off, another compiler's choices), so a configuration-
#                                    dependent failure shows before it lands
#   make cross ARCH=arm64|mips64el   cross build, tests under qemu (docs/platforms.md)
#   make package [ARCH=...]          .deb and .rpm packages into build/<folder>/packages
#   make test-package                build, check, install, run, purge the packages (root;
#                                    installs system-wide, so only in CI or when asked)
#   make test-all                    test, test-release, both cross builds and the packages
#   make bench                       benchmarks side by side with their peers (bench/README.md)
.PHONY: configure-run run test test-release build bench fuzz clean format format-check tidy \
        cross package test-package test-all

RUN_DIR  := build/release
TEST_DIR := build/test
REL_TEST_DIR := build/test-release
PKG_DIR  := build/pkg
JOBS     ?= $(shell nproc)
ARCH     ?= arm64
# The tracked C and C++ files: what format and format-check cover.
FORMAT_FILES = git ls-files '*.c' '*.cpp' '*.h'
# The tree's own sources that tidy checks (tests, fuzz targets and benches not).
TIDY_FILES := '^$(CURDIR)/(componentservice|config|ipc|updater|components|consent)/'

# What running needs: the service, its consent window, its sample components,
# the updater and web/ (the service's dependencies copy web/ into the run folder).
RUN_TARGETS := componentservice componentconsent vlecho vlproc updater

configure-run:
	scripts/deps.sh build
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure-run
	cmake --build $(RUN_DIR) -j $(JOBS)

run: configure-run
	cmake --build $(RUN_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	cd $(RUN_DIR)/run && exec ./componentservice $(ARGS)

test:
	scripts/deps.sh test
	$(MAKE) format-check
	CC=clang CXX=clang++ cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_FUZZ=ON -DVL_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) tidy

test-release:
	scripts/deps.sh test
	CC=gcc CXX=g++ cmake -S . -B $(REL_TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_SANITIZE=OFF -DVL_FUZZ=OFF
	cmake --build $(REL_TEST_DIR) -j $(JOBS)
	cd $(REL_TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

cross:
	JOBS=$(JOBS) scripts/cross.sh $(ARCH) build test

package:
ifeq ($(ARCH),native)
	scripts/deps.sh package
	cmake -S . -B $(PKG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF
	cmake --build $(PKG_DIR) -j $(JOBS)
	cd $(PKG_DIR) && cpack
else
	scripts/deps.sh package
	JOBS=$(JOBS) scripts/cross.sh $(ARCH) package
endif

test-package:
	scripts/deps.sh package
	VL_PACKAGE_TEST=1 packaging/test_packages.sh . $(PKG_DIR)

test-all: test test-release
	$(MAKE) cross ARCH=arm64
	$(MAKE) cross ARCH=mips64el
	$(MAKE) test-package

bench:
	scripts/deps.sh bench
	$(MAKE) build CMAKE_FLAGS=-DVL_BENCH=ON
	bench/run.sh $(RUN_DIR)

format:
	$(FORMAT_FILES) | xargs clang-format -i

# Fails on the first file that `make format` would change.
format-check:
	$(FORMAT_FILES) | xargs clang-format --dry-run --Werror

# .clang-tidy's checks over the compile lines of the test build (configured and
# built first when needed: the updater's sources need their generated headers).
tidy:
	test -f $(TEST_DIR)/build.ninja || CC=clang CXX=clang++ cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_FUZZ=ON -DVL_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	run-clang-tidy -quiet -p $(TEST_DIR) -j $(JOBS) $(TIDY_FILES)

clean:
	rm -rf build
