# SPDX-License-Identifier: GPL-2.0-only
# Interrupt delivery: the timer at each rate for BENCH_SECONDS (10) with the
# latency measured, then 1 kHz for BENCH_LONG_SECONDS (60; 0 leaves it out)
# counting only, so that the bench's own debugfs reads do not delay any
# signal.
. /kyra/suites/lib.sh

load_board
load_driver
bench irq rates="${BENCH_RATES:-1000,2000,5000,10000}" seconds="${BENCH_SECONDS:-10}" ||
	fail "bench irq"
long=${BENCH_LONG_SECONDS:-60}
if [ "$long" -gt 0 ]; then
	bench irq rates=1000 seconds="$long" latency=0 || fail "bench irq, long run"
fi
unload_all
