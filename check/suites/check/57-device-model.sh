# SPDX-License-Identifier: GPL-2.0-only
# The driver in the kernel's device model: loaded by its PCI alias when a
# board appears, nodes made by the kernel with the shipped rule's group and
# mode, one sysfs directory per board, a board removed under an open node
# with interrupts flowing (also one that vanished first) and brought back by
# a rescan, one that returns latched on a shared line, a returning board of
# eight that waits for its held slot (and one removed again while it
# waits), a foreign PCI 9030 left alone, and
# load/unload cycles that give
# back every enable and port.
. /kyra/suites/lib.sh

# node_ok N: /dev/kyraPCI_N is the driver's node N with group kyra, 0660.
node_ok() {
	major=$(awk '$2 == "kyraPCI_" { print $1 }' /proc/devices)
	[ "$(stat -c '%F %t %T %a %G' "/dev/kyraPCI_$1" 2>/dev/null)" = \
		"$(printf 'character special file %x %x 660 kyra' "$major" "$1")" ]
}

# pci_of N: the PCI device directory of board N's node.
pci_of() {
	readlink -f "/sys/class/kyra/kyraPCI_$1/device"
}

attr() {
	cat "/sys/class/kyra/kyraPCI_$1/$2" || fail "no attribute kyraPCI_$1/$2"
}

driver_lines() {
	dmesg | grep -c -e 'port0base = ' -e 'port1base = ' -e 'irq = ' -e 'SN\[[0-4]\] = '
}

# --- autoload, nodes, log, sysfs ---------------------------------------------
start_hotplug
# The alias names this board alone.
expect_eq "module alias" "$(modinfo -F alias kyra_PCI_LNX)" \
	"pci:v000010B5d00009030sv0000E1C5sd00000208bc*sc*i*"
dmesg -c >/dev/null
load_board boards=2 serials=12345,54321
wait_for "driver loaded by its alias" module_loaded kyra_PCI_LNX
wait_for "node 0 with the rule's group and mode" node_ok 0
wait_for "node 1 with the rule's group and mode" node_ok 1
[ -e /dev/kyraPCI_2 ] && fail "a node for a third board that is not there"
expect_eq "the Part's log lines of two boards" "$(driver_lines)" 16
dmesg | grep -q 'Registeration is a success. The major ZETA device number is [0-9]*\.' ||
	fail "no registration line"
note "autoload: $(cat /tmp/kyra-hotplug.log | tr '\n' ' ')"

for n in 0 1; do
	dev=$(pci_of "$n")
	expect_eq "board $n bound" "$(basename "$(readlink -f "$dev/driver")")" kyraPCI_
	expect_eq "board $n enabled" "$(cat "$dev/enable")" 1
	p0=$(sed -n 2p "$dev/resource" | cut -d' ' -f1)
	p1=$(sed -n 3p "$dev/resource" | cut -d' ' -f1)
	expect_eq "board $n port0base" "$(attr "$n" port0base)" "$(printf '0x%04x' "$p0")"
	expect_eq "board $n port1base" "$(attr "$n" port1base)" "$(printf '0x%04x' "$p1")"
	expect_eq "board $n irq" "$(attr "$n" irq)" "$(cat "$dev/irq")"
	expect_eq "board $n open" "$(attr "$n" open)" 0
	expect_eq "board $n interrupts" "$(attr "$n" interrupts)" 0
	for p in "$p0" "$p1"; do
		grep -q "$(printf '%04x' "$p")-[0-9a-f]* : kyraPCI_" /proc/ioports ||
			fail "board $n: ports at $p not reserved"
	done
done
expect_eq "serial of board 1" "$(attr 1 serial)" 54321
as_user kyra_ioctl /dev/kyraPCI_1 IOCTL_READ_SERIAL_NUMBER >/tmp/sn ||
	fail "group kyra cannot use the node"
expect_eq "serial through the node as user kyra" "$(cat /tmp/sn)" 54321

# The node is open and the board interrupts: both show.
tmp=/tmp/hotplug
rm -rf "$tmp"
mkdir -p "$tmp"
kyra_hotplug 0 "$tmp" >"$tmp/out" 2>&1 &
holder=$!
wait_for "signals on board 0" test -e "$tmp/ready"
expect_eq "open while held" "$(attr 0 open)" 1
count=$(attr 0 interrupts)
expect_range "interrupts handled" "$count" 20 1000000

# --- removal under the open node, rescan ---------------------------------------
dev0=$(pci_of 0)
echo 1 >"$dev0/remove" || fail "PCI remove of board 0"
touch "$tmp/removed"
wait_for "commands on the open node checked" test -e "$tmp/checked"
[ -e /dev/kyraPCI_0 ] && fail "/dev/kyraPCI_0 stayed after its board went"
[ -e /sys/class/kyra/kyraPCI_0 ] && fail "sysfs directory of board 0 stayed"
expect_eq "port reservations with one board left" "$(grep -c kyraPCI_ /proc/ioports)" 2

# Back while the old file is open: slot 0 is still held, slot 2 is free.
echo 1 >/sys/bus/pci/rescan || fail "PCI rescan"
wait_for "board 0 back in slot 2" node_ok 2
expect_eq "serial in slot 2" "$(attr 2 serial)" 12345
expect_eq "serial through node 2" "$(kyra_ioctl /dev/kyraPCI_2 IOCTL_READ_SERIAL_NUMBER)" 12345
touch "$tmp/close"
wait "$holder" || { cat "$tmp/out"; fail "kyra_hotplug"; }
note "$(cat "$tmp/out")"

# Closed, slot 0 is free again: the next return takes it.
echo 1 >"$(pci_of 2)/remove" || fail "PCI remove from slot 2"
[ -e /dev/kyraPCI_2 ] && fail "/dev/kyraPCI_2 stayed"
echo 1 >/sys/bus/pci/rescan || fail "PCI rescan"
wait_for "board 0 back in slot 0" node_ok 0
expect_eq "serial in slot 0" "$(kyra_ioctl /dev/kyraPCI_0 IOCTL_READ_SERIAL_NUMBER)" 12345
# The card kept its state: its timer, started before the removal, still runs.
kyra_ioctl /dev/kyraPCI_0 IOCTL_WRITE_REGISTER 1 0 >/dev/null || fail "timer stop"
# (Its figures hold within a few percent: a host that holds the guest back
# merges signals, so a second run is allowed, as for the timer program.)
out=$(kyra_irq_test signals-at-1khz 2>&1) || out=$(kyra_irq_test signals-at-1khz 2>&1) ||
	fail "interrupts after the rescan: $out"

# The board vanishes under the open node (its ports and configuration space
# read all ones, its line drops), then the PCI core removes it: the same
# outcome.  A rescan does not find it while it is gone; back, it is found.
rm -rf "$tmp"
mkdir -p "$tmp"
kyra_hotplug 0 "$tmp" >"$tmp/out" 2>&1 &
holder=$!
wait_for "signals on board 0 again" test -e "$tmp/ready"
dev0=$(pci_of 0)
echo 1 >"$KYRA_DEBUGFS/0/gone" || fail "board 0 vanishes"
echo 1 >"$dev0/remove" || fail "PCI remove of the vanished board"
touch "$tmp/removed"
wait_for "commands after the surprise removal checked" test -e "$tmp/checked"
echo 1 >/sys/bus/pci/rescan || fail "PCI rescan"
[ -e /sys/class/kyra/kyraPCI_2 ] && fail "the rescan found the vanished board"
touch "$tmp/close"
wait "$holder" || { cat "$tmp/out"; fail "kyra_hotplug, surprise removal"; }
note "surprise removal: $(cat "$tmp/out")"
echo 0 >"$KYRA_DEBUGFS/0/gone" || fail "board 0 returns"
echo 1 >/sys/bus/pci/rescan || fail "PCI rescan"
wait_for "the returned board in slot 0" node_ok 0
expect_eq "serial of the returned board" "$(attr 0 serial)" 12345
stop_hotplug
unload_all

# hold_slot_of_removed_board0: with eight boards loaded, kyra_hotplug
# ($holder) holds board 0's node while board 0 is removed and rescanned;
# returns once the rescanned board ($dev0) is bound, waiting for its slot.
hold_slot_of_removed_board0() {
	rm -rf "$tmp"
	mkdir -p "$tmp"
	kyra_hotplug 0 "$tmp" >"$tmp/out" 2>&1 &
	holder=$!
	wait_for "signals on board 0 of 8" test -e "$tmp/ready"
	dev0=$(pci_of 0)
	echo 1 >"$dev0/remove" || fail "PCI remove of board 0 of 8"
	touch "$tmp/removed"
	wait_for "commands on the open node of 8 checked" test -e "$tmp/checked"
	echo 1 >/sys/bus/pci/rescan || fail "PCI rescan"
	wait_for "board 0 bound while its slot is held" test -e "$dev0/driver"
}

# unhandled N: the kernel's count of deliveries on line N no handler took.
unhandled() {
	awk '$1 == "unhandled" { print $2 }' "/proc/irq/$1/spurious"
}

# --- a board that vanished while interrupting returns on a shared line ----------
# Its disabling write at removal is lost, so it comes back with its interrupt
# enabled and a request latched.  Board 1, open, has its handler on the
# line, which takes none of board 0's deliveries: until probe turns board
# 0's interrupt off and clears its latch, the kernel counts every delivery
# unhandled, and at 99 900 in 100 000 disables the line ("nobody cared").
dmesg -c >/dev/null
load_board boards=2 share_irq=1
load_driver
line=$(attr 1 irq)
expect_eq "one line for both boards" "$(attr 0 irq)" "$line"
rm -rf "$tmp"
mkdir -p "$tmp"
kyra_hotplug 0 "$tmp" >"$tmp/out" 2>&1 &
holder=$!
exec 3</dev/kyraPCI_1 || fail "open of board 1"
wait_for "signals on board 0" test -e "$tmp/ready"
dev0=$(pci_of 0)
echo 1 >"$KYRA_DEBUGFS/0/gone" || fail "board 0 vanishes"
echo 1 >"$dev0/remove" || fail "PCI remove of the vanished board"
touch "$tmp/removed"
wait_for "commands after the surprise removal checked" test -e "$tmp/checked"
echo 0 >"$KYRA_DEBUGFS/0/gone" || fail "board 0 returns"
echo 1 >/sys/bus/pci/rescan || fail "PCI rescan"
wait_for "the returned board in slot 2" test -c /dev/kyraPCI_2
before=$(unhandled "$line")
sleep 2
after=$(unhandled "$line")
note "shared line $line after the return: $((after - before)) unhandled deliveries in 2 s"
# (Its timer still runs: its pulses latch again, but drive no line.)
expect_eq "the returned board's interrupt off at the bridge" \
	"$(( $(board_stat 0 intcsr) & 0x41 ))" 0
expect_range "unhandled deliveries in 2 s after the return" $((after - before)) 0 20
dmesg | grep -E 'nobody cared|Disabling IRQ' && fail "the kernel disabled the shared line"
exec 3<&-
touch "$tmp/close"
wait "$holder" || { cat "$tmp/out"; fail "kyra_hotplug, shared line"; }
unload_all

# --- eight boards, one removed under its open file, comes back -------------------
# Back on the bus while its old file is open, board 0 finds every slot
# taken, slot 0 held by that file: it waits, with a line that says so, and
# takes slot 0 when the file closes, with no rescan (the PCI core would
# not probe it again).
dmesg -c >/dev/null
load_board boards=8
load_driver
hold_slot_of_removed_board0
dmesg | grep -q 'board table held by an open file of a removed board, waiting' ||
	fail "no line for the held table"
dmesg | grep -q 'more than 8 boards' && fail "held table logged as a ninth board"
[ -e /dev/kyraPCI_0 ] && fail "a node for the slot still held"
touch "$tmp/close"
wait "$holder" || { cat "$tmp/out"; fail "kyra_hotplug, eight boards"; }
wait_for "board 0 back in slot 0 once the file closed" test -c /dev/kyraPCI_0
expect_eq "serial in slot 0" "$(kyra_ioctl /dev/kyraPCI_0 IOCTL_READ_SERIAL_NUMBER)" 12345
unload_all

# --- the waiting board removed again before its slot frees -----------------------
# It gives back its ports and its enable at once, and leaves the wait: the
# close that frees slot 0 then publishes nothing (a stale entry would hand
# the slot a device that is gone), and a rescan brings the board back.
load_board boards=8
load_driver
ports=$(grep -c kyraPCI_ /proc/ioports)
hold_slot_of_removed_board0
expect_eq "ports reserved by the 8 boards, one waiting" "$(grep -c kyraPCI_ /proc/ioports)" "$ports"
echo 1 >"$dev0/remove" || fail "PCI remove of the waiting board"
expect_eq "ports reserved once the waiting board went" "$(grep -c kyraPCI_ /proc/ioports)" \
	$((ports * 7 / 8))
touch "$tmp/close"
wait "$holder" || { cat "$tmp/out"; fail "kyra_hotplug, the waiting board removed"; }
[ -e /dev/kyraPCI_0 ] && fail "a node for slot 0 after the waiting board went"
echo 1 >/sys/bus/pci/rescan || fail "PCI rescan after the waiting board went"
wait_for "board 0 back in slot 0 after a rescan" test -c /dev/kyraPCI_0
expect_eq "serial in slot 0 after the rescan" "$(kyra_ioctl /dev/kyraPCI_0 IOCTL_READ_SERIAL_NUMBER)" 12345
unload_all

# --- a foreign 9030 is never enabled or bound -----------------------------------
load_board boards=1 foreign=1
load_driver
for dev in /sys/bus/pci/devices/*; do
	[ "$(cat "$dev/subsystem_device")" = 0x9050 ] || continue
	expect_eq "foreign 9030 enabled" "$(cat "$dev/enable")" 0
	[ -e "$dev/driver" ] && fail "foreign 9030 bound to $(readlink "$dev/driver")"
done
unload_all

# --- 100 load/unload cycles: every enable and reservation given back ------------
load_board boards=3
state() {
	for dev in /sys/bus/pci/devices/*; do
		[ "$(cat "$dev/subsystem_vendor")" = 0xe1c5 ] && printf '%s ' "$(cat "$dev/enable")"
	done
	grep -c kyraPCI_ /proc/ioports
}
before=$(state)
expect_eq "before the cycles" "$before" "0 0 0 0"
i=0
while [ $i -lt 100 ]; do
	insmod "$KYRA_MODULES/kyra_PCI_LNX.ko" || fail "insmod, cycle $i"
	[ "$(state)" = "1 1 1 6" ] || fail "cycle $i loaded: $(state)"
	rmmod kyra_PCI_LNX || fail "rmmod, cycle $i"
	i=$((i + 1))
done
expect_eq "after 100 cycles" "$(state)" "$before"
unload_all
exit 0
