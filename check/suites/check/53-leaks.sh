# SPDX-License-Identifier: GPL-2.0-only
# Registration of a child's pid, the child exits and is reaped, 10,000
# times with the timer running: the pid slab objects and the module's
# reference count come back to where they started.
. /kyra/suites/lib.sh

load_board
load_driver
out=$(leak_kyra 0 "${LEAK_ROUNDS:-10000}" 1000) || fail "leak_kyra: $out"
echo "$out"
echo "FIGURES $(uname -m) $out"
exit 0
