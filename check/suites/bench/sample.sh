# SPDX-License-Identifier: GPL-2.0-only
# The library's one-channel measurement with the board's default busy
# states, which force the polls.
. /kyra/suites/lib.sh

busy=${BENCH_BUSY_READS:-2}
load_board busy_reads="$busy"
load_driver
bench sample busy_reads="$busy" || fail "bench sample"
unload_all
