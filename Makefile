# Front door: `make` builds build/tavro, `make check` runs every test,
# `make check SANITIZE=1` does the same in an ASan+UBSan tree, and
# `make check TSAN=1` in a ThreadSanitizer tree.
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SANITIZE=ON
else ifeq ($(TSAN),1)
BUILD_DIR ?= build-tsan
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_TSAN=ON
else
BUILD_DIR ?= build
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Release
endif
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: all configure check bench bench-peers fuzz install format clean

all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure:
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

check: all
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_deflate
	$(BUILD_DIR)/bench/bench_deflate

# TAVRO against pigz, gzip, libdeflate, bsdtar, Python's zipfile and 7-Zip; the
# script names the Debian packages of any peer that is missing.
bench-peers: all
	bench/peers --check
	bench/peers

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@test -f $(FUZZ_DIR)/build.ninja || CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_deflate
	mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_DIR)/tests/fuzz/fuzz_deflate -max_total_time=$(FUZZ_SECONDS) $(FUZZ_DIR)/corpus tests/fuzz/corpus

install: all
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
