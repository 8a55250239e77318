# SPDX-License-Identifier: GPL-2.0-only
# Cost of five commands against the two floors, and the words each copies.
# The converter is ready at once (busy_reads=0), so back-to-back
# IOCTL_ADC1_SET_RANGE_ONE calls are accepted commands, not refused ones.
# The ordinary build runs the same commands with real in/out instructions
# (to ports nothing decodes in the guest), which separates the driver's own
# cost from the virtual board's.
. /kyra/suites/lib.sh

rounds=${BENCH_ROUNDS:-21}
calls=${BENCH_CALLS:-3000}
load_board busy_reads=0
load_driver
bench commands rounds="$rounds" calls="$calls" \
	label="virtual-board build: every port access goes through kyra_vboard" ||
	fail "bench commands"
bench copies || fail "bench copies"
kyra-unload || fail "kyra-unload"
load_plain_driver
bench commands rounds="$rounds" calls="$calls" frame_target=1 \
	label="ordinary build: in/out instructions, to ports nothing decodes in this guest" ||
	fail "bench commands, ordinary build"
unload_all
