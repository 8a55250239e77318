# The Python module kyra (python/): built with the userspace when pybind11
# is there, tested in process by ctest (make unit) and in the x86_64 guest
# by the group python of the VM bench.
#   make vm-python   the group python in the x86_64 guest (part of make check)

userspace unit: deps-python
CHECK_EXTRA += vm-python

.PHONY: vm-python
vm-python: deps-python deps-vm
	@JOBS=$(JOBS) vm/run x86_64 python
