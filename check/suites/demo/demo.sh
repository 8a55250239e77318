# SPDX-License-Identifier: GPL-2.0-only
# make demo: the virtual board and the driver loaded as an administrator
# would load them, then the three test programs on board 0.
. /kyra/suites/lib.sh

show() {
	echo
	echo "# $*"
	"$@"
}

echo
echo "===== KYRA-PCI demo: $(uname -m) guest, Linux $(uname -r), virtual board ====="
show insmod /kyra/modules/kyra_vboard.ko || fail "the virtual board did not load"
show kyra-load -M /kyra/modules/kyra_PCI_LNX.ko || fail "the driver did not load"
echo
echo "# dmesg (the driver's lines)"
dmesg | sed -n 's/^\[ *[0-9.]*\] //p' | grep -E '^(.*ZETA|port0base|port1base|irq =  0x|SN\[)' || :
show ls -l /dev/kyraPCI_0 /dev/kyraPCI_1 /dev/kyraPCI_2 /dev/kyraPCI_3 \
	/dev/kyraPCI_4 /dev/kyraPCI_5 /dev/kyraPCI_6 /dev/kyraPCI_7
status=0
show testAdcDacKYRALNX 0 0 0 0 5.0 || status=1
show testDSkyraLNX 0 || status=1
show testTMRkyraLNX || status=1
exit $status
