# SPDX-License-Identifier: GPL-2.0-only
# Interrupt delivery at the device's edges (kyra_irq_faults), each case on
# the board set-up it needs: a board that vanishes beside a foreign device
# at 2 kHz on its line; delivery rights, the signal's origin, threads and
# process ids above 16 bits on one board; close on a line shared with a
# foreign device, with the board's timer at 5 kHz.
. /kyra/suites/lib.sh

failed=
run_cases() {
	for c in "$@"; do
		kyra_irq_faults "$c" || failed="$failed $c"
	done
}

load_board foreign_irq_hz=2000
load_driver
run_cases vanished-board
unload_all

load_board
load_driver
run_cases permission-rechecked signal-from-the-kernel main-thread-blocks \
	main-thread-exited pid-above-16-bits
unload_all

load_board foreign_irq_hz=100
load_driver
run_cases close-disables-first
unload_all

[ -z "$failed" ] || fail "kyra_irq_faults:$failed"
exit 0
