# SPDX-License-Identifier: GPL-2.0-only
# kyra-load and kyra-unload as an administrator uses them: nodes from the
# logged major, options, stale nodes, and the clear errors.
. /kyra/suites/lib.sh

mod=/kyra/modules/kyra_PCI_LNX.ko

# expect_error WHAT PATTERN COMMAND...: the command fails and says PATTERN.
expect_error() {
	what=$1 pattern=$2
	shift 2
	if out=$("$@" 2>&1); then
		fail "$what: succeeded, want an error"
	fi
	echo "$out" | grep -q "$pattern" || fail "$what: said '$out', want '$pattern'"
	note "$what: $out"
}

# node_is N MODE GROUP: /dev/kyraPCI_N is the driver's node N.
node_is() {
	node=/dev/kyraPCI_$1
	[ -c "$node" ] || fail "$node is not a character device"
	set -- "$1" "$2" "$3" "$(stat -c '%t %T %a %G' "$node")"
	major=$(awk '$2 == "kyraPCI_" { print $1 }' /proc/devices)
	expect_eq "$node" "$4" "$(printf '%x %x' "$major" "$1") $2 $3"
}

load_board

expect_error "unload when not loaded" "is not loaded" kyra-unload
expect_error "load without a module file" "neither built" kyra-load
expect_error "load of a missing file" "no such module file" kyra-load -M /kyra/none.ko
expect_error "load with an unknown group" "does not exist" kyra-load -M "$mod" -g nosuch
expect_error "load with a bad mode" "not an octal" kyra-load -M "$mod" -m rw
module_loaded kyra_PCI_LNX && fail "a refused load left the module loaded"

# Stale nodes: a plain file and a node with the wrong numbers.
echo stale >/dev/kyraPCI_3
mknod /dev/kyraPCI_5 c 1 3
kyra-load -M "$mod" || fail "kyra-load"
for n in 0 1 2 3 4 5 6 7; do
	node_is "$n" 660 root
done
expect_error "second load" "already loaded" kyra-load -M "$mod"

sleep 60 </dev/kyraPCI_0 &
holder=$!
sleep 0.2
expect_error "unload with an open node" "in use" kyra-unload
module_loaded kyra_PCI_LNX || fail "the module went away while a node was open"
node_is 0 660 root
kill "$holder"
wait "$holder" 2>/dev/null
kyra-unload || fail "kyra-unload after close"
module_loaded kyra_PCI_LNX && fail "kyra-unload left the module loaded"
for n in 0 1 2 3 4 5 6 7; do
	[ -e "/dev/kyraPCI_$n" ] && fail "kyra-unload left /dev/kyraPCI_$n"
done
grep -q kyraPCI_ /proc/devices && fail "the character device is still registered"

kyra-load -M "$mod" -m 0640 -g kyra || fail "kyra-load -m 0640 -g kyra"
node_is 7 640 kyra
as_user sh -c 'true </dev/kyraPCI_0' || fail "group kyra cannot open a 0640 kyra node"
kyra-unload || fail "kyra-unload"
kyra-load -M "$mod" || fail "kyra-load"
as_user sh -c 'true </dev/kyraPCI_0' 2>/dev/null &&
	fail "the user kyra opened a 0660 root-group node"
kyra-unload || fail "kyra-unload"
exit 0
