# SPDX-License-Identifier: GPL-2.0-only
# Loading and unloading in a real kernel: unload refused while a node is
# open, repeated load/unload cycles, discovery with several boards and a
# foreign PCI 9030, and the table bound.
. /kyra/suites/lib.sh

serial() {
	kyra_ioctl "/dev/kyraPCI_$1" IOCTL_READ_SERIAL_NUMBER || fail "serial of board $1"
}

# rmmod while a node is open, and after it was closed.
load_board
load_driver
sleep 60 </dev/kyraPCI_0 &
holder=$!
sleep 0.2
rmmod kyra_PCI_LNX 2>/dev/null && fail "rmmod succeeded while /dev/kyraPCI_0 was open"
expect_eq "open while held" "$(kyra_ioctl /dev/kyraPCI_0 IOCTL_READ_SERIAL_NUMBER 2>&1)" \
	"kyra_ioctl: open /dev/kyraPCI_0: Operation not permitted"
kill "$holder"
wait "$holder" 2>/dev/null
rmmod kyra_PCI_LNX || fail "rmmod refused after the node was closed"
unload_all

# Repeated cycles, each with a use of every board.
i=0
while [ $i -lt 10 ]; do
	boards=$((i % 3 + 1))
	load_board boards=$boards
	load_driver
	n=0
	while [ $n -lt $boards ]; do
		expect_eq "cycle $i board $n serial" "$(serial $n)" $((12345 + n))
		n=$((n + 1))
	done
	unload_all
	i=$((i + 1))
done

# A foreign PCI 9030 enumerated first is not taken.
load_board boards=1 foreign=1 serials=54321
load_driver
expect_eq "board 0 behind a foreign 9030" "$(serial 0)" 54321
true </dev/kyraPCI_1 2>/dev/null && fail "slot 1 opened: the foreign 9030 was taken"
unload_all

# Ten boards: the first eight fill the table in order, the rest are left.
load_board boards=10
load_driver
n=0
while [ $n -lt 8 ]; do
	expect_eq "board $n of 10" "$(serial $n)" $((12345 + n))
	n=$((n + 1))
done
unload_all
exit 0
