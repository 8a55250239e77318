# Cost of five commands against the two floors, and the words each copies.
# The converter is ready at once (busy_reads=0), so back-to-back
# IOCTL_ADC1_SET_RANGE_ONE calls are legal commands, not refused ones.
. /kyra/suites/lib.sh

load_board busy_reads=0
load_driver
bench commands rounds="${BENCH_ROUNDS:-21}" calls="${BENCH_CALLS:-3000}" ||
	fail "bench commands"
bench copies || fail "bench copies"
unload_all
