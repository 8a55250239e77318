# SPDX-License-Identifier: GPL-2.0-only
# Races in a real kernel: processes racing to open one node, a registered
# process killed and a node closed during a 10 kHz interrupt storm, the
# registration swapped while interrupts flow (also two boards on one shared
# line at once), and rmmod attempts while nodes are opened and closed.
. /kyra/suites/lib.sh

load_board boards=4
load_driver

race_kyra open 0 4 1000 || fail "open race"
race_kyra kill 0 0 100 || fail "registered process killed during the storm"
race_kyra kill-owner 1 1 100 || fail "owner killed during the storm"
race_kyra close 2 2 20 || fail "close during the storm"
race_kyra swap 3 3 20 || fail "registration swapped during the storm"

# The same on one shared line: board 0 closed under its storm while board
# 1's registration is swapped under its own; neither disturbs the other.
unload_all
load_board boards=2 share_irq=1
load_driver
race_kyra swap 1 1 40 >/tmp/swap.out 2>&1 &
swapper=$!
race_kyra close 0 0 20 || fail "close during the storm on a shared line"
wait "$swapper" || fail "swap during the storm on a shared line: $(cat /tmp/swap.out)"
note "shared line: $(cat /tmp/swap.out)"
unload_all
load_board boards=4
load_driver

# rmmod while one node stays open and the others are opened and closed:
# refused every time.  Then with nothing held: it goes through at some
# point, and the churn only sees its nodes vanish.
race_kyra hold 0 >/tmp/hold.out &
holder=$!
race_kyra churn 1,2,3 4 >/tmp/churn1.out &
churner=$!
i=0
while ! grep -q held /tmp/hold.out; do
	i=$((i + 1))
	[ $i -lt 100 ] || fail "the holder did not open /dev/kyraPCI_0"
	sleep 0.05
done
refused=0
while [ $refused -lt 50 ]; do
	rmmod kyra_PCI_LNX 2>/dev/null && fail "rmmod succeeded while /dev/kyraPCI_0 was open"
	refused=$((refused + 1))
done
module_loaded kyra_PCI_LNX || fail "the module went away while a node was open"
kill "$holder"
wait "$holder" 2>/dev/null
wait "$churner" || fail "churn while rmmod was refused"
note "rmmod refused $refused times during churn: $(cat /tmp/churn1.out)"

race_kyra churn 0,1,2,3 3 >/tmp/churn2.out &
churner=$!
tries=0
while module_loaded kyra_PCI_LNX; do
	tries=$((tries + 1))
	[ $tries -lt 2000 ] || fail "rmmod never got through the churn"
	rmmod kyra_PCI_LNX 2>/dev/null || :
done
wait "$churner" || fail "churn across the unload"
note "rmmod went through after $tries attempts: $(cat /tmp/churn2.out)"
kyra-unload 2>/dev/null || :

# The driver loads again and works.
load_driver
fuzz_probe open 0 ok || fail "board 0 after the unload under churn"
exit 0
