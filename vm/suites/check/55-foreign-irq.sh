# A foreign device interrupting on the board's line at 2 kHz: never
# claimed, and INTCSR is written only for the board's own interrupts.
#
# kyra_vboard loaded with foreign_irq_hz holds a reference on itself (its
# request_irq on its own descriptors) and cannot be unloaded afterwards,
# which stops the rest of the group; until that is fixed this runs only
# with KYRA_ENV="FUZZ_FOREIGN_IRQ=1".
. /kyra/suites/lib.sh

if [ "${FUZZ_FOREIGN_IRQ:-0}" != 1 ]; then
	note "skipped: set FUZZ_FOREIGN_IRQ=1 to run it (kyra_vboard cannot unload with foreign_irq_hz)"
	exit 0
fi
load_board boards=1 foreign_irq_hz=2000
load_driver
fuzz_probe foreign 0 0 500 || fail "foreign interrupts on the board's line"
kyra-unload || fail "kyra-unload"
exit 0
