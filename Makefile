# Entry points: `make run` builds and runs the tool, `make test` builds and runs every test.
# Both first install whatever Debian packages are missing.

NETCHECK_SERVER_URL ?= https://netcheck-collector.example.org/
NETCHECK_PROBE_DOMAIN ?= netcheck-probe.example.org
TEST_SERVER_URL := https://127.0.0.1:47813/
TEST_PROBE_DOMAIN := probe.netcheck.test
WERROR := $(if $(CI),ON,OFF)
JOBS := $(shell nproc)

CONFIGURE = cmake -S . -Wno-dev -DNETCHECK_WERROR=$(WERROR)

.PHONY: deps build run test test-plain test-sanitize fuzz bench clean

deps:
	@scripts/install-deps

build: deps
	$(CONFIGURE) -B build/release -DNETCHECK_TESTS=OFF \
	  -DNETCHECK_SERVER_URL='$(NETCHECK_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(NETCHECK_PROBE_DOMAIN)'
	cmake --build build/release -j $(JOBS)

run: build
	build/release/netcheck

test: fuzz test-plain test-sanitize

test-plain: deps
	$(CONFIGURE) -B build/test \
	  -DNETCHECK_SERVER_URL='$(TEST_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(TEST_PROBE_DOMAIN)'
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure

test-sanitize: deps
	$(CONFIGURE) -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETCHECK_SANITIZE=ON \
	  -DNETCHECK_SERVER_URL='$(TEST_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(TEST_PROBE_DOMAIN)'
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ctest --output-on-failure

# The JSON reader under libFuzzer, for a bounded time, seeded with the fixtures.
FUZZ_SECONDS ?= 60
fuzz: deps
	mkdir -p build/fuzz/corpus
	clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -Iagent tests/fuzz/json_reader_fuzz.cpp agent/text/json_reader.cpp agent/text/utf8.cpp \
	  -o build/fuzz/json_reader_fuzz
	cp tests/fixtures/*.json build/fuzz/corpus/
	build/fuzz/json_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	  build/fuzz/corpus

bench: deps
	$(CONFIGURE) -B build/test \
	  -DNETCHECK_SERVER_URL='$(TEST_SERVER_URL)' -DNETCHECK_PROBE_DOMAIN='$(TEST_PROBE_DOMAIN)'
	cmake --build build/test -j $(JOBS)
	build/test/tests/readers_bench
	python3 bench/run_bench.py build/test

clean:
	rm -rf build dist
