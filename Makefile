# Two commands on a fresh Debian 12 machine: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test unit e2e format-check format demo screenshots bench sanitize fuzz clean install-linux uninstall-linux package-linux package-test demo-linux

all: build

# Sub-makes (cmake's own) say nothing about the folders they enter.
MAKEFLAGS += --no-print-directory

setup:
	@scripts/setup.sh

# ccache, where installed, keeps rebuilds of a fresh clone short: paths are
# taken relative to the clone and the folder is left out of the key (the
# debug information names sources relative to it), so another folder hits
# the same cache. With ccache the build uses no precompiled headers.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Line tables only (-g1): backtraces keep file and line, and the build takes
# a third less time than with full debug information.
configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DZANTO_WERROR=ON $(LAUNCHER) >/dev/null

build: configure
	@scripts/build.sh $(BUILD) $(JOBS)

format-check:
	@scripts/format-check.sh

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

test: build
	@scripts/run-tests.sh $(BUILD)

demo: build
	@scripts/demo.sh $(BUILD)

# The server-path showcase on the native Linux flavour, with the machine's
# real services (as root: loop-device sticks, the system bus).
demo-linux: build
	@ZANTO_BUILD_DIR=$(BUILD) node scripts/demo-linux.mjs

# The native Linux flavour for the user who runs it: the packages it builds
# and runs with, the program alone built, in ~/.local with its launcher entry,
# icon and manual page, started. uninstall-linux stops it and removes them.
install-linux:
	@scripts/install-linux.sh $(BUILD)

uninstall-linux:
	@scripts/uninstall-linux.sh

# The Debian package, $(BUILD)/zanto-sorvane_VERSION_ARCH.deb; package-test
# checks it with lintian and installs, upgrades and purges it in a fresh
# Debian tree (as root; it fetches Debian's packages).
package-linux:
	@scripts/package-linux.sh $(BUILD)

package-test: package-linux
	@scripts/package-test.sh $(BUILD)

# The dashboard in Chromium in its main states, as PNG files in $(BUILD)/screenshots.
screenshots: build
	@ZANTO_BUILD_DIR=$(BUILD) node scripts/screenshots.mjs

# The benchmarks also need what they measure against (nginx-light, wrk).
bench: build
	@scripts/setup.sh --bench
	@scripts/run-benchmarks.sh $(BUILD)

# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer builds,
# each running the unit and black-box tests.
sanitize: setup
	@scripts/sanitize.sh

# Every fuzz target as a libFuzzer program, FUZZ_SECONDS each over its corpus.
FUZZ_SECONDS ?= 60
fuzz: setup
	@scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
