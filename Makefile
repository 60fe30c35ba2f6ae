# Entry points: `make run` builds and runs the tool, `make test` builds and runs every test.
# Both first install whatever Debian packages are missing.

NETCHECK_SERVER_URL ?= https://netcheck-collector.example.org/
NETCHECK_PROBE_DOMAIN ?= netcheck-probe.example.org
NETCHECK_PUBLISHER ?=
# The tests' service is on loopback under a name their private hosts file gives it: a name, so
# that proxies apply to it (loopback hosts never go through one), and Wine, which matches no
# certificate by IP address, can verify it. Its port, and every fixed port the tests listen on,
# is below Linux's ephemeral range (32768-60999): a client's TIME_WAIT on a port in that range
# keeps a listener from binding it for a minute, even with SO_REUSEADDR.
TEST_SERVER_URL := https://collector.test:28013/
TEST_PROBE_DOMAIN := probe.netcheck.test
WERROR := $(if $(CI),ON,OFF)
# The 32-bit test build carries a publisher, so that setting is checked too.
WIN32_TEST_PUBLISHER := 某区教育局信息中心
PROJECT_VERSION := $(shell grep -m1 -o 'netcheck VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
# Compile jobs, and tests run at once by each build's ctest.
JOBS := $(shell nproc)
TEST_JOBS := $(shell nproc)
# Put before every compile: on a machine whose cores other builds share, a lock, say
# `make test BUILD_LOCK='flock /tmp/build.lock' JOBS=4`.
BUILD_LOCK ?=

CONFIGURE = cmake -S . -Wno-dev -DNETCHECK_WERROR=$(WERROR)
TEST_SETTINGS = -DNETCHECK_SERVER_URL='$(TEST_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(TEST_PROBE_DOMAIN)'
WIN64_SETTINGS = -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake $(TEST_SETTINGS)
# Each build's suite at once, every core's worth, and no new test while the machine's cores are
# all busy (the three suites run side by side). The load is the whole machine's: a run held to
# fewer cores than it has (taskset, a cgroup) beside other work would wait for ever if the bound
# were its own cores.
TEST_LOAD := $(shell nproc --all)
CTEST = ctest -j $(TEST_JOBS) --test-load $(TEST_LOAD) --output-on-failure

.PHONY: deps build run test test-plain test-sanitize test-windows check-reproducible fuzz dist deb \
  bench clean build-plain build-sanitize build-windows build-win64-again check-plain \
  check-sanitize check-windows compare-reproducible

deps:
	@scripts/install-deps
	@[ -d tests/dashboard/node_modules/playwright-core ] || npm ci --prefix tests/dashboard --no-audit --no-fund

build: deps
	$(CONFIGURE) -B build/release -DNETCHECK_TESTS=OFF \
	  -DNETCHECK_SERVER_URL='$(NETCHECK_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(NETCHECK_PROBE_DOMAIN)'
	$(BUILD_LOCK) cmake --build build/release -j $(JOBS)

# The whole system on this machine: the collector on loopback and the agent built against it.
run: deps
	scripts/run-local

# Every build first, one after another on all the cores; then the fuzzer and the plain and
# Windows suites at once, and the sanitized suite after them on its own, each build's tests
# side by side through `ctest -j` (each test a machine of its own, see tests/isolated). The
# sanitized build runs several times slower, and with the others' load beside it its
# time-bound tests (sign-in budgets, a store's one-second answer) were seen to fail. A suite's
# output is shown whole once it has ended.
test: deps
	$(MAKE) --no-print-directory build-plain build-sanitize build-windows
	scripts/start-postgres > /dev/null
	$(MAKE) --no-print-directory -j 3 --output-sync=target fuzz check-windows check-plain
	$(MAKE) --no-print-directory check-sanitize

test-plain: build-plain
	$(MAKE) --no-print-directory check-plain

test-sanitize: build-sanitize
	$(MAKE) --no-print-directory check-sanitize

test-windows: build-windows
	$(MAKE) --no-print-directory check-windows

build-plain: deps
	$(CONFIGURE) -B build/test $(TEST_SETTINGS)
	$(BUILD_LOCK) cmake --build build/test -j $(JOBS)

# Each build's tests make their databases beside one of its own (tests/isolated); the unit
# tests that are not isolated use that one.
check-plain:
	cd build/test && NETCHECK_TEST_POSTGRES_URL=$$(../../scripts/start-postgres netcheck_test_plain) $(CTEST)

build-sanitize: deps
	$(CONFIGURE) -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETCHECK_SANITIZE=ON $(TEST_SETTINGS)
	$(BUILD_LOCK) cmake --build build/sanitize -j $(JOBS)

check-sanitize:
	cd build/sanitize && NETCHECK_TEST_POSTGRES_URL=$$(../../scripts/start-postgres netcheck_test_sanitize) $(CTEST)

# The Windows builds: x86-64 cross-compiled and tested under Wine (each test in a prefix of its
# own, made afresh), and i686 with a publisher, whose executable is checked alone.
build-windows: deps
	$(CONFIGURE) -B build/win64 $(WIN64_SETTINGS)
	$(BUILD_LOCK) cmake --build build/win64 -j $(JOBS)
	$(CONFIGURE) -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DNETCHECK_TESTS=OFF \
	  -DNETCHECK_PUBLISHER='$(WIN32_TEST_PUBLISHER)'
	$(BUILD_LOCK) cmake --build build/win32 -j $(JOBS)
	$(MAKE) --no-print-directory build-win64-again

# The host's proxy variables are cleared: Wine's own HTTP stack would fall back to them.
NO_PROXY_ENV := env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u no_proxy \
  -u NO_PROXY -u all_proxy -u ALL_PROXY WINEDEBUG=-all
check-windows:
	cd build/win64 && $(NO_PROXY_ENV) $(CTEST)
	python3 tests/windows/check_imports.py i686-w64-mingw32-objdump build/win32/netcheck.exe
	/usr/bin/python3 tests/windows/check_resources.py $(CURDIR)/build/win32/netcheck.exe i686 \
	  $(PROJECT_VERSION) '$(WIN32_TEST_PUBLISHER)'
	@$(MAKE) --no-print-directory compare-reproducible

# Two builds of this tree in different folders with the same settings must give the same
# bytes: the Windows test build, and the tool alone built again beside it.
build-win64-again:
	$(CONFIGURE) -B build/win64-again $(WIN64_SETTINGS) > /dev/null
	$(BUILD_LOCK) cmake --build build/win64-again --target netcheck -j $(JOBS) > /dev/null

check-reproducible: deps
	$(CONFIGURE) -B build/win64 $(WIN64_SETTINGS) > /dev/null
	$(BUILD_LOCK) cmake --build build/win64 --target netcheck -j $(JOBS) > /dev/null
	$(MAKE) --no-print-directory build-win64-again compare-reproducible

compare-reproducible:
	cmp build/win64/netcheck.exe build/win64-again/netcheck.exe
	@echo "reproducible: $$(sha256sum < build/win64/netcheck.exe)"

dist: deps
	NETCHECK_SERVER_URL='$(NETCHECK_SERVER_URL)' NETCHECK_PROBE_DOMAIN='$(NETCHECK_PROBE_DOMAIN)' \
	  NETCHECK_PUBLISHER='$(NETCHECK_PUBLISHER)' scripts/dist

# The collection service as a Debian package: dist/netcheck-collector_$(PROJECT_VERSION)_amd64.deb.
deb: deps
	NETCHECK_PUBLISHER='$(NETCHECK_PUBLISHER)' scripts/make-deb

# The JSON reader under libFuzzer, for a bounded time, seeded with the fixtures.
FUZZ_SECONDS ?= 60
fuzz: deps
	mkdir -p build/fuzz/corpus
	$(BUILD_LOCK) clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -Icommon tests/fuzz/json_reader_fuzz.cpp common/text/json_reader.cpp common/text/utf8.cpp \
	  -o build/fuzz/json_reader_fuzz
	cp tests/fixtures/*.json build/fuzz/corpus/
	build/fuzz/json_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	  build/fuzz/corpus > build/fuzz/log 2>&1 || { tail -n 60 build/fuzz/log; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' build/fuzz/log

bench: build-plain
	build/test/tests/readers_bench
	build/test/tests/roster_load_bench
	build/test/tests/kept_bench
	python3 bench/run_bench.py build/test
	NETCHECK_TEST_POSTGRES_URL=$$(scripts/start-postgres) python3 bench/collector_bench.py build/test
	NETCHECK_TEST_POSTGRES_URL=$$(scripts/start-postgres) python3 bench/dashboard_bench.py build/test
	NETCHECK_TEST_POSTGRES_URL=$$(scripts/start-postgres) python3 bench/roster_bench.py build/test
	NETCHECK_TEST_POSTGRES_URL=$$(scripts/start-postgres) python3 bench/rounds_bench.py build/test
	python3 bench/sign_in_bench.py build/test
	NETCHECK_TEST_POSTGRES_URL=$$(scripts/start-postgres) python3 bench/scale_bench.py build/test

clean:
	rm -rf build dist
