# SPDX-License-Identifier: GPL-2.0-only
# The cost of opening and closing a node (the driver attaches the board's
# interrupt handler at open and releases it at close) against /dev/null.
. /kyra/suites/lib.sh

load_board
load_driver
bench open rounds="${BENCH_ROUNDS:-21}" opens="${BENCH_OPENS:-100}" || fail "bench open"
unload_all
