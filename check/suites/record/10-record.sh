# SPDX-License-Identifier: GPL-2.0-only
# The guest's half of kyra record's test (check/record/record_test.py
# reads the files back with h5py on the host): the board's inputs on
# signal sources, a recording of 8 channels at 1 kHz (RECORD_SECONDS, 60 s
# by default), one killed with SIGKILL after 10 s, and a bare kyra scan at
# the same rate for the comparison of what each dropped.  The files, the sources and the
# timer's start of each run (the board's debugfs) are served by busybox
# httpd on RECORD_PORT through QEMU's port forwarding; the host says
# "done" on RECORD_PORT + 1 once it has them.
. /kyra/suites/lib.sh

port=${RECORD_PORT:?RECORD_PORT (KYRA_ENV) is the forwarded port}
seconds=${RECORD_SECONDS:-60}
out=/tmp/out
mkdir -p "$out"

signals="0.adc1.0=sine:freq=3,amp=5;0.adc1.1=sine:freq=5.5,amp=4,phase=30;0.adc1.2=saw:freq=2,amp=3"
signals="$signals;0.adc1.3=square:freq=1.5,amp=2,offset=1;0.adc1.4=sine:freq=11.1,amp=8"
signals="$signals;0.adc1.5=dc:level=-1.25;0.adc1.6=sine:freq=0.7,amp=9,offset=0.5;0.adc1.7=noise:amp=7,seed=42"
load_board "signals=$signals"
load_driver
insmod "$KYRA_MODULES/net/e1000.ko" || fail "insmod e1000.ko"
ifconfig lo 127.0.0.1 up
wait_for "the network card" sh -c "ifconfig eth0 >/dev/null 2>&1"
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up || fail "ifconfig eth0"
cp "$KYRA_DEBUGFS/0/signals" "$out/signals.txt" || fail "no signals in debugfs"

# run_timed NAME CMD...: CMD's elapsed, user and system seconds to NAME.time.
run_timed() {
	name=$1
	shift
	busybox time -f "%e %U %S" -o "$out/$name.time" "$@"
}

run_timed run kyra record -c 1.0-7 -f 1000 -t "$seconds" -o "$out/run.h5" 2>"$out/run.err"
echo $? >"$out/run.status"
board_stat 0 timer_start_ns >"$out/run.timer_start"

# Long enough that the kill, not its end, stops it.
killed_t=$((seconds < 30 ? 30 : seconds))
kyra record -c 1.0-7 -f 1000 -t "$killed_t" -o "$out/killed.h5" 2>"$out/killed.err" &
rec=$!
sleep 10
kill -KILL "$rec"
wait "$rec"
echo $? >"$out/killed.status"
board_stat 0 timer_start_ns >"$out/killed.timer_start"

run_timed scan kyra scan -c 1.0-7 -f 1000 -t "$seconds" >/dev/null 2>"$out/scan.err"
echo $? >"$out/scan.status"

for f in "$out"/*.err "$out"/*.status "$out"/*.time; do
	echo "RECORD-FILE ${f##*/}: $(tr '\n' ' ' <"$f")"
done
httpd -p "$port" -h "$out" || fail "httpd"
echo "RECORD-READY $(cd "$out" && ls | tr '\n' ' ')"

while :; do
	# Guest seconds: on the instruction clock an idle guest's run ahead.
	line=$(timeout 3600 nc -l -p $((port + 1))) || fail "no word from the host for 3600 s (guest clock)"
	case $line in
	done*) echo "RECORD-ACK $line"; break ;;
	esac
done
! kernel_faults || fail "kernel faults"
