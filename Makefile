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
JOBS := $(shell nproc)

CONFIGURE = cmake -S . -Wno-dev -DNETCHECK_WERROR=$(WERROR)

.PHONY: deps build run test test-plain test-sanitize test-windows check-reproducible fuzz dist deb bench clean

deps:
	@scripts/install-deps
	@[ -d tests/dashboard/node_modules/playwright-core ] || npm ci --prefix tests/dashboard --no-audit --no-fund

build: deps
	$(CONFIGURE) -B build/release -DNETCHECK_TESTS=OFF \
	  -DNETCHECK_SERVER_URL='$(NETCHECK_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(NETCHECK_PROBE_DOMAIN)'
	cmake --build build/release -j $(JOBS)

# The whole system on this machine: the collector on loopback and the agent built against it.
run: deps
	scripts/run-local

test: fuzz test-windows test-plain test-sanitize

test-plain: deps
	$(CONFIGURE) -B build/test \
	  -DNETCHECK_SERVER_URL='$(TEST_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(TEST_PROBE_DOMAIN)'
	cmake --build build/test -j $(JOBS)
	cd build/test && NETCHECK_TEST_POSTGRES_URL=$$(../../scripts/start-postgres) ctest --output-on-failure

test-sanitize: deps
	$(CONFIGURE) -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETCHECK_SANITIZE=ON \
	  -DNETCHECK_SERVER_URL='$(TEST_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(TEST_PROBE_DOMAIN)'
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && NETCHECK_TEST_POSTGRES_URL=$$(../../scripts/start-postgres) ctest --output-on-failure

# The Windows build, cross-compiled and tested under Wine in a prefix made afresh for the run.
# The host's proxy variables are cleared: Wine's own HTTP stack would fall back to them.
NO_PROXY_ENV := env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u no_proxy \
  -u NO_PROXY -u all_proxy -u ALL_PROXY WINEDEBUG=-all
test-windows: deps
	$(CONFIGURE) -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DNETCHECK_SERVER_URL='$(TEST_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(TEST_PROBE_DOMAIN)'
	cmake --build build/win64 -j $(JOBS)
	-WINEPREFIX=$(CURDIR)/build/win64/wineprefix wineserver -k 2>/dev/null
	rm -rf build/win64/wineprefix
	cd build/win64 && $(NO_PROXY_ENV) ctest --output-on-failure
	$(CONFIGURE) -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DNETCHECK_TESTS=OFF \
	  -DNETCHECK_PUBLISHER='$(WIN32_TEST_PUBLISHER)'
	cmake --build build/win32 -j $(JOBS)
	python3 tests/windows/check_imports.py i686-w64-mingw32-objdump build/win32/netcheck.exe
	/usr/bin/python3 tests/windows/check_resources.py $(CURDIR)/build/win32/netcheck.exe i686 \
	  $(PROJECT_VERSION) '$(WIN32_TEST_PUBLISHER)'
	$(MAKE) --no-print-directory check-reproducible

# Two release builds of this tree in different folders must give the same bytes.
check-reproducible:
	for d in a b; do \
	  $(CONFIGURE) -B build/repro-$$d -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DNETCHECK_TESTS=OFF > /dev/null && cmake --build build/repro-$$d -j $(JOBS) > /dev/null || exit 1; \
	done
	cmp build/repro-a/netcheck.exe build/repro-b/netcheck.exe
	@echo "reproducible: $$(sha256sum < build/repro-a/netcheck.exe)"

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
	clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -Icommon tests/fuzz/json_reader_fuzz.cpp common/text/json_reader.cpp common/text/utf8.cpp \
	  -o build/fuzz/json_reader_fuzz
	cp tests/fixtures/*.json build/fuzz/corpus/
	build/fuzz/json_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	  build/fuzz/corpus > build/fuzz/log 2>&1 || { tail -n 60 build/fuzz/log; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' build/fuzz/log

bench: deps
	$(CONFIGURE) -B build/test \
	  -DNETCHECK_SERVER_URL='$(TEST_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(TEST_PROBE_DOMAIN)'
	cmake --build build/test -j $(JOBS)
	build/test/tests/readers_bench
	python3 bench/run_bench.py build/test
	NETCHECK_TEST_POSTGRES_URL=$$(scripts/start-postgres) python3 bench/collector_bench.py build/test
	NETCHECK_TEST_POSTGRES_URL=$$(scripts/start-postgres) python3 bench/dashboard_bench.py build/test
	NETCHECK_TEST_POSTGRES_URL=$$(scripts/start-postgres) python3 bench/roster_bench.py build/test

clean:
	rm -rf build dist
