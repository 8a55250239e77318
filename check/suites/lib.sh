# SPDX-License-Identifier: GPL-2.0-only
# Shell helpers for the suites, sourced as /kyra/suites/lib.sh in the guest.
#
#   load_board ARGS...    insmod kyra_vboard.ko with module parameters
#   load_driver [OPTS]    kyra-load of the virtual-board build (OPTS go to
#                         kyra-load: -m MODE, -g GROUP, -M another module)
#   load_plain_driver     kyra-load of the ordinary build
#   unload_all            the driver, its nodes and the virtual board
#   fail MSG              report MSG and end the suite with status 1
#   note MSG              one line of commentary in the console log
#   as_user CMD ARGS...   run a command as the unprivileged user kyra
#   board_stat N NAME     a debugfs counter of board N (raised, intcsr, ...)
#   kernel_faults         prints the kernel log's fault lines (the patterns
#                         of kernel-faults.ere, which vm/run also applies to
#                         the console); true when there is one
#   expect_eq WHAT GOT WANT
#   expect_range WHAT GOT LOW HIGH

KYRA_MODULES=/kyra/modules
KYRA_DEBUGFS=/sys/kernel/debug/kyra_vboard
KYRA_UID=1000
KYRA_GID=1000

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

note() {
	echo "  $*"
}

kernel_faults() {
	dmesg | grep -E -f /kyra/suites/kernel-faults.ere | grep -iv 'command line:'
}

module_loaded() {
	grep -q "^$1 " /proc/modules
}

load_board() {
	[ -f "$KYRA_MODULES/kyra_vboard.ko" ] || fail "kyra_vboard.ko is not in the guest"
	insmod "$KYRA_MODULES/kyra_vboard.ko" "$@" || fail "insmod kyra_vboard.ko $*"
}

load_driver() {
	kyra-load -M "$KYRA_MODULES/kyra_PCI_LNX.ko" "$@" || fail "kyra-load $*"
}

load_plain_driver() {
	kyra-load -M "$KYRA_MODULES/plain/kyra_PCI_LNX.ko" "$@" || fail "kyra-load (ordinary build) $*"
}

unload_all() {
	if module_loaded kyra_PCI_LNX; then
		kyra-unload || fail "kyra-unload"
	fi
	if module_loaded kyra_vboard; then
		rmmod kyra_vboard || fail "rmmod kyra_vboard"
	fi
}

as_user() {
	kyra_runas "$KYRA_UID" "$KYRA_GID" "$@"
}

board_stat() {
	cat "$KYRA_DEBUGFS/$1/$2" || fail "no debugfs entry $KYRA_DEBUGFS/$1/$2"
}

expect_eq() {
	[ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

expect_range() {
	[ "$2" -ge "$3" ] && [ "$2" -le "$4" ] ||
		fail "$1: got $2, want $3..$4"
}
