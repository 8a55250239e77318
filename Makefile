# KYRA-PCI board support: top-level commands.
#   make          userspace into build/ and the driver for the installed trees
#   make unit     the unit tests (ctest)
#   make check    every test: unit, driver builds, and what mk/*.mk add
#   make demo     the i686 guest with the virtual board running the programs
# Each layer with more to add (VM bench, install, ...) brings a fragment in
# mk/ that appends to CHECK_EXTRA and defines its own targets.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

CHECK_EXTRA :=

.PHONY: all deps userspace driver unit driver-check check demo clean

all: userspace driver

deps:
	@scripts/install-deps

userspace: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

unit: userspace
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The driver and the virtual board against every installed Debian tree,
# warning-free with W=1 and sparse-clean.
driver: deps
	$(MAKE) -C driver trees

driver-check: deps
	$(MAKE) -C driver check-trees
	$(MAKE) -C board check-trees

-include mk/*.mk

check: unit driver-check $(CHECK_EXTRA)

ifndef KYRA_HAVE_DEMO
demo:
	@echo "make demo: the VM bench is not built yet." >&2; exit 1
endif

clean:
	rm -rf $(BUILD)
	$(MAKE) -C driver clean
