# Thin wrapper over CMake. Every target installs what is missing first.
BUILD_DIR := build
export GGML_NO_BACKTRACE := 1

CMAKE_CONFIGURE = prefix=$$(scripts/install-deps) && \
	cmake -S . -G Ninja -DCMAKE_PREFIX_PATH="$$prefix"

.PHONY: build test demo bench fuzz clean

build:
	@$(CMAKE_CONFIGURE) -B $(BUILD_DIR) >/dev/null
	@cmake --build $(BUILD_DIR)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure

demo: build
	@scripts/demo $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-*
