# SPDX-License-Identifier: GPL-2.0-only
# 32-bit programs on a 64-bit kernel: the i686 static builds of the three
# programs and of some in-guest tests (/kyra/bin32, x86_64 guest only) drive
# the board through the driver's compat ioctl entry exactly as 64-bit ones.
. /kyra/suites/lib.sh

if [ "$(uname -m)" != x86_64 ]; then
	note "a 32-bit kernel: no compat path to check"
	exit 0
fi
bin32=/kyra/bin32
[ -x "$bin32/kyra_ioctl" ] || fail "no 32-bit programs in $bin32"

load_board
load_driver
out=$("$bin32/kyra_ioctl" /dev/kyraPCI_0 IOCTL_READ_REGISTER 0 2>&1) ||
	fail "32-bit kyra_ioctl IOCTL_READ_REGISTER 0: $out"
note "32-bit IOCTL_READ_REGISTER 0: $out"
for t in kyra_open_test kyra_block_test; do
	"$bin32/$t" || fail "32-bit $t"
done
# Interrupt delivery; the 1 kHz rate's strict bound is the 64-bit test's
# (32-bit signal frames cost a loaded emulated machine more).
"$bin32/kyra_irq_test" disable-stops-signals registered-process-exited \
	registered-pid-without-process close-disables-interrupt thread-id-names-its-process \
	cap-kill-alone-refused || fail "32-bit kyra_irq_test"
"$bin32/kyra_count_test" count_given_back_wakes_a_reader || fail "32-bit kyra_count_test"

# The loopback and digital programs print the same text from both builds.
same_output() {
	"$@" >/tmp/out64 2>&1 || fail "$*: status $?"
	"$bin32/$@" >/tmp/out32 2>&1 || fail "32-bit $*: status $?"
	cmp -s /tmp/out64 /tmp/out32 || {
		diff /tmp/out64 /tmp/out32
		fail "32-bit $*: other output than the 64-bit build"
	}
	note "$*: the same $(wc -l </tmp/out32) lines from the 32-bit build"
}
same_output testAdcDacKYRALNX 0 0 0 0 5.0
same_output testAdcDacKYRALNX 0 5 1 2 -1.2
same_output testDSkyraLNX 0

# The timer program counts both phases; its strict band is the programs
# suite's (a host holding the guest back merges signals, in either build).
out=$("$bin32/testTMRkyraLNX") || fail "32-bit testTMRkyraLNX: status $?"
set -- $(echo "$out" | sed -n 's/^interrupts number = \(-*[0-9]*\) *$/\1/p')
[ $# -eq 2 ] || fail "32-bit testTMRkyraLNX printed $# interrupt counts, want 2:
$out"
echo "FIGURES x86_64 32-bit testTMRkyraLNX: RDIVT $1 interrupts; TMRCMP $2 interrupts"
expect_range "32-bit testTMRkyraLNX RDIVT interrupts" "$1" 1800 2200
expect_range "32-bit testTMRkyraLNX TMRCMP interrupts" "$2" 1800 2200
exit 0
