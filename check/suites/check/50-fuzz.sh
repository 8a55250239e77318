# SPDX-License-Identifier: GPL-2.0-only
# The ioctl fuzzer on boards 0 and 1 from four processes, with open/close
# churn on boards 2 and 3 and the timer interrupting at 1 kHz; then the
# kernel log is clean, the module unloads, and the three programs still run.
# FUZZ_SEED, FUZZ_CALLS and FUZZ_PROCS (KYRA_ENV) change the run.
. /kyra/suites/lib.sh

seed=${FUZZ_SEED:-0x4B595241}
calls=${FUZZ_CALLS:-1000000}
procs=${FUZZ_PROCS:-4}

load_board boards=4
load_driver
raised0=$(board_stat 0 raised)
raised1=$(board_stat 1 raised)
dmesg -c >/dev/null

fuzz_ioctl -s "$seed" -n "$calls" -p "$procs" -b 0,1 -c 2,3 -T 1000 -r 10 >/tmp/fuzz.out 2>&1
rc=$?
cat /tmp/fuzz.out
sed -n "s/^FUZZ \(done\|results\|violations\)/FIGURES $(uname -m) fuzz \1/p" /tmp/fuzz.out
[ $rc -eq 0 ] ||
	fail "fuzz_ioctl -s $seed -n $calls -p $procs: violations or a failed process (see above)"

# Interrupts flowed on both fuzzed boards while the calls ran.
for b in 0 1; do
	eval before=\$raised$b
	now=$(board_stat $b raised)
	[ "$now" -gt "$before" ] || fail "board $b raised no interrupt during the run"
	note "board $b: $((now - before)) interrupts during the run"
done

if kernel_faults; then
	fail "the kernel log shows a fault after fuzzing"
fi

kyra-unload || fail "the driver does not unload after fuzzing"
load_driver

out=$(testAdcDacKYRALNX 0 0 0 0 5.0) || fail "testAdcDacKYRALNX after fuzzing: status $?"
echo "$out" | grep -qx "serial number = 12345" ||
	fail "testAdcDacKYRALNX after fuzzing: no serial number line"
out=$(testDSkyraLNX 0) || fail "testDSkyraLNX after fuzzing: status $?"
echo "$out" | grep -qx "DO #64 = 1" || fail "testDSkyraLNX after fuzzing: no 'DO #64 = 1' block"
out=$(testTMRkyraLNX) || fail "testTMRkyraLNX after fuzzing: status $?"
n=$(echo "$out" | grep -c '^interrupts number = ')
[ "$n" -eq 2 ] || fail "testTMRkyraLNX after fuzzing: $n interrupt counts, want 2"
note "the three programs ran after fuzzing"
exit 0
