# SPDX-License-Identifier: GPL-2.0-only
# The VM bench (vm/): the driver, the virtual board and the programs in
# Debian's i686 and x86_64 kernels under QEMU (TCG, no KVM needed).
#   make vm-check   group check on both guests (part of make check)
#   make demo       the i686 guest running the three programs on board 0
#   make bench, make fuzz   groups bench and fuzz on both guests
#   make vm-check-kernels   group check on the other tested kernels (VM_KERNELS)
#   make check-timing N=20  the time-dependent suites N times on both guests
#   make check-soak N=3     make check N times from fresh clones, under load
# VM_ARCHES chooses the guests, KYRA_KERNEL their kernel (vm/kernel; 6.1 by
# default); KYRA_ENV="NAME=value ..." reaches the suites.

VM_ARCHES ?= i686 x86_64
# make check runs each guest as a stage of its own, the guests side by side
# (mk/stages): each keeps the clock of its own instructions.
space := $() $()
guest_stages = $(subst $(space),+,$(addprefix $(1)-,$(VM_ARCHES)))
CHECK_EXTRA += $(call guest_stages,vm-check)

.PHONY: vm-check vm-check-i686 vm-check-x86_64 demo bench fuzz

# A group's suites: check/suites/GROUP, the bench's in bench/suites.
vm_suites = $(if $(filter bench,$(1)),bench/suites,check/suites/$(1))

# $(call vm_group,GROUP[,ARCHES]): one guest after the other, each guest's
# console in build/vm/logs/ARCH-GROUP.log.
define vm_group
	@set -e; fail=0; ran=0; \
	for a in $(or $(2),$(VM_ARCHES)); do \
		if ! ls $(call vm_suites,$(1))/*.sh >/dev/null 2>&1; then \
			echo "vm: no suites in $(call vm_suites,$(1))" >&2; exit 1; fi; \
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

# The bench's figures are the suites' output: show it, and write it to
# bench/RESULTS.md (bench/results).  The interrupt figures come twice: as
# make check runs the guests (both processors on one host thread, where at
# 10 kHz the emulated processors, not the board, fall behind) and with a
# host thread per processor.
bench: export KYRA_VM_SHOW ?= output
# The scan suite searches each channel count's highest clean rate with a
# 60 s run at the end (up to 15 minutes a guest).
bench: export KYRA_VM_TIMEOUT ?= 2700
bench: export override KYRA_ENV := KYRA_SUITE_TIMEOUT=2400 $(KYRA_ENV)
# The bench's times are the emulation's, on the host's clock: under the
# instruction clock a port access QEMU emulates would cost one instruction.
bench: export KYRA_VM_ICOUNT ?= off
bench: deps-build deps-vm
	$(call vm_group,bench)
	@for a in $(VM_ARCHES); do \
		KYRA_VM_TCG_THREAD=multi KYRA_ENV='KYRA_SUITES="irq" $(KYRA_ENV)' JOBS=$(JOBS) \
			vm/run $$a bench || exit 1; \
	done
	@bench/results $(VM_ARCHES)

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

# The suites whose result depends on time, N runs on both guests at once
# (mk/timing); make check-soak: make check N times from fresh clones beside
# a CPU load of the host's size and other guests (mk/soak).  Neither is part
# of make check.
# N: runs (check-timing 20, check-soak 3).
.PHONY: check-timing check-soak

check-timing: deps-build deps-vm deps-python
	@JOBS=$(JOBS) mk/timing $(or $(N),20) $(VM_ARCHES)

check-soak: deps-soak deps-build deps-vm
	@MAKE="$(MAKE)" mk/soak $(or $(N),3)

# The debug kernel (vm/debug-kernel: Debian's 6.1 source, x86_64_defconfig
# and vm/debug.config, built once into /var/cache/kyra-pci/): groups check
# and fuzz on x86_64 with KASAN, lockdep, atomic-sleep, debug-object, list
# and KFENCE checks, the modules built against that tree, then the
# driver's coverage by the group check (vm/coverage).  Not part of make
# check.  Each group's console stays in build/vm/logs/x86_64-debug-GROUP.log.
# The checks make the guest several times slower, hence the longer bounds
# (boot, whole run, one suite).  The guest's instruction clock runs at
# 1 ns per instruction (KYRA_VM_ICOUNT=0, twice vm/run's rate): at 2 ns
# the fuzz suite's fastest timers (a delivery every microsecond on four
# boards) interrupt faster than the debug kernel takes an interrupt, and
# both processors stay in the timer interrupt until the soft-lockup
# watchdog fires.
.PHONY: vm-check-debug

vm-check-debug: deps-build deps-vm deps-debugkernel
	@set -e; info=$$(vm/debug-kernel); set -- $$info; rel=$$1 root=$$2; fail=0; summary=; \
	for g in check fuzz; do \
		log=build/vm/logs/x86_64-debug-$$g.log; t0=$$(date +%s); \
		case $$g in fuzz) vt=7200 st=7000 ;; *) vt=3600 st=1200 ;; esac; \
		if KYRA_KERNEL=$$rel KYRA_KERNEL_ROOT=$$root JOBS=$(JOBS) \
			KYRA_VM_ICOUNT=$${KYRA_VM_ICOUNT:-0} KYRA_VM_BOOT_LIMIT=120 KYRA_VM_TIMEOUT=$$vt \
			KYRA_ENV="KYRA_SUITE_TIMEOUT=$$st softlockup_all_cpu_backtrace=1 $${KYRA_ENV-}" vm/run x86_64 $$g; \
		then r=passed; else r=FAILED; fail=1; fi; \
		cp build/vm/logs/x86_64-$$g.log $$log 2>/dev/null || :; \
		summary="$$summary  $$g: $$r, $$(grep -c '^SUITE .* PASS$$' $$log || :) suites passed, $$(grep -c '^SUITE .* FAIL' $$log || :) failed, $$(( $$(date +%s) - t0 )) s\n"; \
		[ $$g != check ] || vm/coverage $$log || fail=1; \
	done; \
	printf "vm-check-debug ($$rel):\n$$summary"; exit $$fail

# Each class of fault the debug kernel reports, shown caught: broken copies
# of the driver (vm/faults/*.patch) must fail the group debug-faults with
# their report, the driver as it is must pass it (vm/debug-faults).
.PHONY: vm-debug-faults
vm-debug-faults: deps-build deps-vm deps-debugkernel
	@JOBS=$(JOBS) vm/debug-faults
