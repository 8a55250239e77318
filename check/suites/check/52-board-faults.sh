# SPDX-License-Identifier: GPL-2.0-only
# Faults from the board side: more boards than the table holds, a VPD that
# never completes, a foreign PCI 9030, and a foreign device interrupting on
# the board's line.
. /kyra/suites/lib.sh

# The kernel log since `dmesg -c` minus the driver's per-board lines and
# major line, the virtual board's lines and the PCI core's ("pci <dev>: ",
# "enabling device").
other_log_lines() {
	dmesg | grep -v -e 'port0base = ' -e 'port1base = ' -e 'irq = ' -e 'SN\[[0-4]\] = ' \
		-e 'major ZETA device number' -e 'kyra_vboard' -e 'taints kernel' -e '\] pci [0-9a-f]*:' \
		-e ': enabling device ('
}

# Nine boards: eight nodes work, the ninth board is skipped with one log
# line, and minor 8 has no board.
load_board boards=9
dmesg -c >/dev/null
load_driver
expect_eq "boards logged of nine" "$(dmesg | grep -c 'port0base = ')" 8
extra=$(other_log_lines)
expect_eq "log lines besides the eight boards" "$(echo "$extra" | grep -c .)" 1
note "ninth board: $extra"
n=0
while [ $n -lt 8 ]; do
	fuzz_probe open $n ok | grep -q " serial=$((12345 + n)) .* usable=yes" ||
		fail "board $n of nine"
	n=$((n + 1))
done
major=$(awk '$2 == "kyraPCI_" { print $1 }' /proc/devices)
mknod /dev/kyraPCI_8 c "$major" 8
fuzz_probe open 8 ENODEV || fail "minor 8"
rm -f /dev/kyraPCI_8
unload_all

# A VPD that never completes: the load takes bounded time, the board is
# taken with serial 0 and one log line, and works; the next board is whole.
load_board boards=2
t_ok=$(fuzz_probe time kyra-load -M "$KYRA_MODULES/kyra_PCI_LNX.ko" | sed -n 's/^PROBE time ms=\([0-9]*\) status=0$/\1/p')
[ -n "$t_ok" ] || fail "kyra-load with a working VPD"
unload_all
load_board boards=2 vpd_fault=0
dmesg -c >/dev/null
t_fault=$(fuzz_probe time kyra-load -M "$KYRA_MODULES/kyra_PCI_LNX.ko" | sed -n 's/^PROBE time ms=\([0-9]*\) status=0$/\1/p')
[ -n "$t_fault" ] || fail "kyra-load with a VPD that never completes"
echo "FIGURES $(uname -m) load with a never-completing VPD: ${t_fault} ms (working VPD: ${t_ok} ms)"
expect_range "load time with the VPD fault (ms)" "$t_fault" 0 10000
fuzz_probe open 0 ok | grep -q " serial=0 .* usable=yes" || fail "board 0 with the VPD fault"
fuzz_probe open 1 ok | grep -q " serial=12346 .* usable=yes" || fail "board 1 after the VPD fault"
expect_eq "SN lines (board 1 only)" "$(dmesg | grep -c 'SN\[[0-4]\] = ')" 5
extra=$(other_log_lines)
expect_eq "log lines for the unreadable serial" "$(echo "$extra" | grep -c .)" 1
note "VPD fault: $extra"
unload_all

# A foreign PCI 9030 (subsystem 0x10b5/0x9050), enumerated first: never
# enabled, not taken, nothing logged for it.
load_board boards=1 foreign=1
foreign_dev=
for dev in /sys/bus/pci/devices/*; do
	[ "$(cat "$dev/vendor")" = 0x10b5 ] && [ "$(cat "$dev/device")" = 0x9030 ] &&
		[ "$(cat "$dev/subsystem_device")" = 0x9050 ] && foreign_dev=$dev
done
[ -n "$foreign_dev" ] || fail "no foreign 9030 on the bus"
expect_eq "foreign 9030 enabled before the load" "$(cat "$foreign_dev/enable")" 0
dmesg -c >/dev/null
load_driver
expect_eq "foreign 9030 enabled after the load" "$(cat "$foreign_dev/enable")" 0
expect_eq "boards logged" "$(dmesg | grep -c 'port0base = ')" 1
expect_eq "other log lines" "$(other_log_lines | grep -c .)" 0
fuzz_probe open 0 ok | grep -q " serial=12345 " || fail "the board behind the foreign 9030"
fuzz_probe open 1 ENODEV || fail "slot 1 with a foreign 9030"
unload_all

# A foreign device interrupting on the board's line at 2 kHz: never
# claimed while the node is open and nobody registered, nor while the
# interrupt is disabled with the board's input latched; registered, INTCSR
# is written once per board interrupt and never for the foreign ones.
load_board boards=1 foreign_irq_hz=2000
load_driver
fuzz_probe foreign 0 0 500 || fail "foreign interrupts on the board's line"
unload_all
exit 0
