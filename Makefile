# Vesko: `make run` and `make test` set up a fresh machine, build, and run.
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-unit test-page test-integration test-e2e test-package package bench clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

# The .deb in build/package/ (CPack; dependencies computed from the shared libraries).
package: build
	cmake --build $(BUILD_DIR) --target package

run: build
	./$(BUILD_DIR)/vesko

test: build
	bash scripts/run-tests.sh all

test-unit test-page test-integration test-e2e test-package: build
	bash scripts/run-tests.sh $(subst test-,,$@)

bench: build
	bash scripts/bench-shell.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan frontend/dist
