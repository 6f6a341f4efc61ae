# The two commands a newcomer needs:
#   make run    build and start the component service on port 7999 (http://127.0.0.1:7999/)
#   make test   build with AddressSanitizer + UndefinedBehaviorSanitizer and run every test
# and, for CI: make test-release   the same suite built by gcc as a Release build (assertions
# off, another compiler's choices), so a configuration-dependent failure shows before it lands.
.PHONY: run test test-release build bench fuzz clean format

RUN_DIR  := build/release
TEST_DIR := build/test
REL_TEST_DIR := build/test-release
JOBS     ?= $(shell nproc)

build:
	scripts/deps.sh build
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(RUN_DIR) -j $(JOBS)

run: build
	cd $(RUN_DIR)/run && exec ./componentservice $(ARGS)

test:
	scripts/deps.sh test
	CC=clang CXX=clang++ cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_FUZZ=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-release:
	scripts/deps.sh test
	CC=gcc CXX=g++ cmake -S . -B $(REL_TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_SANITIZE=OFF -DVL_FUZZ=OFF
	cmake --build $(REL_TEST_DIR) -j $(JOBS)
	cd $(REL_TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench:
	scripts/deps.sh bench
	$(MAKE) build
	bench/run.sh $(RUN_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
