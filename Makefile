# SPDX-License-Identifier: GPL-2.0-only
# KYRA-PCI board support: top-level commands.
#   make          userspace into build/ and the driver for the installed trees
#   make unit     the unit tests (ctest)
#   make check    every test: unit, driver builds, and what mk/*.mk add
#   make demo     the i686 guest with the virtual board running the programs
# Each layer with more to add (VM bench, install, ...) brings a fragment in
# mk/ that appends to CHECK_EXTRA and defines its own targets; the fragments
# are listed below, so a missing one fails instead of vanishing.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

CHECK_EXTRA :=

.PHONY: all userspace driver unit driver-check check demo clean

all: userspace driver

# What each layer needs, installed when missing by scripts/install-deps,
# which says what and why first and fails rather than call sudo:
#   deps-build   compiler, CMake, pkg-config     deps-test    GoogleTest
#   deps-driver  the running kernel's headers    deps-lint    sparse, checkpatch.pl
#   deps-vm      QEMU, the guests' kernels       deps-deb, deps-pkgtest  packaging
#   deps-python  pybind11, NumPy, matplotlib, pytest, h5py (the module kyra)
#   deps-soak    stress-ng (the load beside make check-soak)
#   deps-browser Chromium, chromium-driver, Selenium (kyra panel's browser test)
DEPS_PARTS := build test driver lint vm debugkernel deb pkgtest python soak browser
.PHONY: $(addprefix deps-,$(DEPS_PARTS))
$(addprefix deps-,$(DEPS_PARTS)):
	@scripts/install-deps $(@:deps-%=%)

# As root in a tree that another user owns (sudo make install), what the
# build wrote is handed back to that user: a later unprivileged make or
# install finds its build directory writable.
TREE_OWNER := $(shell stat -c %u:%g .)
give-back = $(if $(filter 0,$(shell id -u)),$(if $(filter-out 0:%,$(TREE_OWNER)),chown -R $(TREE_OWNER) $(1),:),:)

# The unit tests are configured when GoogleTest is installed (make unit
# installs it); the library and programs need only the build tools.
define build-userspace
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS); rc=$$?; $(call give-back,$(BUILD)); exit $$rc
endef

userspace: deps-build
	$(build-userspace)

unit: deps-build deps-test
	$(build-userspace)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The driver and the virtual board against every installed Debian tree,
# warning-free with W=1 and sparse-clean.
driver: deps-build deps-driver
	$(MAKE) -C driver trees; rc=$$?; $(call give-back,$(BUILD)); exit $$rc

driver-check: deps-build deps-driver deps-lint
	$(MAKE) -C driver check-trees
	$(MAKE) -C board check-trees

include mk/vm.mk mk/install.mk mk/deb.mk mk/python.mk mk/checkpatch.mk mk/panel.mk mk/record.mk

# make check: one line per stage with its result and time (mk/stages), the
# whole output of each in $(BUILD)/logs/check/STAGE.log.
CHECK_STAGES = unit driver-check $(CHECK_EXTRA)
check:
	@MAKE="$(MAKE)" mk/stages $(BUILD)/logs/check $(CHECK_STAGES)

clean:
	rm -rf $(BUILD)
	$(MAKE) -C driver clean
