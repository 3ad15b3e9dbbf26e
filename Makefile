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
# The one version number: the first line of debian/changelog.
# "tavro (1.0) unstable; urgency=medium" gives 1.0.
VERSION := $(shell sed -n '1{s/^[^ ]* .//;s/. .*//;p;}' debian/changelog)
DIST_DIR ?= dist

.PHONY: windows check-windows all configure check bench bench-build bench-peers fuzz install \
        uninstall deb check-deb dist windows-dist check-release version format format-check clean \
        check-cross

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

# `make check-cross` cross-builds the program and its unit tests with Debian's cross
# compilers (build-cross-ARCH/), runs the tests under qemu-user and compares the
# archives of a fixed tree with the x86-64 program's; CROSS_TARGETS picks some of
# the Debian architectures.
CROSS_TARGETS ?= arm64 armhf i386 s390x
check-cross: all
	JOBS=$(JOBS) tests/cross/run_cross $(BUILD_DIR)/tavro $(CROSS_TARGETS)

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

# `make install` puts the program into $(DESTDIR)$(PREFIX)/bin and the manual
# page, compressed, into $(DESTDIR)$(PREFIX)/share/man/man1; `make uninstall`
# with the same DESTDIR and PREFIX removes those two files and nothing else.
installed_files = bin/tavro share/man/man1/tavro.1.gz
install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR) --prefix $(PREFIX)

uninstall:
	rm -f $(addprefix $(DESTDIR)$(PREFIX)/,$(installed_files))

# `make deb` builds the Debian package from the tracked files as they are in the
# work tree (uncommitted changes included), in build-deb/, and checks it with
# lintian, which fails on any error or warning.
DEB_DIR ?= build-deb
deb:
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)
	tree=$$(git stash create) && git archive --prefix=tavro-$(VERSION)/ $${tree:-HEAD} | tar -x -C $(DEB_DIR)
	cd $(DEB_DIR)/tavro-$(VERSION) && dpkg-buildpackage -us -uc -b -j$(JOBS)
	lintian --fail-on error,warning --display-info $(DEB_DIR)/tavro_$(VERSION)_*.changes

# `make check-deb` installs the package in a fresh chroot (or on this machine),
# runs the package's tests on the installed program and purges it again.
check-deb: deb
	tests/package/install_and_test $(DEB_DIR)/tavro_$(VERSION)_$$(dpkg --print-architecture).deb \
	    $(DEB_DIR)/tavro-$(VERSION)

# `make dist` makes the source release from the last commit, and
# `make windows-dist` the Windows program's release zip, made by TAVRO itself with
# the last commit's time: both give the same bytes on every run.
dist_source = $(DIST_DIR)/tavro-$(VERSION).tar.gz
dist:
	mkdir -p $(DIST_DIR)
	git -c tar.umask=0022 archive --format=tar --prefix=tavro-$(VERSION)/ HEAD | gzip -9n > $(dist_source)
	cd $(DIST_DIR) && sha256sum $(notdir $(dist_source)) > $(notdir $(dist_source)).sha256

windows_release = tavro-$(VERSION)-windows-x86_64
windows-dist: windows all
	release/windows_zip $(WINDOWS_DIR)/tavro.exe $(BUILD_DIR) $(VERSION) \
	    $(DIST_DIR)/$(windows_release).zip

# `make version` prints the version.
version:
	@echo $(VERSION)

# Both releases made twice, in different ways, with the same bytes.
check-release: windows all
	tests/release/two_runs $(BUILD_DIR) $(WINDOWS_DIR)

SOURCES_TO_FORMAT = find src tests bench -name '*.cpp' -o -name '*.h'
format:
	$(SOURCES_TO_FORMAT) | xargs clang-format -i

format-check:
	$(SOURCES_TO_FORMAT) | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-clang build-sanitize build-sanitize-clang build-tsan build-fuzz build-windows \
	    build-deb dist build-cross-*
