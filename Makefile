# The two commands a newcomer needs:
#   make run    build and start the component service on port 7999 (http://127.0.0.1:7999/)
#   make test   build with AddressSanitizer + UndefinedBehaviorSanitizer and run every test
# More:
#   make cross ARCH=arm64|mips64el   cross build, tests under qemu (docs/platforms.md)
#   make package [ARCH=...]          .deb and .rpm packages into build/<folder>/packages
#   make test-package                build, check, install, run, purge the packages (root;
#                                    installs system-wide, so only in CI or when asked)
#   make test-all                    test, both cross builds and the packaging test
.PHONY: configure-run run test build bench fuzz clean format cross package test-package test-all

RUN_DIR  := build/release
TEST_DIR := build/test
PKG_DIR  := build/pkg
JOBS     ?= $(shell nproc)
ARCH     ?= arm64

# What running needs: the service, its sample components, the updater and web/
# (the service's dependencies copy web/ into the run folder).
RUN_TARGETS := componentservice vlecho vlproc updater

configure-run:
	scripts/deps.sh build
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure-run
	cmake --build $(RUN_DIR) -j $(JOBS)

run: configure-run
	cmake --build $(RUN_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	cd $(RUN_DIR)/run && exec ./componentservice $(ARGS)

test:
	scripts/deps.sh test
	CC=clang CXX=clang++ cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_FUZZ=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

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

test-all: test
	$(MAKE) cross ARCH=arm64
	$(MAKE) cross ARCH=mips64el
	$(MAKE) test-package

bench:
	scripts/deps.sh bench
	$(MAKE) build
	bench/run.sh $(RUN_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
