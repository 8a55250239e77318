# SPDX-License-Identifier: GPL-2.0-only
# The three test programs' full runs on board 0 of the default loopback
# board, with their output checked:
#  - testAdcDacKYRALNX reads the set voltage back on the wired ADC1 and ADC2
#    channel within 2 LSB, for every DAC range;
#  - testDSkyraLNX shows each output's wired input at 1 in that output's
#    block and nowhere else;
#  - testTMRkyraLNX counts 2000 +/- 1 % interrupts per phase and misses
#    at most 2, in its one run.
. /kyra/suites/lib.sh

load_board
load_driver

# loopback DC DR AR VOLTS: one run; the ADC channel wired to DAC channel
# DC must read VOLTS within 2 LSB of ADC range AR, in both tables.
loopback() {
	out=$(testAdcDacKYRALNX 0 "$1" "$2" "$3" "$4") || fail "testAdcDacKYRALNX 0 $*: status $?"
	for line in "serial number = 12345" "DAC configuration code = 0xff" \
		"ADC configuration code = 0xffff"; do
		echo "$out" | grep -qx "$line" || fail "testAdcDacKYRALNX 0 $*: no line '$line'"
	done
	echo "$out" | awk -v dc="$1" -v ar="$3" -v volts="$4" '
		BEGIN { span[0] = 20; span[1] = 10; span[2] = 5; span[3] = 10
			lsb = span[ar] / 8192 }
		/^==========ADC[12]=/ { adc = substr($0, 14, 1); next }
		adc && $1 == sprintf("%x", dc) && NF == 2 {
			d = $2 - volts; if (d < 0) d = -d
			printf "  ADC%s channel %s: %s V for %s V (%.2f LSB)\n", adc, $1, $2, volts, d / lsb
			if (d > 2 * lsb) bad = 1
			seen[adc] = 1
		}
		END { exit bad || !seen[1] || !seen[2] }' || {
		echo "$out"
		fail "testAdcDacKYRALNX 0 $*: the wired channel is off by more than 2 LSB (or missing)"
	}
}

#        dc dr ar volts
loopback 0  0  0  5.0
loopback 1  0  0  -7.5
loopback 3  1  1  2.5
loopback 5  1  2  -1.2
loopback 7  2  3  6.25

# The digital walk: 32 blocks, outputs 64 down to 33; in the block of
# output n only input n-32 is 1.
out=$(testDSkyraLNX 0) || fail "testDSkyraLNX 0: status $?"
echo "$out" | awk '
	/^DS configuration/ { conf = 1; next }
	conf && /^( [iox]){8}  ?( [iox]){8} $/ {
		rows++; line[rows] = $0
		if (rows == 4) conf = 0
		next
	}
	/^DO #[0-9]+ = 1$/ {
		if (n) check()
		n = substr($2, 2) + 0; want = 64; bits = ""; blocks++
		if (n != 65 - blocks) { print "  output " n " out of order"; bad = 1 }
		next
	}
	n && /^[ 01]+$/ { gsub(/[^01]/, ""); bits = bits $0 }
	function check(   i, ch, want) {
		if (length(bits) != 64) { print "  output " n ": " length(bits) " input states"; bad = 1; return }
		for (i = 1; i <= 64; i++) {
			ch = 65 - i; want = (ch == n - 32) ? "1" : "0"
			if (substr(bits, i, 1) != want) {
				print "  output " n ": channel " ch " reads " substr(bits, i, 1); bad = 1
			}
		}
	}
	END {
		if (n) check()
		if (blocks != 32) { print "  " blocks " output blocks, want 32"; bad = 1 }
		if (rows != 4 || line[1] !~ /^( o)+/ || line[2] !~ /^( o)+/ ||
		    line[3] !~ /^( i)+/ || line[4] !~ /^( i)+/) {
			print "  the configuration print-out is not 2 lines of outputs, 2 of inputs"; bad = 1
		}
		exit bad
	}' || { echo "$out"; fail "testDSkyraLNX 0: wrong input states"; }
note "testDSkyraLNX 0: 32 outputs, each seen on its wired input only"

# The timer: two phases of about 2 s at 1 kHz, one run, judged as it
# comes (the guest's clock counts its instructions, so a loaded host
# slows the run down without making the guest miss its timer).
out=$(testTMRkyraLNX) || fail "testTMRkyraLNX: status $?"
set -- $(echo "$out" | sed -n 's/^interrupts number = \(-*[0-9]*\) *$/\1/p')
[ $# -eq 2 ] || fail "testTMRkyraLNX printed $# interrupt counts, want 2:
$out"
rdivt=$1 tmrcmp=$2
missing=$(echo "$out" | sed -n 's/^missing interrupts number = \(-*[0-9]*\) *$/\1/p')
[ -n "$missing" ] || fail "testTMRkyraLNX printed no missing figure"
echo "FIGURES $(uname -m) testTMRkyraLNX: RDIVT $rdivt interrupts, missing $missing; TMRCMP $tmrcmp interrupts"
[ "$rdivt" -ge 1980 ] && [ "$rdivt" -le 2020 ] &&
	[ "$tmrcmp" -ge 1980 ] && [ "$tmrcmp" -le 2020 ] &&
	[ "$missing" -ge -2 ] && [ "$missing" -le 2 ] ||
	fail "testTMRkyraLNX: not within 2000 +/- 1 % interrupts per phase and at most 2 missing"
exit 0
