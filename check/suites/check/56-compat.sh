# 32-bit programs on a 64-bit kernel: the i686 static builds of the three
# programs and of the in-guest tests (/kyra/bin32, x86_64 guest only) drive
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
for t in kyra_open_test kyra_block_test kyra_irq_test; do
	"$bin32/$t" || fail "32-bit $t"
done
unload_all

# The programs' full runs, their output checked as for the 64-bit builds.
PATH=$bin32:$PATH sh /kyra/suites/check/programs.sh || fail "the 32-bit programs"
exit 0
