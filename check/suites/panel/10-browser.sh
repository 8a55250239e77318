# SPDX-License-Identifier: GPL-2.0-only
# The guest's half of kyra panel's browser test (check/browser/panel_test.py
# drives a headless Chromium on the host through QEMU's port forwarding,
# vm/run KYRA_VM_HOSTFWD).  Here: the loopback board, the network card, the
# node held by another process, and kyra panel (the dynamically linked
# build, vm/mkpanel) listening on the guest's address.  The host says what
# to do next by connecting to PANEL_PORT + 1 (one line per connection):
#   release   the holder lets the node go (the panel opens the board)
#   done      the host's checks are over: the panel's processor time is
#             printed as a FIGURES line and the panel ended with SIGINT
. /kyra/suites/lib.sh

port=${PANEL_PORT:?PANEL_PORT (KYRA_ENV) is the forwarded port}
control=$((port + 1))
kyra=/kyra/dyn/kyra
[ -x "$kyra" ] || fail "no dynamically linked kyra in the guest (vm/mkpanel)"

load_board
load_driver
insmod "$KYRA_MODULES/net/e1000.ko" || fail "insmod e1000.ko"
ifconfig lo 127.0.0.1 up
wait_for "the network card" sh -c "ifconfig eth0 >/dev/null 2>&1"
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up || fail "ifconfig eth0"

# Another process holds the node: the panel must say so and drive nothing.
sh -c 'exec 3<>/dev/kyraPCI_0 && exec sleep 600' &
holder=$!
sleep 0.5

"$kyra" panel --bind 10.0.2.15 --port "$port" >/tmp/panel.out 2>&1 &
panel=$!
i=0
until grep -q 'at http://' /tmp/panel.out 2>/dev/null; do
	i=$((i + 1))
	[ $i -lt 200 ] || fail "kyra panel printed no address within 10 s: $(cat /tmp/panel.out 2>&1)"
	sleep 0.05
done
sed 's/^/PANEL-OUT /' /tmp/panel.out
echo "PANEL-URL $(sed -n 's/.* at //p' /tmp/panel.out | head -n 1)"

# ticks PID: user and system time of a process, clock ticks (100 a second).
ticks() {
	awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# One line from the host; each connection that says nothing is ignored.
await() {
	while :; do
		line=$(timeout 240 nc -l -p "$control") || fail "no word from the host for 240 s"
		case $line in
		"$1"*) echo "PANEL-ACK $line"; return 0 ;;
		esac
	done
}

await release
kill "$holder"
wait "$holder" 2>/dev/null
t0=$(cut -d' ' -f1 /proc/uptime)
c0=$(ticks "$panel")

await done
t1=$(cut -d' ' -f1 /proc/uptime)
c1=$(ticks "$panel")
echo "FIGURES panel cpu_ticks=$((c1 - c0)) seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')" \
	"cpu_percent=$(awk -v a="$t0" -v b="$t1" -v c=$((c1 - c0)) 'BEGIN { printf "%.1f", c / (b - a) }')"

kill -INT "$panel"
i=0
while kill -0 "$panel" 2>/dev/null; do
	i=$((i + 1))
	[ $i -le 50 ] || fail "kyra panel did not end within 5 s of SIGINT"
	sleep 0.1
done
wait "$panel"
rc=$?
cat /tmp/panel.out | tail -n +3 | sed 's/^/PANEL-OUT /'
expect_eq "kyra panel's status after SIGINT" "$rc" 0
! kernel_faults || fail "kernel faults"
