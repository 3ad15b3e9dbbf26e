# Front door: `make` builds build/tavro, `make check` runs every test,
# `make check SANITIZE=1` does the same in an ASan+UBSan tree, `make check TSAN=1`
# in a ThreadSanitizer tree, and `make format-check` fails on code that
# clang-format would change.
# `make check CLANG=1` builds and tests with clang++ in a tree of its own.
ifeq ($(CLANG),1)
CLANG_SUFFIX := -clang
export CXX := clang++
endif
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize$(CLANG_SUFFIX)
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SANITIZE=ON
else ifeq ($(TSAN),1)
BUILD_DIR ?= build-tsan
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_TSAN=ON
else
BUILD_DIR ?= build$(CLANG_SUFFIX)
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Release
endif
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: windows check-windows all configure check bench bench-build bench-peers fuzz install format format-check clean

all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure:
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

# The tests skipped for a reader that is not installed are named at the end.
check: all
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) || status=$$?; \
	  python3 tests/report_skipped_readers.py $(BUILD_DIR); exit $${status:-0}

bench: bench-build
	$(BUILD_DIR)/bench/bench_deflate

# The benchmark is not part of `all`; CI builds it so that it cannot fall behind.
bench-build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_deflate

# TAVRO against pigz, gzip, libdeflate, bsdtar, Python's zipfile and 7-Zip; the
# script names the Debian packages of any peer that is missing.
bench-peers: all
	bench/peers --check
	bench/peers

# `make fuzz` runs one libFuzzer target (FUZZ_TARGET) for FUZZ_SECONDS under ASan and
# UBSan, growing its corpus in the fuzz tree from the committed seeds.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGET ?= fuzz_deflate
FUZZ_FLAGS ?=
fuzz_seeds_fuzz_deflate := tests/fuzz/corpus
fuzz_seeds_fuzz_read_archive := tests/fuzz/archives tests/fuzz/archives-zip64
fuzz_seeds_fuzz_update_archive := tests/fuzz/archives tests/fuzz/archives-zip64
fuzz_seeds_fuzz_parallel_deflate := tests/fuzz/parallel
fuzz_options_fuzz_read_archive := -dict=tests/fuzz/zip.dict
fuzz_options_fuzz_update_archive := -dict=tests/fuzz/zip.dict
fuzz:
	@test -f $(FUZZ_DIR)/build.ninja || CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGET)
	mkdir -p $(FUZZ_DIR)/corpus-$(FUZZ_TARGET)
	$(FUZZ_DIR)/tests/fuzz/$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=1024 \
	    $(fuzz_options_$(FUZZ_TARGET)) $(FUZZ_FLAGS) \
	    $(FUZZ_DIR)/corpus-$(FUZZ_TARGET) $(fuzz_seeds_$(FUZZ_TARGET))

# `make windows` cross-builds build-windows/tavro.exe and its unit tests with
# mingw-w64; `make check-windows` runs them and the end-to-end suite under wine,
# in a wine prefix inside the build tree. The Linux program is built too: the
# suite compares the two programs' archives byte for byte.
WINDOWS_DIR ?= build-windows
windows:
	@test -f $(WINDOWS_DIR)/build.ninja || cmake -S . -B $(WINDOWS_DIR) -G Ninja \
	    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

check-windows: windows all
	TAVRO_LINUX_BIN=$(CURDIR)/$(BUILD_DIR)/tavro tests/e2e-windows/run_under_wine $(WINDOWS_DIR)

install: all
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

SOURCES_TO_FORMAT = find src tests bench -name '*.cpp' -o -name '*.h'
format:
	$(SOURCES_TO_FORMAT) | xargs clang-format -i

format-check:
	$(SOURCES_TO_FORMAT) | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-clang build-sanitize build-sanitize-clang build-tsan build-fuzz build-windows
