# SPDX-License-Identifier: GPL-2.0-only
# The Python module kyra (python/): built with the userspace when pybind11
# is there, tested in process by ctest (make unit) and in the guests by the
# group python of the VM bench.
#   make vm-python   the group python in each guest of VM_ARCHES (part of make
#                    check as vm-python-ARCH, the guests side by side)

# make alone needs only the build tools (the module is left out, with a
# line, without pybind11); the unit tests install what the module needs.
unit: deps-python
CHECK_EXTRA += $(call guest_stages,vm-python)

.PHONY: vm-python $(addprefix vm-python-,$(VM_ARCHES))
vm-python: deps-python deps-vm
	$(call vm_group,python)

vm-python-i686 vm-python-x86_64: vm-python-%: deps-python deps-vm
	$(call vm_group,python,$*)
