# SPDX-License-Identifier: GPL-2.0-only
# The in-guest tests of the driver with one virtual board: exclusive open,
# minors without a board, the argument block in real memory, interrupt
# delivery, the interrupt count and the command list, and registration as an
# unprivileged user.
. /kyra/suites/lib.sh

load_board
load_driver
kyra_open_test || fail "kyra_open_test"
kyra_block_test || fail "kyra_block_test"
kyra_irq_test || fail "kyra_irq_test"
kyra_count_test || fail "kyra_count_test"
unload_all

load_board
load_driver -g kyra
as_user kyra_perm_test || fail "kyra_perm_test as the user kyra"
exit 0
