# SPDX-License-Identifier: GPL-2.0-only
# Interrupt delivery: the timer at 1, 5 and 10 kHz (BENCH_RATES), BENCH_RUNS
# (3) runs of BENCH_SECONDS (5) each, rates interleaved; per run the events,
# the interrupts raised and what SIGUSR1, the counting read() and the list
# path received; the latency of every signal.
. /kyra/suites/lib.sh

load_board
load_driver
bench irq rates="${BENCH_RATES:-1000,5000,10000}" seconds="${BENCH_SECONDS:-5}" \
	runs="${BENCH_RUNS:-3}" || fail "bench irq"
unload_all
