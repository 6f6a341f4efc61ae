# The two commands a newcomer needs:
#   make run    build and start the component service on port 7999 (http://127.0.0.1:7999/)
#   make test   build with AddressSanitizer + UndefinedBehaviorSanitizer and run every test
.PHONY: run test build bench fuzz clean format

RUN_DIR  := build/release
TEST_DIR := build/test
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

bench:
	scripts/deps.sh bench
	$(MAKE) build
	bench/run.sh $(RUN_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
