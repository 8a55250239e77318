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
#   start_hotplug         what udev does: the driver loads by its PCI alias,
#                         the shipped rule sets its nodes' group and mode
#   stop_hotplug          ends that
#   wait_for WHAT CMD...  CMD succeeds within 10 s, or the suite fails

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

KYRA_RULES=/kyra/udev

wait_for() {
	what=$1
	shift
	i=0
	until "$@"; do
		i=$((i + 1))
		[ $i -lt 200 ] || fail "$what: not within 10 s"
		sleep 0.05
	done
}

# The guest runs no udev: a busybox uevent listener stands in for it.  For
# a new device with a MODALIAS it runs modprobe (the module directory holds
# the virtual-board build of the driver); for a new node it applies the
# GROUP and MODE of each shipped rule whose SUBSYSTEM and KERNEL match.
start_hotplug() {
	dir=/lib/modules/$(uname -r)
	mkdir -p "$dir"
	cp "$KYRA_MODULES/kyra_vboard.ko" "$KYRA_MODULES/kyra_PCI_LNX.ko" "$dir/"
	depmod || fail "depmod"
	cat >/tmp/kyra-hotplug <<'HOTPLUG'
#!/bin/sh
[ "$ACTION" = add ] || exit 0
[ -z "$MODALIAS" ] || modprobe -q "$MODALIAS"
[ -n "$DEVNAME" ] || exit 0
field() { sed -n "s/.*$1\"\([^\"]*\)\".*/\1/p"; }
grep -hv '^#' /kyra/udev/*.rules | while IFS= read -r rule; do
	[ "$(echo "$rule" | field 'SUBSYSTEM==')" = "$SUBSYSTEM" ] || continue
	kernel=$(echo "$rule" | field 'KERNEL==')
	case $DEVNAME in $kernel) ;; *) continue ;; esac
	group=$(echo "$rule" | field 'GROUP=')
	mode=$(echo "$rule" | field 'MODE=')
	[ -z "$group" ] || chgrp "$group" "/dev/$DEVNAME"
	[ -z "$mode" ] || chmod "$mode" "/dev/$DEVNAME"
	echo "$DEVNAME: group $group mode $mode" >>/tmp/kyra-hotplug.log
done
HOTPLUG
	chmod 755 /tmp/kyra-hotplug
	uevent /tmp/kyra-hotplug &
	KYRA_UEVENT_PID=$!
}

stop_hotplug() {
	[ -z "${KYRA_UEVENT_PID-}" ] || kill "$KYRA_UEVENT_PID" 2>/dev/null
	wait "$KYRA_UEVENT_PID" 2>/dev/null
	KYRA_UEVENT_PID=
	rm -rf "/lib/modules/$(uname -r)"
}
