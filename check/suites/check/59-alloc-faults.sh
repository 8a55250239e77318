# SPDX-License-Identifier: GPL-2.0-only
# The driver's failure paths, reached with the kernel's fault injection:
# each operation below runs again and again with its thread's N-th slab
# allocation, allocation of pages of order 1 or more, or user copy failing
# (kyra_fail_nth, /proc/thread-self/fail-nth), N = 1, 2, ... until the
# fault is no longer reached.  Every step must succeed or fail with one of
# the row's errors, leave nothing behind (the module unloads, no ports,
# interrupt line, buffer or node left, the module's count back at 0) and
# leave the board working.  The kernel's own checks (KASAN, lockdep,
# ODEBUG) watch the unwinding: any report fails the suite.  A kernel
# without fault injection (Debian's) has nothing to run here; the
# bench's debug kernel (vm/debug-kernel) must have it.
. /kyra/suites/lib.sh

faults=/sys/kernel/debug
if [ ! -e /proc/thread-self/fail-nth ] || [ ! -d $faults/failslab ] ||
	[ ! -d $faults/fail_page_alloc ] || [ ! -d $faults/fail_usercopy ]; then
	case $(uname -r) in
	*-kyra-debug) fail "the debug kernel has no fault injection (vm/debug.config)" ;;
	esac
	note "no fault injection in this kernel (FAULT_INJECTION, FAILSLAB, FAIL_PAGE_ALLOC, FAULT_INJECTION_USERCOPY): nothing to run"
	exit 0
fi

ko=$KYRA_MODULES/kyra_PCI_LNX.ko
drv=/sys/bus/pci/drivers/kyraPCI_

# Allocations that may sleep fail too (by default only atomic ones do);
# pages of order 0 do not (loading the module would count one for each 4
# KiB of its file); quiet, the failures are counted here.
knobs() {
	echo "$1" >$faults/failslab/ignore-gfp-wait
	echo "$1" >$faults/fail_page_alloc/ignore-gfp-wait
	for d in failslab fail_page_alloc fail_usercopy; do
		echo "$2" >$faults/$d/verbose
	done
}
knobs N 0
trap 'knobs Y 2' EXIT

load_board boards=1
dev=
for d in /sys/bus/pci/devices/*; do
	[ "$(cat "$d/vendor")" = 0x10b5 ] && [ "$(cat "$d/device")" = 0x9030 ] && dev=${d##*/}
done
[ -n "$dev" ] || fail "no board on the bus"

# The states between steps.
no_driver() {
	! module_loaded kyra_PCI_LNX || fail "$1: the module is loaded"
	! grep -q ' kyraPCI_$' /proc/devices || fail "$1: the character major is still registered"
	[ ! -e /sys/class/kyra ] || fail "$1: the class kyra is still there"
	board_unbound "$1"
}

board_unbound() {
	[ ! -e "/sys/bus/pci/devices/$dev/driver" ] || fail "$1: the board is still bound"
	expect_eq "$1: board enabled" "$(cat "/sys/bus/pci/devices/$dev/enable")" 0
	! grep -q kyraPCI_ /proc/ioports || fail "$1: ports still reserved: $(grep kyraPCI_ /proc/ioports)"
	[ ! -e /sys/class/kyra/kyraPCI_0 ] || fail "$1: the node is still there"
}

board_works() {
	fuzz_probe open 0 ok | grep -q ' serial=12345 .* usable=yes' ||
		fail "$1: board 0 does not work: $(fuzz_probe open 0)"
}

# The vmalloc areas whose caller the kernel names in the driver: those of
# the loaded driver (a scan's buffer), and those whose caller was code
# since freed where the driver now is (the virtual board's init).
driver_areas() {
	grep '\[kyra_PCI_LNX\]' /proc/vmallocinfo | sort
}

# The node closed again: no handler, no scan buffer, no reference left.
node_closed() {
	! grep -q kyraPCI_ /proc/interrupts || fail "$1: the interrupt handler is still attached"
	[ "$(driver_areas)" = "$areas" ] ||
		fail "$1: a buffer is left: $(driver_areas | grep -vxF "$areas")"
	expect_eq "$1: module references" "$(cat /sys/module/kyra_PCI_LNX/refcnt)" 0
}

# Before and after each step of a row: CHECKS_before, CHECKS_after WHAT RESULT.
load_before() { :; }
load_after() {
	if [ "$2" = ok ]; then
		module_loaded kyra_PCI_LNX || fail "$1: loaded, but not in /proc/modules"
		if [ -e "/sys/bus/pci/devices/$dev/driver" ]; then
			board_works "$1"
		else
			board_unbound "$1 (probe failed)"
		fi
		rmmod kyra_PCI_LNX || fail "$1: rmmod"
	fi
	no_driver "$1"
}

bind_before() {
	[ ! -e "/sys/bus/pci/devices/$dev/driver" ] || echo "$dev" >$drv/unbind
}
bind_after() {
	if [ "$2" = ok ]; then
		board_works "$1"
		echo "$dev" >$drv/unbind
	fi
	board_unbound "$1"
}

node_before() { :; }
node_after() { node_closed "$1"; }

# One row per operation: the operation and its argument, the errors a step
# may end in besides success, the state it needs (none: no driver, loaded:
# the driver without the board, bound: the driver with the board) and its
# checks.
rows='
load       MODULE  ENOMEM,EFAULT        none    load
bind       DEVICE  ENOMEM,EFAULT,EBUSY  loaded  bind
open       0       ENOMEM,EFAULT        bound   node
setup      0       ENOMEM,EFAULT        bound   node
read-scan  0       EFAULT               bound   node
read-count 0       EFAULT               bound   node
list       0       -                    bound   node
'

echo "$rows" | while read -r op arg errors state checks; do
	[ -n "$op" ] || continue
	case $arg in
	MODULE) arg=$ko ;;
	DEVICE) arg=$dev ;;
	esac
	case $state in
	none) ;;
	loaded) load_driver && echo "$dev" >$drv/unbind ;;
	# The line's first handler makes its /proc/irq entries, a failure
	# there leaves some out and freeing the line's descriptor (the
	# virtual board's unload) then warns, in the kernel: an open before
	# the steps makes them.
	bound) load_driver && board_works "$op, set-up" ;;
	esac
	areas=$(driver_areas)
	dmesg -c >/dev/null
	n=1 injected=0 tolerated=0 failed=
	while :; do
		"${checks}_before"
		out=$(kyra_fail_nth $n "$op" "$arg") || fail "$op, step $n: $out"
		set -- $out
		fault=${3#fault=} result=${4#result=}
		what="$op, step $n ($fault, $result)"
		if [ "$fault" = unused ]; then
			expect_eq "$op, step $n without a fault" "$result" ok
			"${checks}_after" "$what" "$result"
			break
		fi
		injected=$((injected + 1))
		case ,$errors, in
		*,"$result",*) failed="$failed $result" ;;
		*) [ "$result" = ok ] || fail "$what: not one of $errors: $out"
			tolerated=$((tolerated + 1)) ;;
		esac
		"${checks}_after" "$what" "$result"
		n=$((n + 1))
		[ $n -le 5000 ] || fail "$op: still failing at step $n"
	done
	faultlines=$(kernel_faults) && fail "$op: the kernel reported: $faultlines"
	counts=$(for e in $failed; do echo "$e"; done | sort | uniq -c | awk '{ printf " %s=%s", $2, $1 }')
	note "$op: $injected faults injected: ok=$tolerated$counts"
	echo "FIGURES $(uname -m) alloc-faults $op injected=$injected ok=$tolerated$counts"
	case $state in
	none) ;;
	*) [ -e "/sys/bus/pci/devices/$dev/driver" ] || echo "$dev" >$drv/bind
		board_works "$op, after the last step"
		unload_all; load_board boards=1 ;;
	esac
done || exit 1
unload_all
exit 0
