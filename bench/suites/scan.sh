# SPDX-License-Identifier: GPL-2.0-only
# Timed acquisition (the driver's scans), every sample checked against the
# virtual board's signal source on its input:
# - rates: per scan of 1, 8 and 16 channels (BENCH_SCAN_CHANNELS) the
#   highest rate with 0 dropped and 0 missed scans over BENCH_SCAN_SECONDS
#   (60), each rate probed for BENCH_SCAN_PROBE (5) s first;
# - jitter: the instant of sampling (each tick's first conversion start,
#   from the virtual board's log) and the records' time, against the best
#   user-space loop doing the
#   same sampling, at BENCH_SCAN_RATE (1000) Hz, BENCH_SCAN_ROUNDS (3)
#   interleaved rounds of BENCH_SCAN_RUN_SECONDS (10) s;
# - cost: CPU time per scan of both, and port accesses per sample against
#   the protocol's minimum, in the same rounds with spinners.
. /kyra/suites/lib.sh

rate=${BENCH_SCAN_RATE:-1000}
run=${BENCH_SCAN_RUN_SECONDS:-10}
rounds=${BENCH_SCAN_ROUNDS:-3}
load_board
load_driver
status=
bench_scan rates channels="${BENCH_SCAN_CHANNELS:-1,8,16}" seconds="${BENCH_SCAN_SECONDS:-60}" \
	probe="${BENCH_SCAN_PROBE:-5}" ${BENCH_SCAN_RATES:+rates=$BENCH_SCAN_RATES}
status="$status $?"
bench_scan jitter rate="$rate" channels=1,8 seconds="$run" rounds="$rounds" \
	${BENCH_SCAN_LOADS:+loads=$BENCH_SCAN_LOADS}
status="$status $?"
bench_scan cost rate="$rate" channels=1,8,16 seconds="$run" rounds="$rounds"
status="$status $?"
unload_all
case "$status" in
*[124]*) fail "bench_scan (rates, jitter, cost): status$status" ;;
*3*) fail "the driver has no scan engine (IOCTL_SCAN_SETUP does nothing): only the user-space loop's figures" ;;
esac
