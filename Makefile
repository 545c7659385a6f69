# The two commands a newcomer needs:
#   make run    installs what is missing, builds, and opens the window
#   make test   installs what is missing, builds, and runs every test
# and their Windows pair, cross-built here and tested under Wine:
#   make windows        tessaline.exe, the window, the tests, a zip and an installer
#   make test-windows   the tests under Wine, ending "N passed, N failed"
BUILD ?= build
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)

.PHONY: deps configure build sample run test bench clean windows test-windows

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# A fresh copy of the sample school database to try the window on; the
# shipped files stay as they are.
sample: build
	rm -rf $(BUILD)/escuela && mkdir -p $(BUILD)/escuela
	cp examples/escuela/*.db examples/escuela/*.px examples/escuela/*.mb examples/escuela/*.dbf $(BUILD)/escuela/
	@echo "Sample database: $(abspath $(BUILD)/escuela)"

run: sample
	./$(BUILD)/tessaline

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(JOBS) --timeout 600

# The Google Benchmark programs, then our command line against the programs
# users would pick instead (bench/peers.sh; ROWS=15000000 for a 1 GB table).
bench: deps
	bash scripts/install-bench-deps.sh
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTESSALINE_BENCH=ON
	cmake --build $(BUILD)-bench -j$(JOBS)
	bash bench/run.sh $(BUILD)-bench
	bash bench/peers.sh $(BUILD)-bench
	bash bench/limits.sh $(BUILD)-bench

# The dependencies are built once per machine, outside the repository
# (scripts/windows/build-deps.sh says where).
windows: deps
	JOBS=$(JOBS) bash scripts/windows/build.sh $(BUILD) $(WINDOWS_BUILD)

# TEST_TIMEOUT (seconds per test, default 120) and TEST_FILTER (a glob of
# Suite.Test names) narrow a run.
test-windows: windows
	JOBS=$(JOBS) python3 scripts/windows/run-tests.py $(WINDOWS_BUILD) "$$(cat $(WINDOWS_BUILD)/deps-prefix)" $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(WINDOWS_BUILD)
