# SPDX-License-Identifier: GPL-2.0-only
# The virtual board's signal sources: set by the module parameter and by
# debugfs (all or nothing), refused with the reason logged, converted as
# the ADC reads them, and the timer's track-and-hold times in debugfs.
. /kyra/suites/lib.sh

# signal BOARD INPUT: its source as the board's debugfs file reads it.
signal() {
	sed -n "s/^$2=//p" "$KYRA_DEBUGFS/$1/signals"
}

# code ADC CHANNEL: one conversion, range +/-10 V, offset binary.
code() {
	kyra adc -a "$1" -c "$2" --codes | awk 'NR == 2 { print $2 }'
}

# A bad assignment fails the load, one log line naming the parameter.
for bad in '0.adc1.0=triangle:unknown kind' '1.adc1.0=dc:no such board' \
	'0.adc1.0=sine:amp=21:value out of range' '0.adc3.0=dc:expected [board.]adcN.channel=signal'; do
	arg=${bad%:*}
	dmesg -c >/dev/null
	insmod "$KYRA_MODULES/kyra_vboard.ko" "signals=$arg" 2>/dev/null &&
		fail "the load with signals=$arg"
	dmesg | grep -qF "signals out of range: \"$arg\": ${bad##*:}" ||
		fail "the log of signals=$arg: $(dmesg | tail -n 3)"
done

load_board boards=2 'signals=*.adc2.*=sine:freq=50,amp=5;0.adc1.0=dc:level=2.5;1.adc1.7=noise:amp=1,seed=0x2a'
expect_eq "inputs listed" "$(grep -c . "$KYRA_DEBUGFS/0/signals")" 16
expect_eq "0 adc1.0" "$(signal 0 adc1.0)" "dc:level=2.5"
expect_eq "0 adc1.1" "$(signal 0 adc1.1)" "wired"
expect_eq "0 adc2.7" "$(signal 0 adc2.7)" "sine:freq=50,amp=5,offset=0,phase=0"
expect_eq "1 adc2.0" "$(signal 1 adc2.0)" "sine:freq=50,amp=5,offset=0,phase=0"
expect_eq "1 adc1.7" "$(signal 1 adc1.7)" "noise:amp=1,offset=0,seed=0x2a"
expect_eq "1 adc1.0" "$(signal 1 adc1.0)" "wired"

# A write sets all its assignments in order, or none of them.
printf 'adc1.1=saw:freq=1,amp=2 adc1.2=square:freq=3,amp=1\nadc1.*=dc:level=1;adc1.0=dc:level=2.5\n' \
	>"$KYRA_DEBUGFS/0/signals" || fail "a write of four assignments"
expect_eq "adc1.1 after adc1.*" "$(signal 0 adc1.1)" "dc:level=1"
expect_eq "adc1.0 after adc1.*" "$(signal 0 adc1.0)" "dc:level=2.5"
dmesg -c >/dev/null
(echo 'adc1.3=dc:level=-1;adc1.9=dc' >"$KYRA_DEBUGFS/0/signals") 2>/dev/null &&
	fail "a write with a channel 9"
expect_eq "adc1.3 after a refused write" "$(signal 0 adc1.3)" "dc:level=1"
dmesg | grep -qF 'signal "adc1.9=dc": expected' || fail "the log of a refused write: $(dmesg | tail -n 3)"
(echo '0.adc1.3=dc' >"$KYRA_DEBUGFS/0/signals") 2>/dev/null && fail "a write naming a board"

# Conversions: 2.5 V and 1 V at +/-10 V; a noise source varies from one
# conversion to the next; back to its wiring, the input follows its DAC.
load_driver
expect_eq "2.5 V" "$(code 1 0)" 5120
expect_eq "1 V" "$(code 1 5)" 4506
echo 'adc1.4=noise:amp=9,seed=7' >"$KYRA_DEBUGFS/0/signals"
codes=$(kyra adc -a 1 -c 4 -n 20 --codes | awk 'NR > 1 { print $2 }' | sort -u | grep -c .)
expect_range "distinct codes of 20 noise conversions" "$codes" 15 20
kyra dac -r 0 0=-5.0 >/dev/null || fail "kyra dac"
echo 'adc1.0=wired' >"$KYRA_DEBUGFS/0/signals"
expect_range "adc1.0 wired to DAC 0 at -5 V" "$(code 1 0)" 2047 2049

# While the timer runs the hold latches at its start and period ends; the
# start is kept once it stops.
kyra irq -t 2 -f 1000 >/dev/null &
irq=$!
sleep 1
start=$(board_stat 0 timer_start_ns)
period=$(board_stat 0 timer_period_ns)
hold=$(board_stat 0 hold_ns)
wait $irq || fail "kyra irq: status $?"
expect_eq "timer period (ns)" "$period" 1000000
echo "$start $hold $period" | awk '{ k = ($2 - $1) / $3; exit !($1 > 0 && k >= 500 && k == int(k)) }' ||
	fail "hold $hold is not a period end after the start $start (period $period)"
expect_eq "timer start after the stop" "$(board_stat 0 timer_start_ns)" "$start"
unload_all
