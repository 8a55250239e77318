/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The test side's list of the driver's commands: name (the code is
 * IOCTL_<name> from kyra_ioctl.h), the words of the argument block a
 * command reads, and the words it writes back.
 *
 * Every test that needs the commands takes them from here; the driver keeps
 * its own table, which the frame tests hold against this one, and
 * check/unit/driver/frame_test.cpp checks that the list names every code
 * kyra_ioctl.h defines.  A new command is one row here, in code order.
 * IOCTL_RUN_LIST is no row: its block is as long as its word 0 says; the
 * scan commands have their own list, KYRA_SCAN_COMMANDS.
 *
 *   #define ROW(name, in, out) { IOCTL_##name, #name, in, out },
 *   KYRA_COMMANDS(ROW)
 */
#ifndef KYRA_COMMAND_LIST_H
#define KYRA_COMMAND_LIST_H

#include "kyra_ioctl.h"

#define KYRA_COMMANDS(X) \
	X(READ_INTERRUPT_PORT, 0, 1) \
	X(READ_TIMER_PORT, 0, 1) \
	X(WRITE_TIMER_PORT, 1, 0) \
	X(WRITE_RA_PORT, 1, 0) \
	X(READ_RD_PORT, 0, 1) \
	X(WRITE_RD_PORT, 1, 0) \
	X(READ_REGISTER, 1, 1) \
	X(WRITE_REGISTER, 2, 0) \
	X(READ_DO_MAP, 0, 64) \
	X(READ_DI_MAP, 0, 64) \
	X(READ_CHANNEL_KIND, 1, 1) \
	X(READ_REG1_BIT12, 0, 1) \
	X(WRITE_REG1_BIT12, 1, 0) \
	X(SET_DO, 1, 0) \
	X(CLEAR_DO, 1, 0) \
	X(WRITE_DO_GROUP, 9, 0) \
	X(READ_REG96, 0, 1) \
	X(WRITE_REG20, 1, 0) \
	X(READ_REG20, 0, 1) \
	X(READ_DI, 1, 1) \
	X(READ_DI_GROUP, 1, 16) \
	X(WRITE_BLOCK1, 8, 0) \
	X(WRITE_BLOCK2, 8, 0) \
	X(WRITE_BLOCK3, 8, 0) \
	X(READ_BLOCK1, 0, 8) \
	X(READ_BLOCK2, 0, 8) \
	X(READ_BLOCK3, 0, 8) \
	X(WRITE_REG48_PAIR0, 1, 0) \
	X(WRITE_REG48_PAIR1, 1, 0) \
	X(WRITE_REG48_PAIR2, 1, 0) \
	X(READ_REG48_PAIR0, 0, 1) \
	X(READ_REG48_PAIR1, 0, 1) \
	X(READ_REG48_PAIR2, 0, 1) \
	X(WRITE_REG18, 1, 0) \
	X(READ_REG18, 0, 1) \
	X(WRITE_REG2, 1, 0) \
	X(WRITE_REG3, 1, 0) \
	X(WRITE_REG4, 1, 0) \
	X(WRITE_REG5, 1, 0) \
	X(READ_REG5, 0, 1) \
	X(WRITE_REG6, 1, 0) \
	X(READ_REG6, 0, 1) \
	X(WRITE_REG7, 1, 0) \
	X(READ_REG7, 0, 1) \
	X(REGISTER_PROCESS, 1, 0) \
	X(DISABLE_INTERRUPTS, 0, 0) \
	X(ADC1_SET_RANGE_0_3, 4, 1) \
	X(ADC1_SET_RANGE_4_7, 4, 1) \
	X(ADC1_SET_RANGE_ONE, 2, 1) \
	X(ADC1_SET_CHANNEL_MODE, 3, 1) \
	X(ADC1_START, 0, 1) \
	X(WRITE_REG16, 1, 0) \
	X(READ_REG16, 0, 1) \
	X(WRITE_REG17, 1, 0) \
	X(READ_REG17, 0, 1) \
	X(ADC2_SET_RANGE_0_3, 4, 1) \
	X(ADC2_SET_RANGE_4_7, 4, 1) \
	X(ADC2_SET_RANGE_ONE, 2, 1) \
	X(ADC2_SET_CHANNEL_MODE, 3, 1) \
	X(ADC2_START, 0, 1) \
	X(READ_SERIAL_NUMBER, 0, 1) \
	X(READ_RESOURCES, 0, 3) \
	X(INIT_TIMER, 3, 0) \
	X(READ_DAC_CONFIG, 0, 1) \
	X(READ_ADC_CONFIG, 0, 1) \
	X(REGISTER_PROCESS_WIDE, 2, 0)

/*
 * The scan commands, apart: none is an entry of a command list, and what
 * each does with its block depends on the scan set up
 * (check/unit/driver/scan_test.cpp); the words are those of their blocks.
 */
#define KYRA_SCAN_COMMANDS(X) \
	X(SCAN_SETUP, KYRA_SCAN_SETUP_WORDS, KYRA_SCAN_SETUP_WORDS) \
	X(SCAN_START, 0, 0) \
	X(SCAN_STOP, 0, 0) \
	X(SCAN_STATUS, 0, KYRA_SCAN_STATUS_WORDS)

#endif /* KYRA_COMMAND_LIST_H */
