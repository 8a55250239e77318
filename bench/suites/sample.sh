# SPDX-License-Identifier: GPL-2.0-only
# Samples per second: the library's one-channel measurement (the board's
# default busy states force its polls) against one command list per
# sample, then the library's calls replayed one by one against one list of
# the same entries, on the virtual-board build and on the ordinary build
# (in/out instructions to ports nothing decodes: only the replay can run).
. /kyra/suites/lib.sh

busy=${BENCH_BUSY_READS:-2}
load_board busy_reads="$busy"
load_driver
bench sample busy_reads="$busy" replay_target=1.6 || fail "bench sample"
kyra-unload || fail "kyra-unload"
load_plain_driver
bench sample replay=1 || fail "bench sample, ordinary build"
unload_all
