# Front door: `make demo` and `make test` install what is missing first.
BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
TOOLCHAIN := cmake/mingw-i686.cmake
PREFIX_DIR := $(abspath $(BUILD))/wineprefix
DEPS_STAMP := /var/lib/corvala-deps.stamp

.PHONY: deps configure build test demo clean

# Debian packages: the cross compiler, Wine (64-bit and 32-bit prefixes, both
# running the 32-bit programs) and Xvfb. Only what is missing is installed.
PACKAGES := g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386 wine64 xvfb \
            xauth locales cmake make googletest python3 python3-pefile python3-defusedxml osslsigncode openssl zip imagemagick x11-apps
deps:
	@tools/install-deps.sh $(PACKAGES)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test, under Xvfb, in the Wine prefixes of the build tree (64-bit and
# 32-bit; see docs/testing.md).
test: build
	cd $(BUILD) && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j $(JOBS)

demo: build
	tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ENGINE_BUILD)

.PHONY: bench bundle format-check inspect screenshots windows-kit

# Extraction throughput against CopyFileW and a ReadFile/WriteFile loop.
bench: build
	tools/bench.sh $(BUILD)

# A release bundle around the given payloads: see the README and docs/.
# Each variable reaches tools/bundle.py as typed, unexpanded, in the
# environment (CORVALA_BUNDLE_<NAME>), so that no shell parses a value.
# bundle.py assembles the bundle around the engine with Python alone. With
# ENGINE=FILE it takes that engine and nothing is built; without it, the
# engine of make bundle's own build folder, built there first when it is
# missing or older than its sources (the only step that needs the cross
# compiler and CMake). That folder is not the test tree: make bundle writes
# into no build tree of the user's. Two runs at once wait for each other's
# engine build (flock), then assemble side by side.
OUTPUT ?= dist/CVSetupBundle.exe
ENGINE_BUILD := build-engine
BUNDLE_VARIABLES := LEGACY_SETUP EXTENSION_PACKAGE LICENCE_TEXT SUPPORT_URL OUTPUT BUNDLE_BUILD \
                    EXIT_CODES LOG WAIT_LIMIT SIGN_PKCS12 SIGN_PASSWORD_ENV SIGN_TIMESTAMP_URL BUNDLE_SETTINGS \
                    LICENCE_CODE_PAGE VERSION PRODUCT_NAME COMPANY_NAME FILE_DESCRIPTION COPYRIGHT
BUNDLE_PACKAGES := python3 python3-pefile python3-defusedxml $(if $(value SIGN_PKCS12),osslsigncode openssl)
ENGINE_PACKAGES := $(BUNDLE_PACKAGES) g++-mingw-w64-i686 mingw-w64-tools cmake make
$(foreach name,$(BUNDLE_VARIABLES),$(eval bundle: export CORVALA_BUNDLE_$(name) := $$(value $(name))))
ifeq ($(value ENGINE),)
bundle: export CORVALA_BUNDLE_ENGINE := $(ENGINE_BUILD)/CVSetupEngine.exe
bundle: $(ENGINE_BUILD)/CVSetupEngine.exe
else
bundle: export CORVALA_BUNDLE_ENGINE := $(value ENGINE)
endif
bundle:
	@tools/install-deps.sh $(BUNDLE_PACKAGES)
	@tools/bundle.py

# The engine's sources, by their file times: make decides without CMake.
ENGINE_SOURCES := $(shell find src res -type f) CMakeLists.txt $(wildcard cmake/*.cmake)
$(ENGINE_BUILD)/CVSetupEngine.exe: $(ENGINE_SOURCES)
	@tools/install-deps.sh $(ENGINE_PACKAGES)
	@mkdir -p $(ENGINE_BUILD)
	@flock $(ENGINE_BUILD)/engine.lock sh -c '\
	  { [ -f $(ENGINE_BUILD)/CMakeCache.txt ] || cmake -S . -B $(ENGINE_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN) \
	      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >$(ENGINE_BUILD)/configure.log 2>&1 || \
	      { cat $(ENGINE_BUILD)/configure.log >&2; exit 1; }; } && \
	  echo "Building the engine in $(ENGINE_BUILD)" >&2 && \
	  cmake --build $(ENGINE_BUILD) --target CVSetupEngine -j $(JOBS) >$(ENGINE_BUILD)/build.log 2>&1 || \
	      { tail -n 40 $(ENGINE_BUILD)/build.log >&2; exit 1; }; \
	  touch $@'

# What a built bundle carries (tools/bundle_contents.py reads it, never runs it):
#   make inspect [BUNDLE=path] [JSON=1] [EXTRACT=DIR] [EXPECT_LEGACY_SETUP=FILE]
#                [EXPECT_EXTENSION_PACKAGE=FILE] [EXPECT_LICENCE=FILE]
# BUNDLE defaults to OUTPUT; the variables reach it as those of make bundle do.
INSPECT_VARIABLES := JSON EXTRACT EXPECT_LEGACY_SETUP EXPECT_EXTENSION_PACKAGE EXPECT_LICENCE
$(foreach name,$(INSPECT_VARIABLES),$(eval inspect: export CORVALA_INSPECT_$(name) := $$(value $(name))))
inspect: export CORVALA_INSPECT_BUNDLE := $(if $(value BUNDLE),$(value BUNDLE),$(value OUTPUT))
inspect:
	@tools/install-deps.sh python3-pefile python3-defusedxml osslsigncode
	@tools/bundle_contents.py --from-make

# The C++ layout of .clang-format, checked with Debian's clang-format.
format-check:
	@tools/install-deps.sh clang-format
	@tools/format-check.sh

# The Windows kit: the test programs with their files and the runner
# CVWindowsChecks.exe, as dist/windows-kit/ and the same in
# dist/CorvalaWindowsChecks.zip (docs/windows-checks.md).
windows-kit: build
	rm -rf dist/windows-kit dist/CorvalaWindowsChecks.zip
	mkdir -p dist
	cp -r $(BUILD)/windows-kit dist/windows-kit
	rm -rf dist/windows-kit/results
	cd dist && zip -q -r -X CorvalaWindowsChecks.zip windows-kit
	@echo "dist/windows-kit/ and dist/CorvalaWindowsChecks.zip: run CVWindowsChecks.exe in an elevated command prompt"

# Pictures of the licence dialog and the status window for the README.
screenshots: build
	tools/screenshots.sh $(BUILD)
