# SPDX-License-Identifier: GPL-2.0-only
# The Python module kyra (python/): built with the userspace when pybind11
# is there, tested in process by ctest (make unit) and in the guests by the
# group python of the VM bench.
#   make vm-python   the group python in each guest of VM_ARCHES (part of make check)

# make alone needs only the build tools (the module is left out, with a
# line, without pybind11); the unit tests install what the module needs.
unit: deps-python
CHECK_EXTRA += vm-python

.PHONY: vm-python
vm-python: deps-python deps-vm
	$(call vm_group,python)
