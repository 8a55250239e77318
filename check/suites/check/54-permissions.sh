# SPDX-License-Identifier: GPL-2.0-only
# Who may do what: the nodes' mode and group decide who may open at all;
# an unprivileged user may register only a process it may signal.
. /kyra/suites/lib.sh

load_board

#     mode group as-kyra
for case in "0600 root EACCES" "0660 root EACCES" "0660 kyra ok" "0666 root ok"; do
	set -- $case
	load_driver -m "$1" -g "$2"
	as_user fuzz_probe open 0 "$3" >/dev/null || fail "node mode $1 group $2: open as kyra is not $3"
	fuzz_probe open 0 ok >/dev/null || fail "node mode $1 group $2: open as root"
	kyra-unload >/dev/null || fail "kyra-unload"
done

# As kyra: registering a root process gives EPERM and leaves kyra's own
# registration in place; the root process receives nothing.
load_driver -m 0666
fuzz_probe victim >/tmp/victim.out &
victim=$!
sleep 0.1
as_user fuzz_probe perm 0 "$victim" || fail "registration of another user's process"
kill -TERM "$victim"
wait "$victim"
expect_eq "signals to the root process" "$(cat /tmp/victim.out)" "PROBE victim signals=0"
exit 0
