# SPDX-License-Identifier: GPL-2.0-only
# Timed acquisition (kyra_scan_test): 1 kHz x 16 channels, 5 kHz x 8 and
# 10 kHz x 1 with nothing dropped, every missed tick counted and shown as
# a gap (whether the emulated processor keeps up is make bench's figure),
# and every sample right, the
# dropped count exact when the reader pauses (either overflow policy), the
# first scan after a digital edge and an analogue crossing, close during a
# scan (its buffer freed, its timer stopped), a blocked reader ended by a
# signal and removal under a reader.
# KYRA_SCAN_SECONDS sets the rate cases' length (10 s), KYRA_SCAN_CASES
# the cases run (all).
. /kyra/suites/lib.sh

load_board
load_driver
out=$(kyra_scan_test ${KYRA_SCAN_CASES:-} 2>&1)
rc=$?
echo "$out"
echo "$out" | sed -n 's/^    \([0-9]* Hz x [0-9]*: [0-9]* scans.*\)/FIGURES '"$(uname -m)"' scan \1/p'
[ $rc -eq 0 ] || fail "kyra_scan_test"
unload_all
if kernel_faults; then
	fail "kernel faults during the scans"
fi
exit 0
