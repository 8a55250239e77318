# SPDX-License-Identifier: GPL-2.0-only
# The kyra tool on the default loopback board: help and version, every
# subcommand's figures, and its errors (a message on standard error, a
# non-zero status).
. /kyra/suites/lib.sh

# run WANT_STATUS CMD...: runs CMD, output in $out, errors in $err.
run() {
	want=$1
	shift
	out=$("$@" 2>/tmp/tool.err) && got=0 || got=$?
	err=$(cat /tmp/tool.err)
	[ "$got" = "$want" ] || fail "$*: status $got, want $want (stderr: $err; stdout: $out)"
}
# has TEXT WHERE: $WHERE (out or err) has a line containing TEXT.
has() {
	eval "text=\$$2"
	echo "$text" | grep -qF -- "$1" || fail "no '$1' in the $2 of the last command:
$text"
}

# Help on standard output with status 0, every subcommand listed.
run 0 kyra --help
for sub in info adc dac dio irq scan; do
	echo "$out" | grep -q "^  $sub " || fail "kyra --help lists no $sub"
done
[ -z "$err" ] || fail "kyra --help wrote to standard error: $err"
run 0 kyra --version
echo "$out" | grep -qx 'kyra [0-9][0-9.]*' || fail "kyra --version: $out"
run 0 kyra dio --help
has "set-group" out
run 2 kyra
has "A subcommand is required" err
# An unknown subcommand is a usage error naming it, --help beside it too.
for args in "bogus|kyra: unknown subcommand 'bogus'" "bogus --help|kyra: unknown subcommand 'bogus'" \
	"--help bogus|kyra: unknown subcommand 'bogus'" "dio bogus|kyra dio: unknown subcommand 'bogus'"; do
	run 2 kyra ${args%%|*}
	has "${args#*|}" err
	[ -z "$out" ] || fail "kyra ${args%%|*} wrote to standard output: $out"
done
run 2 kyra adc -c 9
has "--channel" err
run 2 kyra dac 0=abc
has "'0=abc': 'abc' is not a number" err
run 2 kyra scan -c 3.0
has "'3.0': want ADC.CHANNEL" err
run 2 kyra scan --trigger ai-rising:0
has "want ai-rising:CHANNEL-INDEX:VOLTS" err

# No driver yet: the node is missing.
run 1 kyra adc
has "kyra: /dev/kyraPCI_0: open: no such node" err

load_board
load_driver

# info: slot 0 free with its identity, slots 1-7 without a board; the
# unprivileged user sees no access (nodes 0660 root) but the serial, ports
# and line from sysfs; a held node is in use.
run 0 kyra info
echo "$out" | grep -q '^0 .*/dev/kyraPCI_0 .*free .*012345 .*0x1a01 .*0xffff .*0x00ff$' ||
	fail "kyra info, slot 0: $out"
[ "$(echo "$out" | grep -c 'no board$')" = 7 ] || fail "kyra info, slots 1-7: $out"
out=$(as_user kyra info -b 0) || fail "kyra info as kyra: status $?"
echo "$out" | grep -Eq '^0 .*no access +012345 +0x[0-9a-f]{4} +0x[0-9a-f]{4} +[0-9]+$' ||
	fail "kyra info as kyra: $out"
kyra irq -t 2 >/dev/null &
holder=$!
sleep 1
run 0 kyra info -b 0
echo "$out" | grep -Eq '^0 .*in use +012345 +0x[0-9a-f]{4} +0x[0-9a-f]{4} +[0-9]+$' ||
	fail "kyra info while held: $out"
run 1 kyra adc
has "/dev/kyraPCI_0: open: in use by another process" err
wait $holder || fail "kyra irq (holding the node): status $?"

# dac then adc: each wired ADC channel reads its DAC channel within one ADC
# plus one DAC step (2.44 mV + 1.22 mV in range 0).
run 0 kyra dac -r 0 0=5.0 3=-2.5
has "DAC channel 0: 4.999" out
has "DAC channel 3: -2.50" out
run 0 kyra dac -k 5=1.25
# The code written: the C library's (truncated) unless --nearest.
run 0 kyra dac -k 6=-7.5
has "DAC channel 6: -7.501068 V (code 2047)" out
run 0 kyra dac -k --nearest 6=-7.5
has "DAC channel 6: -7.499847 V (code 2048)" out
run 0 kyra adc -a 1,2 -c 0,3,5 -n 3 --csv
expect_eq "CSV header" "$(echo "$out" | head -n 1)" "time_s,ADC1.0,ADC1.3,ADC1.5,ADC2.0,ADC2.3,ADC2.5"
expect_eq "CSV rows" "$(echo "$out" | wc -l)" 4
echo "$out" | awk -F, 'NR > 1 {
	split("5.0 -2.5 1.25 5.0 -2.5 1.25", want, " ")
	for (i = 2; i <= 7; i++) { d = $i - want[i - 1]; if (d < 0) d = -d; if (d > 0.00367) bad = 1 }
	if (NF != 7) bad = 1
} END { exit bad }' || fail "kyra adc: off by more than 3.67 mV (channel 0 kept through dac -k):
$out"
run 0 kyra adc -c 0 --codes
echo "$out" | awk 'NR == 2 { exit !($2 >= 6142 && $2 <= 6145) }' || fail "kyra adc --codes: $out"
run 0 kyra adc -n 5 --rate 50
expect_eq "rows at 50 per second" "$(echo "$out" | wc -l)" 6
echo "$out" | awk 'NR == 6 { exit !($1 >= 0.079 && $1 < 0.5) }' || fail "kyra adc --rate 50, 5 rows: $out"
run 1 kyra dac -r 1 0=7
has "write DAC channel 0: 7 V is outside the DAC range -5 V to 5 V" err
run 1 kyra adc -b 3
has "/dev/kyraPCI_3: open: no board behind this node" err

# dio: a walk over outputs 33-64, each seen on input n-32 only.
run 0 kyra dio map
expect_eq "kyra dio map" "$out" "lines 1-32: input
lines 33-64: output"
n=33
while [ $n -le 64 ]; do
	run 0 kyra dio set $n=1
	k=$((n - 32))
	run 0 kyra dio get $k $((k % 32 + 1))
	expect_eq "inputs $k and $((k % 32 + 1)) with output $n set" "$out" "1 0"
	run 0 kyra dio set $n=0
	n=$((n + 1))
done
run 0 kyra dio set-group 5 0xff
run 0 kyra dio set-group 5 0 -m 0x0f
run 0 kyra dio get-group 1
expect_eq "group 1 after the group writes" "$out" "0x00f0"
run 1 kyra dio set 3=1
has "write line 3: not an output line" err
run 2 kyra dio set 40=2
has "a level is 0 or 1" err

# irq: 1 kHz for 1 s in both modes, counted both ways; the board's count
# within 1 %, the counted ones at most 1 % below it through the read
# and at least half of it through the signal (signals pending together
# merge while the process sleeps: up to 15 % on a loaded host)
# (the virtual board merges timer events only when the guest falls behind).
for mode in divider compare; do
	for how in read:10 signal:500; do
		run 0 kyra irq -f 1000 -t 1 -m $mode -d ${how%:*} --max-lost ${how#*:}
		raised=$(echo "$out" | awk '$1 == "raised" { print $2 }')
		lost=$(echo "$out" | awk '$1 == "lost" { print $2 }')
		echo "FIGURES $(uname -m) kyra irq $mode ${how%:*}: raised $raised, lost $lost"
		expect_range "raised ($mode)" "$raised" 990 1010
		has "expected   1000" out
		has "(${how%:*})" out
	done
done
run 1 kyra irq -f 2000000
has "start the timer: 2e+06 Hz is outside 15.26 Hz to 1 MHz" err
# scan: ADC1 from the board's signal sources, sampled by the driver at each
# tick.  DC levels convert exactly; every tick has its row, in order.
echo 'adc1.*=dc:level=2.5;adc1.3=dc:level=-1.25;adc2.0=square:freq=2,amp=5' >"$KYRA_DEBUGFS/0/signals" ||
	fail "setting the signal sources"
# A guest that falls behind (TCG on a loaded host) misses ticks: then the
# status is 3, standard error says how many, and the rows' sequence
# numbers have exactly those gaps (the count is of ticks, so a row fewer
# for each); nothing is ever dropped here.
# scan_ok WHAT MISSED_OK: $got/$out/$err of a kyra scan run.
scan_ok() {
	missed=0
	if [ "$got" = 3 ]; then
		missed=$(echo "$err" | sed -n 's/^kyra: \/dev\/kyraPCI_0: scan: 0 scans dropped, \([0-9]*\) ticks missed, .*/\1/p')
		[ -n "$missed" ] || fail "$1: status 3: $err"
		echo "FIGURES $(uname -m) $1: $missed ticks missed"
	elif [ "$got" != 0 ] || [ -n "$err" ]; then
		fail "$1: status $got, stderr: $err"
	fi
}
kyra scan -c 1.0-3 -f 1000 -t 1 >/tmp/scan.csv 2>/tmp/scan.err && got=0 || got=$?
out=$(cat /tmp/scan.csv)
err=$(cat /tmp/scan.err)
scan_ok "kyra scan 4 channels 1 kHz 1 s"
expect_eq "kyra scan header" "$(echo "$out" | head -n 1)" "seq,time_s,ADC1.0,ADC1.1,ADC1.2,ADC1.3"
# A count of ticks: the scan ends at tick 999, a row fewer for each missed.
expect_eq "kyra scan rows of 1 s at 1 kHz" "$(echo "$out" | wc -l)" $((1001 - missed))
echo "$out" | awk -F, -v missed="$missed" 'NR > 1 {
	if ($3 != "2.500000" || $5 != "2.500000" || $6 != "-1.250000") bad = 1
	if (NR > 2) { gap += $1 - s - 1; if ($1 <= s || $2 <= t) bad = 1 } else gap = $1
	s = $1; t = $2
} END { exit bad || gap + (999 - s) != missed }' || fail "kyra scan: rows out of order, gaps other than the $missed missed, or values off:
$(echo "$out" | head -n 5)"
# 24 bytes of header and two samples, padded to 32, a record fewer for each
# tick missed: shell strings count characters, not bytes
kyra scan -c 1.0,1.3 -n 100 --format raw >/tmp/scan.raw 2>/tmp/scan.err && got=0 || got=$?
err=$(cat /tmp/scan.err)
scan_ok "kyra scan --format raw"
[ "$(wc -c </tmp/scan.raw)" = $((32 * (100 - missed))) ] ||
	fail "kyra scan --format raw: not $((100 - missed)) records of 32 bytes ($missed missed)"
# An analogue trigger on a 2 Hz square: the scans from before the rising
# edge at -5 V, then the edge's scan and 9 more at +5 V.  The square's
# phase is the guest's clock's, so the edge may come within 5 ticks of the
# start: the window holds the 5 ticks before the edge's (sequence T), or
# all T of them, in order up to T - 1 (fewer if ticks were missed).
kyra scan -c 2.0 -f 1000 -n 10 --trigger ai-rising:0:0 --pre-trigger 5 >/tmp/scan.csv 2>/tmp/scan.err &&
	got=0 || got=$?
out=$(cat /tmp/scan.csv)
err=$(cat /tmp/scan.err)
scan_ok "kyra scan triggered"
echo "$out" | awk -F, -v missed="$missed" 'NR > 1 {
	if ($3 < -4.99 && !post) { if (pre++ && $1 != s + 1) bad = 1; s = $1 }
	else if ($3 > 4.99) { if (!post++) { t = $1; if (pre && s != t - 1) bad = 1 } }
	else bad = 1
} END {
	want = t < 5 ? t : 5
	exit bad || post > 10 || post + missed < 10 || pre > want || (missed == 0 && (pre != want || post != 10)) || (pre == 0 && !missed)
}' || fail "kyra scan, triggered on the rising edge: $out"
# A reader stopped for 1.5 s loses scans: status 3 and the count on
# standard error, under either policy; the sequence numbers show the gap.
for policy in --drop-oldest ""; do
	kyra scan -c 1.0 -f 1000 -t 3 --buffer 200 $policy >/tmp/scan.csv 2>/tmp/scan.err &
	reader=$!
	sleep 0.5
	kill -STOP $reader
	sleep 1.5
	kill -CONT $reader
	wait $reader && got=0 || got=$?
	expect_eq "kyra scan ${policy:-(stop)} after a pause: status" "$got" 3
	if [ -n "$policy" ]; then
		grep -q "^kyra: /dev/kyraPCI_0: scan: [1-9][0-9]* scans dropped, [0-9]* ticks missed" /tmp/scan.err ||
			fail "kyra scan --drop-oldest after a pause: $(cat /tmp/scan.err)"
		# the pause's gap: more than a second of ticks at once
		awk -F, 'NR > 2 && $1 - s - 1 > big { big = $1 - s - 1 } NR > 1 { s = $1 } END { exit big < 1000 }' \
			/tmp/scan.csv || fail "kyra scan --drop-oldest: no gap of the pause in the sequence numbers"
		[ "$(tail -n 1 /tmp/scan.csv | cut -d, -f1)" -ge 2999 ] ||
			fail "kyra scan --drop-oldest: the last tick is not the 3000th scan's"
	else
		grep -q "the buffer of 200 scans filled and the scan stopped" /tmp/scan.err ||
			fail "kyra scan after a pause: $(cat /tmp/scan.err)"
	fi
	note "$(cat /tmp/scan.err)"
done
run 1 kyra scan -c 1.0 --trigger di-high:40
has "kyra: /dev/kyraPCI_0: set up a scan: trigger line 40 is not an input: Invalid argument" err
echo '*.*=wired' >"$KYRA_DEBUGFS/0/signals"
exit 0
