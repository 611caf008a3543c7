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
            xauth cmake make googletest python3 python3-pefile osslsigncode openssl zip imagemagick x11-apps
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
	rm -rf $(BUILD)

.PHONY: bench bundle format-check inspect screenshots windows-kit

# Extraction throughput against CopyFileW and a ReadFile/WriteFile loop.
bench: build
	tools/bench.sh $(BUILD)

# A release bundle around the given payloads: see the README and docs/.
OUTPUT ?= dist/CVSetupBundle.exe
BUNDLE_BUILD ?= build-bundle
bundle: deps
	@tools/bundle.sh --legacy-setup "$(LEGACY_SETUP)" --extension-package "$(EXTENSION_PACKAGE)" \
	  --licence-text "$(LICENCE_TEXT)" --support-url "$(SUPPORT_URL)" --output "$(OUTPUT)" \
	  --build-dir "$(BUNDLE_BUILD)" --exit-codes "$(EXIT_CODES)" --sign-pkcs12 "$(SIGN_PKCS12)" \
	  --sign-password-env "$(SIGN_PASSWORD_ENV)" --sign-timestamp-url "$(SIGN_TIMESTAMP_URL)" \
	  -- $(BUNDLE_SETTINGS)

# What a built bundle carries (tools/bundle_contents.py reads it, never runs it):
#   make inspect [BUNDLE=path] [JSON=1] [EXTRACT=DIR] [EXPECT_LEGACY_SETUP=FILE]
#                [EXPECT_EXTENSION_PACKAGE=FILE] [EXPECT_LICENCE=FILE]
BUNDLE ?= $(OUTPUT)
inspect:
	@tools/install-deps.sh python3-pefile osslsigncode
	@tools/bundle_contents.py $(if $(JSON),--json) $(if $(EXTRACT),--extract "$(EXTRACT)") \
	  $(if $(EXPECT_LEGACY_SETUP),--expect-legacy-setup "$(EXPECT_LEGACY_SETUP)") \
	  $(if $(EXPECT_EXTENSION_PACKAGE),--expect-extension-package "$(EXPECT_EXTENSION_PACKAGE)") \
	  $(if $(EXPECT_LICENCE),--expect-licence "$(EXPECT_LICENCE)") "$(BUNDLE)"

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
