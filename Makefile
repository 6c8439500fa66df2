# The two commands of the README:
#   make run   sets up, builds and runs varnel-core on a development profile
#   make test  sets up, builds and runs every test
PRESET ?= $(if $(CI),ci,dev)
TEST_PRESET ?= $(if $(CI),ci,asan)
BUILD_ROOT := build
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-test npm bench clean tsan check-layering check-thread-safety check-format fuzz

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD_ROOT)/$(PRESET) --target varnel-core -j $(JOBS)

# The development profile's folder lies under the build tree; the log goes to
# the terminal as well as to the profile's varnel.log. Ctrl-C stops it.
run: build
	VARNEL_DESKTOP_DIR=$(abspath $(BUILD_ROOT)/$(PRESET)/profile) \
	  VARNEL_DESKTOP_KEYRING_SERVICE=Varnel-dev \
	  $(BUILD_ROOT)/$(PRESET)/desktop/varnel-core

# Test peers from npm, pinned by testing/package-lock.json, go into a cache
# folder of the build tree and are refreshed when the lock file changes.
NPM_DIR = $(BUILD_ROOT)/$(TEST_PRESET)/npm
npm: deps
	@mkdir -p $(NPM_DIR)
	@if ! cmp -s testing/package-lock.json $(NPM_DIR)/package-lock.json || [ ! -d $(NPM_DIR)/node_modules ]; then \
	  cp testing/package.json testing/package-lock.json $(NPM_DIR)/ && \
	  (cd $(NPM_DIR) && (npm ci --no-audit --no-fund --loglevel=error || npm ci --no-audit --no-fund --loglevel=error)) || \
	  { rm -f $(NPM_DIR)/package-lock.json; echo "make: the npm test peers could not be installed; the tests that need them will say so and be skipped" >&2; }; \
	fi

build-test: deps npm
	@cmake --preset $(TEST_PRESET) >/dev/null
	@start=$$(date +%s); cmake --build $(BUILD_ROOT)/$(TEST_PRESET) -j $(JOBS) && \
	  echo "build took $$(( $$(date +%s) - start )) s"

test: build-test
	@start=$$(date +%s); \
	  ctest --test-dir $(BUILD_ROOT)/$(TEST_PRESET) --output-on-failure -j $(JOBS) --timeout 300; rc=$$?; \
	  echo "tests took $$(( $$(date +%s) - start )) s"; exit $$rc

# The concurrency-heavy test binaries under ThreadSanitizer. They share the
# npm test peers of the main test build.
TSAN_TESTS := internal/base/base_test internal/net/net_test internal/runner/runner_test \
  internal/machine/machine_test internal/accounts/accounts_test internal/gitwork/gitwork_test \
  internal/turns/turns_test \
  desktop/internal/shelllink/shelllink_test
tsan: deps npm
	@cmake --preset tsan >/dev/null
	@if [ -d $(NPM_DIR) ]; then ln -sfn $(abspath $(NPM_DIR)) $(BUILD_ROOT)/tsan/npm; fi
	@start=$$(date +%s); cmake --build $(BUILD_ROOT)/tsan -j $(JOBS) $(addprefix --target ,$(notdir $(TSAN_TESTS))) && \
	  echo "tsan build took $$(( $$(date +%s) - start )) s"
	@start=$$(date +%s); bash scripts/run-tsan $(BUILD_ROOT)/tsan $(TSAN_TESTS); rc=$$?; \
	  echo "tsan tests took $$(( $$(date +%s) - start )) s"; exit $$rc

check-layering:
	@python3 scripts/check-layering
	@python3 scripts/check-layering-test

# A short seeded pass of the decoders' fuzzer, every target side by side,
# starting from the corpora of testing/fuzz/corpus. FUZZ_SEED picks another
# sequence of mutations; new inputs that reached new code are written to
# build/fuzz/found/<target> for adding to the corpus.
FUZZ_SEED ?= 1
FUZZ_RUNS ?= 20000
FUZZ_SECONDS ?= 30
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@start=$$(date +%s); cmake --build $(BUILD_ROOT)/fuzz -j $(JOBS) --target varnel_fuzz && \
	  echo "fuzz build took $$(( $$(date +%s) - start )) s"
	@bash scripts/run-fuzz $(BUILD_ROOT)/fuzz $(FUZZ_SEED) $(FUZZ_RUNS) $(FUZZ_SECONDS)

# clang's -Wthread-safety over the files that use the annotated mutex. Not
# part of CI until it passes; it needs clang-16 (apt-get install clang-16).
check-thread-safety:
	@cmake --preset $(TEST_PRESET) >/dev/null
	@python3 scripts/check-thread-safety $(BUILD_ROOT)/$(TEST_PRESET) -j $(JOBS)

# Not part of CI yet: the tree is formatted once, when the branches merge.
check-format:
	@bash scripts/check-format

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build $(BUILD_ROOT)/release -j $(JOBS)
	@for b in $(BUILD_ROOT)/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done
	@bench/proxy-bench --build $(BUILD_ROOT)/release
	@bench/start-bench --build $(BUILD_ROOT)/release

clean:
	rm -rf $(BUILD_ROOT)
