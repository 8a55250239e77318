# SPDX-License-Identifier: GPL-2.0-only
# The C++ API (kyra::Board) on the default loopback board: loopback
# voltages, digital walk, interrupts at 1 kHz, every error path; then the
# bounded busy waits on a board whose converters never become ready.
. /kyra/suites/lib.sh

load_board
load_driver
kyra_cxx_test identity loopback adc_codings line_kinds digital_walk output_groups \
	interrupts_1khz wait_for_interrupts node_missing node_in_use closed_board \
	|| fail "kyra_cxx_test on the loopback board"
unload_all

load_board busy_reads=1000000000
load_driver
kyra_cxx_test stuck_adc stuck_dac || fail "kyra_cxx_test on a board that stays busy"
exit 0
