# Thin wrapper over CMake. Every target installs what is missing first.
export GGML_NO_BACKTRACE := 1

# Homebrew's tools where Apple silicon keeps them, for a shell that has not
# set Homebrew up (install-deps looks there too).
ifeq ($(shell uname -s),Darwin)
export PATH := $(PATH):/opt/homebrew/bin
endif

# Configures the preset $(1), whose build directory is $(2), against the
# whisper.cpp and OpenCC that install-deps (with the options $(3)) provides.
# When install-deps has moved to new prefixes (a new pin or recipe), the
# directory is configured afresh: CMake would otherwise go on linking the old
# libraries it cached.
configure = prefix=$$(scripts/install-deps $(3)) && \
	fresh=$$(grep -qxF "CMAKE_PREFIX_PATH:UNINITIALIZED=$$prefix" $(2)/CMakeCache.txt 2>/dev/null || echo --fresh) && \
	cmake --preset $(1) $$fresh -DCMAKE_PREFIX_PATH="$$prefix" >/dev/null

.PHONY: build test sanitize tsan gpu-test arm64-test demo bench bench-speech fuzz dist clean

build:
	@$(call configure,release,build)
	@cmake --build build

# The suite, after a syntax pass of every source with clang and libc++ as on a
# Mac and a check of the sources' formatting.
test: build
	@scripts/check-libcxx build
	@scripts/check-format
	@ctest --test-dir build --output-on-failure
	@$(MAKE) --no-print-directory sanitize

# The engine's whole suite (-L engine matches both its labels) under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(call configure,asan,build-asan)
	@cmake --build build-asan --target engine_tests engine_thread_tests
	@ctest --test-dir build-asan -L engine --output-on-failure

# The threads of the engine under ThreadSanitizer: the tests labelled
# "engine-threads" (queue, cancel slot, cancellation, the engine as a process).
tsan:
	@$(call configure,tsan,build-tsan)
	@cmake --build build-tsan --target engine_thread_tests
	@TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/engine/tests/tsan.supp" ctest --test-dir build-tsan -L '^engine-threads$$' --output-on-failure

# The tests labelled "engine-gpu" (every test that starts zanrik-stt, and the
# warm-up's) against whisper.cpp with ggml's Vulkan back end, on Mesa's
# lavapipe, a Vulkan device that runs on the CPU (Linux).
gpu-test:
	@$(call configure,gpu,build-gpu,--gpu)
	@cmake --build build-gpu --target engine_tests engine_thread_tests
	@scripts/gpu-test build-gpu

# The whole suite on the ship CPU's instruction set: cross-built for aarch64
# Linux at the M1's baseline and run under qemu-user, on Linux on another
# processor; tests run side by side, as many as the processors this make may
# use unless CTEST_PARALLEL_LEVEL says. qemu's "max" CPU model has the M1's
# instructions; its named models lack Armv8.4's stlur, which ggml at that
# baseline runs.
# Left out: the tests labelled "native-process", which need what qemu-user
# does not emulate, and "emulation-hours", which take hours there (see
# docs/development.md).
arm64-test: export QEMU_CPU := max
arm64-test: export CTEST_PARALLEL_LEVEL ?= $(shell nproc)
arm64-test:
	@$(call configure,arm64,build-arm64,--arm64)
	@cmake --build build-arm64
	@ctest --test-dir build-arm64 -LE '^(native-process|emulation-hours)$$' --output-on-failure

# Only what the session needs: a build of the tests fetches the real models,
# and without the hub the demo still shows the listening model.
demo:
	@$(call configure,release,build)
	@cmake --build build --target zanrik-stt make-test-model speech_recordings
	@scripts/demo build

# Short bounded libFuzzer runs of the request parser and of the model file check.
fuzz:
	@scripts/install-deps >/dev/null
	@scripts/fuzz

# Benchmarks on sized test models; figures are kept in docs/benchmarks.md.
bench: build
	@cmake --build build --target engine_bench bench_models
	@build/bin/engine_bench

# The engine on real speech and real models against whisper.cpp's own
# whisper-cli and whisper-server; figures are kept in docs/benchmarks.md.
bench-speech: build
	@scripts/bench-speech --build build

# The three programs, the licence notices of what they link and a manifest,
# packed for an app bundle and tried from the archive:
# build/dist/zanrik-<version>-macos-arm64.tar.gz (on Linux a test build,
# zanrik-<version>-linux-<arch>-native.tar.gz).
dist: build
	@scripts/dist build

clean:
	rm -rf build build-*
