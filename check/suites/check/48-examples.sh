# SPDX-License-Identifier: GPL-2.0-only
# The examples (examples/) on the default loopback board: the loopback
# voltage in C and C++, the timer interrupts in C and C++, sampling in one
# thread while counting in another, the open modes a C program may use
# (kyra_open_modes), and the timed acquisition in C++ of the board's sines.
. /kyra/suites/lib.sh

load_board
load_driver

# volts_ok LINE VOLTS: every "reads X V" in LINE within 3.67 mV of VOLTS.
volts_ok() {
	echo "$1" | awk -v want="$2" '{
		for (i = 1; i < NF; i++) if ($i == "reads") {
			d = $(i + 1) - want; if (d < 0) d = -d; if (d > 0.00367) bad = 1; n++ }
	} END { exit bad || !n }'
}

out=$(loopback 0 5.0) || fail "loopback 0 5.0: status $?: $out"
note "$out"
volts_ok "$out" 5.0 || fail "loopback: $out"
out=$(loopback 0 -3.3) || fail "loopback 0 -3.3: status $?"
volts_ok "$out" -3.3 || fail "loopback: $out"
out=$(loopback++ 0 7.5) || fail "loopback++ 0 7.5: status $?: $out"
note "$out"
[ "$(echo "$out" | grep -c reads)" = 2 ] && volts_ok "$out" 7.5 || fail "loopback++: $out"
loopback 0 11 2>/dev/null && fail "loopback 0 11 (outside the range) succeeded"

# counted RAISED-WANT: "N interrupts counted ... the board raised M", with M
# within 1 % of 1000 and N at least half of M (the C example counts
# signals, which merge while the process sleeps on a loaded host).
timer_ok() {
	echo "$1" | awk '{ n = $1; m = $NF } END {
		exit !(m >= 990 && m <= 1010 && n <= m && n >= m * 0.5) }'
}
out=$(timer 0) || fail "timer 0: status $?: $out"
echo "FIGURES $(uname -m) timer: $out"
timer_ok "$out" || fail "timer: $out"
out=$(timer++ 0) || fail "timer++ 0: status $?: $out"
echo "FIGURES $(uname -m) timer++: $out"
timer_ok "$out" || fail "timer++: $out"

# "N samples of ADC1 channel 0 (mean V V) while M interrupts were counted":
# channel 0 still at 7.5 V from loopback++, a sample every 10 ms or so for
# a second, interrupts at 1 kHz meanwhile (at least half of them by the
# signal; the timer runs a little longer than the sampling).
out=$(sample_while_counting 0) || fail "sample_while_counting 0: status $?: $out"
echo "FIGURES $(uname -m) sample_while_counting: $out"
echo "$out" | awk '{ n = $1; v = $8; m = $11 } END {
	d = v - 7.5; if (d < 0) d = -d
	exit !(n >= 20 && n <= 101 && d <= 0.00367 && m >= 500 && m <= 1500) }' ||
	fail "sample_while_counting: $out"

out=$(kyra_open_modes) || fail "kyra_open_modes: $out"
note "$out"
# scan_sine++: ADC1's eight inputs at 1 kHz for 10 s, each a 5 Hz sine of
# 5 V, 45 degrees apart: 10000 rows, every tick once and in order, each
# channel's samples between -5 and 5 V reaching both peaks (a sampled 5 Hz
# peak is within 1.3 mV of 5 V), nothing dropped.  A guest that falls
# behind (TCG on a loaded host) misses ticks: status 3, and the rows show
# exactly those gaps (the scan still ends at tick 9999: a row fewer for
# each; ticks missed before the first row put its sequence number past 0).
i=0
while [ $i -lt 8 ]; do
	echo "adc1.$i=sine:freq=5,amp=5,phase=$((45 * i))"
	i=$((i + 1))
done >"$KYRA_DEBUGFS/0/signals" || fail "setting the sines"
out=$(scan_sine++ --out /tmp/scan.csv 2>&1) && got=0 || got=$?
echo "FIGURES $(uname -m) scan_sine++: $out"
missed=$(echo "$out" | sed -n 's/^\([0-9]*\) scans of 8 channels at 1000 Hz; \([0-9]*\) lost, 0 dropped, \2 missed$/\2/p')
[ -n "$missed" ] || fail "scan_sine++: status $got: $out"
[ "$got" = $((missed > 0 ? 3 : 0)) ] || fail "scan_sine++: status $got with $missed missed"
expect_eq "scan_sine++ rows" "$(wc -l </tmp/scan.csv)" $((10001 - missed))
awk -F, -v missed="$missed" 'NR == 1 { if ($3 != "ADC1.0" || $10 != "ADC1.7") bad = 1; next }
	{ if (NR > 2) { gap += $1 - s - 1; if ($1 <= s) bad = 1 } else gap = $1
	  s = $1
	  for (c = 3; c <= 10; c++) {
		if ($c < -5.0025 || $c > 5.0025) bad = 1
		if ($c > hi[c]) hi[c] = $c
		if ($c < lo[c]) lo[c] = $c } }
	END { for (c = 3; c <= 10; c++) if (hi[c] < 4.99 || lo[c] > -4.99) bad = 1
	      exit bad || s > 9999 || gap + 9999 - s != missed }' /tmp/scan.csv ||
	fail "scan_sine++: the CSV is not eight 5 V sines: $(head -n 3 /tmp/scan.csv)"
echo 'adc1.*=wired' >"$KYRA_DEBUGFS/0/signals"
exit 0
