# SPDX-License-Identifier: GPL-2.0-only
# The driver's paths that vm/debug-faults' broken builds break: probe,
# open, a command, a read of the interrupt count, close, remove.  With the
# shipped driver it passes with a clean kernel log; with a broken one the
# debug kernel reports the fault (and panics on it).
. /kyra/suites/lib.sh

load_board
load_driver
kyra_ioctl /dev/kyraPCI_0 IOCTL_READ_REGISTER 33 >/dev/null || fail "IOCTL_READ_REGISTER"
kyra_count_test || fail "kyra_count_test"
unload_all
if kernel_faults; then
	fail "the kernel log shows faults"
fi
exit 0
