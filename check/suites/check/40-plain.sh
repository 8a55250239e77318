# SPDX-License-Identifier: GPL-2.0-only
# The ordinary build (x86 port I/O, no seam) against the virtual bus:
# discovery through configuration space gives the eight log lines per
# board, in order, with the board's resources and serial digits; the node
# opens and closes.  No command reaches the ports: they are not the board's.
. /kyra/suites/lib.sh

load_board boards=2 serials=12345,65535
dmesg -c >/dev/null
load_plain_driver

# The PCI view of the boards, in bus order: "port0base port1base irq".
resources() {
	for dev in /sys/bus/pci/devices/*; do
		[ "$(cat "$dev/vendor")" = 0x10b5 ] || continue
		[ "$(cat "$dev/device")" = 0x9030 ] || continue
		[ "$(cat "$dev/subsystem_vendor")" = 0xe1c5 ] || continue
		p0=$(sed -n 2p "$dev/resource" | cut -d' ' -f1)
		p1=$(sed -n 3p "$dev/resource" | cut -d' ' -f1)
		printf '%04x %04x %02x\n' "$p0" "$p1" $(($(cat "$dev/irq") % 256))
	done
}

# What the driver logged, one line per field, without timestamps.
dmesg | sed -n 's/^\[ *[0-9.]*\] //p' | grep -E '^(port0base|port1base|irq|SN\[[0-4]\]) = ' >/tmp/log
lines=$(wc -l </tmp/log)
expect_eq "log lines for two boards" "$lines" 16

board=0
for serial in 12345 65535; do
	set -- $(resources | sed -n "$((board + 1))p")
	[ $# -eq 3 ] || fail "board $board is not on the PCI bus"
	want="port0base =  0x$1
port1base =  0x$2
irq =  0x00$3"
	digits=$(printf '%s' "$serial" | od -An -tx1)
	k=0
	for d in $digits; do
		want="$want
SN[$k] =  0x00$d"
		k=$((k + 1))
	done
	got=$(sed -n "$((board * 8 + 1)),$((board * 8 + 8))p" /tmp/log)
	[ "$got" = "$want" ] || fail "board $board logged
$got
want
$want"
	note "board $board: $(echo "$got" | tr '\n' ' ')"
	board=$((board + 1))
done
dmesg | grep -q 'Registeration is a success. The major ZETA device number is [0-9]*\.' ||
	fail "no registration line in the kernel log"

set -- $(resources | sed -n 1p)
expect_eq "resources of board 0" "$(kyra_ioctl /dev/kyraPCI_0 IOCTL_READ_RESOURCES 0 0 0)" \
	"$((0x$1)) $((0x$2)) $((0x$3))"
true </dev/kyraPCI_1 || fail "open and close of board 1"
kyra-unload || fail "kyra-unload of the ordinary build"
exit 0
