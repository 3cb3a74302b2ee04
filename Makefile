# The two commands of the README: `make run` and `make test`.
# The sanitizer build has a folder of its own: switching one folder back and forth rebuilds everything.
ifeq ($(ASAN),1)
  BUILD ?= build-asan
  CMAKE_FLAGS += -DQUILLBOX_ASAN=ON
endif
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup setup-tests configure build build-program build-strict run test bench clean

# What the program needs to build and run; the tests' packages come with setup-tests.
setup:
	@bash scripts/setup

setup-tests:
	@bash scripts/setup --tests

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program and what it loads, not the test suite: a first start stays quick.
build-program: configure
	cmake --build $(BUILD) -j $(JOBS) --target quillbox

build-strict: setup-tests
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLBOX_WERROR=ON -DQUILLBOX_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build-program
	cd $(BUILD) && ./quillbox

test: build-strict
	JOBS=$(JOBS) bash scripts/run-tests $(BUILD)

bench: setup-tests
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLBOX_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/run-bench $(BUILD)

# The build folder is also the program folder: what the program wrote there (backups, accounts, mail
# settings, capture copies) stays.
clean:
	@bash scripts/clean $(BUILD)
