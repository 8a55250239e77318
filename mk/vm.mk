# SPDX-License-Identifier: GPL-2.0-only
# The VM bench (vm/): the driver, the virtual board and the programs in
# Debian's i686 and x86_64 kernels under QEMU (TCG, no KVM needed).
#   make vm-check   group check on both guests (part of make check)
#   make demo       the i686 guest running the three programs on board 0
#   make bench, make fuzz   groups bench and fuzz on both guests
#   make vm-check-kernels   group check on the other tested kernels (VM_KERNELS)
# VM_ARCHES chooses the guests, KYRA_KERNEL their kernel (vm/kernel; 6.1 by
# default); KYRA_ENV="NAME=value ..." reaches the suites.

VM_ARCHES ?= i686 x86_64
# make check runs each guest as a stage of its own.
CHECK_EXTRA += $(addprefix vm-check-,$(VM_ARCHES))

.PHONY: vm-check vm-check-i686 vm-check-x86_64 demo bench fuzz

# $(call vm_group,GROUP[,ARCHES]): one guest after the other (two TCG
# guests at once on a small machine would disturb the timer measurements).
define vm_group
	@set -e; fail=0; ran=0; \
	for a in $(or $(2),$(VM_ARCHES)); do \
		if ! ls check/suites/$(1)/*.sh >/dev/null 2>&1; then \
			echo "vm: no suites in check/suites/$(1)" >&2; exit 1; fi; \
		ran=1; JOBS=$(JOBS) vm/run $$a $(1) || fail=1; \
	done; \
	if [ $$ran = 1 ]; then \
		p=0; f=0; for a in $(or $(2),$(VM_ARCHES)); do \
			l=build/vm/logs/$$a-$(1).log; \
			p=$$((p + $$(cat $$l 2>/dev/null | grep -c '^SUITE .* PASS$$' || :))); \
			f=$$((f + $$(cat $$l 2>/dev/null | grep -c '^SUITE .* FAIL' || :))); \
		done; \
		echo "vm-$(1): $$p passed, $$f failed"; \
	fi; \
	exit $$fail
endef

vm-check: deps-build deps-vm
	$(call vm_group,check)

vm-check-i686 vm-check-x86_64: vm-check-%: deps-build deps-vm
	$(call vm_group,check,$*)

# The bench's figures are the suites' output: show it.  The interrupt
# figures come twice: as make check runs the guests (both processors on
# one host thread, where at 10 kHz the emulated processors, not the board,
# fall behind) and with a host thread per processor.
bench: export KYRA_VM_SHOW ?= output
# The scan suite searches each channel count's highest clean rate with a
# 60 s run at the end (up to 15 minutes a guest).
bench: export KYRA_VM_TIMEOUT ?= 2700
bench: export override KYRA_ENV := KYRA_SUITE_TIMEOUT=2400 $(KYRA_ENV)
bench: deps-build deps-vm
	$(call vm_group,bench)
	@for a in $(VM_ARCHES); do \
		KYRA_VM_TCG_THREAD=multi KYRA_ENV='KYRA_SUITES="irq" $(KYRA_ENV)' JOBS=$(JOBS) \
			vm/run $$a bench || exit 1; \
	done

fuzz: export override KYRA_ENV := KYRA_SUITE_TIMEOUT=1800 $(KYRA_ENV)
fuzz: deps-build deps-vm
	$(call vm_group,fuzz)

# The kernels the bench is tested on besides make check's two (6.1 amd64
# and 686), as ARCH:KYRA_KERNEL; scripts/install-deps installs those not
# there yet.  Each run's console stays in build/vm/logs/ARCH-KERNEL-check.log.
VM_KERNELS ?= x86_64:6.12 x86_64:6.1-rt i686:6.1-rt x86_64:6.12-rt
comma := ,
vm_kernel_names = $(subst $() ,$(comma),$(sort $(foreach k,$(VM_KERNELS),$(word 2,$(subst :, ,$(k))))))

.PHONY: vm-check-kernels

vm-check-kernels: deps-build
	@scripts/install-deps vm --kernel=$(vm_kernel_names)
	@fail=0; summary=; \
	for k in $(VM_KERNELS); do \
		a=$${k%%:*} n=$${k#*:}; log=build/vm/logs/$$a-$$n-check.log; t0=$$(date +%s); \
		if KYRA_KERNEL=$$n JOBS=$(JOBS) vm/run $$a check; then r=passed; else r=FAILED; fail=1; fi; \
		cp build/vm/logs/$$a-check.log $$log 2>/dev/null || :; \
		summary="$$summary  $$a $$n: $$r, $$(grep -c '^SUITE .* PASS$$' $$log || :) suites passed, $$(grep -c '^SUITE .* FAIL' $$log || :) failed, $$(( $$(date +%s) - t0 )) s\n"; \
	done; \
	printf "vm-check-kernels:\n$$summary"; exit $$fail

demo: deps-build deps-vm
	@KYRA_VM_SHOW=output JOBS=$(JOBS) vm/run i686 demo
