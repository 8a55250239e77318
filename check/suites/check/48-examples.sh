# SPDX-License-Identifier: GPL-2.0-only
# The examples (examples/) on the default loopback board: the loopback
# voltage in C and C++, the timer interrupts in C and C++, sampling in one
# thread while counting in another; and the open modes a C program may
# use (kyra_open_modes).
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
exit 0
