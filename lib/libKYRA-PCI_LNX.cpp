// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * libKYRA-PCI_LNX: user-mode access library of the KYRA-PCI board.
 *
 * Every board function builds its argument blocks on its own stack, issues
 * its commands through one helper and derives its result from the words the
 * driver hands back.  A word left for the driver to fill starts at 0, so a
 * failed read gives a defined result.  The result of ioctl is never tested:
 * every command of a sequence is issued, and the last call's result is the
 * one returned where the result is a call result.
 */
#include "libKYRA-PCI_LNX.h"

#include <sys/ioctl.h>

#include "kyra_convert.h"
#include "kyra_ioctl.h"
#include "kyra_regs.h"

namespace {

/* Issues one driver command on the block that starts at word 0. */
int command(int fd, unsigned long code, uint16_t *block) noexcept
{
	return ::ioctl(fd, code, block);
}

/* A one-word command whose word the driver fills; 0 if it does not. */
uint16_t read_word(int fd, unsigned long code) noexcept
{
	uint16_t word = 0;

	command(fd, code, &word);
	return word;
}

/* A one-word command that hands value to the driver; the call result. */
int write_word(int fd, unsigned long code, uint16_t value) noexcept
{
	return command(fd, code, &value);
}

/* A converter state word means busy when any bit is set. */
int adc_busy(uint16_t state) noexcept
{
	return state != 0;
}

/* The DAC status means busy while bit 7 is set; no other bit counts. */
int dac_busy(uint16_t status) noexcept
{
	return (status & KYRA_DAC_STAT_BUSY) != 0;
}

/* ADC set-up: the driver returns the converter's state word in word 0. */
int adc_setup(int fd, unsigned long code, uint16_t *block) noexcept
{
	command(fd, code, block);
	return adc_busy(block[0]);
}

/* The caller's four ranges go in a copy, which takes the state word. */
int adc_set_ranges(int fd, unsigned long code, const uint16_t *ranges) noexcept
{
	uint16_t block[4] = { ranges[0], ranges[1], ranges[2], ranges[3] };

	return adc_setup(fd, code, block);
}

/*
 * Function code to register 4, then the status read into the same word: if
 * the read fails the word still holds the code, whose bit 7 is clear.
 */
int dac_prepare_function(int fd, uint16_t function) noexcept
{
	uint16_t word = function;

	command(fd, IOCTL_WRITE_REG4, &word);
	command(fd, IOCTL_READ_REG5, &word);
	return dac_busy(word);
}

/* Data word to register 3 first, for the functions that take one. */
int dac_prepare_function_data(int fd, uint16_t data, uint16_t function) noexcept
{
	write_word(fd, IOCTL_WRITE_REG3, data);
	return dac_prepare_function(fd, function);
}

/* Register 5 written: the execute step of a DAC function or channel write. */
int dac_control(int fd, unsigned int control) noexcept
{
	return write_word(fd, IOCTL_WRITE_REG5, static_cast<uint16_t>(control));
}

} // namespace

int init_tmr(int fd, uint16_t a, uint16_t b, uint16_t c) KYRA_NOEXCEPT
{
	write_word(fd, IOCTL_WRITE_REG18, a);
	write_word(fd, IOCTL_WRITE_TIMER_PORT, b);
	return write_word(fd, IOCTL_WRITE_REG2, c);
}

int adc_value_conversion(uint16_t range, uint16_t code, float div_factor,
			 float *voltage) KYRA_NOEXCEPT
{
	return kyra_convert::adc_code_to_volts(range, code, div_factor, voltage) ? 0 : 1;
}

uint16_t adc_read_configuration(int fd) KYRA_NOEXCEPT
{
	return read_word(fd, IOCTL_READ_ADC_CONFIG);
}

int adc1_read_state(int fd) KYRA_NOEXCEPT
{
	return adc_busy(read_word(fd, IOCTL_READ_REG7));
}

int adc2_read_state(int fd) KYRA_NOEXCEPT
{
	return adc_busy(read_word(fd, IOCTL_READ_REG17));
}

int adc1_set_range_channels_0_3(int fd, const uint16_t *ranges) KYRA_NOEXCEPT
{
	return adc_set_ranges(fd, IOCTL_ADC1_SET_RANGE_0_3, ranges);
}

int adc2_set_range_channels_0_3(int fd, const uint16_t *ranges) KYRA_NOEXCEPT
{
	return adc_set_ranges(fd, IOCTL_ADC2_SET_RANGE_0_3, ranges);
}

int adc1_set_range_channels_4_7(int fd, const uint16_t *ranges) KYRA_NOEXCEPT
{
	return adc_set_ranges(fd, IOCTL_ADC1_SET_RANGE_4_7, ranges);
}

int adc2_set_range_channels_4_7(int fd, const uint16_t *ranges) KYRA_NOEXCEPT
{
	return adc_set_ranges(fd, IOCTL_ADC2_SET_RANGE_4_7, ranges);
}

int adc1_set_range_one_channel(int fd, uint16_t channel, uint16_t range) KYRA_NOEXCEPT
{
	uint16_t block[2] = { channel, range };

	return adc_setup(fd, IOCTL_ADC1_SET_RANGE_ONE, block);
}

int adc2_set_range_one_channel(int fd, uint16_t channel, uint16_t range) KYRA_NOEXCEPT
{
	uint16_t block[2] = { channel, range };

	return adc_setup(fd, IOCTL_ADC2_SET_RANGE_ONE, block);
}

int adc1_set_channel_number_and_mode(int fd, uint16_t channel, uint16_t mode,
				     uint16_t coding) KYRA_NOEXCEPT
{
	uint16_t block[3] = { channel, mode, coding };

	return adc_setup(fd, IOCTL_ADC1_SET_CHANNEL_MODE, block);
}

int adc2_set_channel_number_and_mode(int fd, uint16_t channel, uint16_t mode,
				     uint16_t coding) KYRA_NOEXCEPT
{
	uint16_t block[3] = { channel, mode, coding };

	return adc_setup(fd, IOCTL_ADC2_SET_CHANNEL_MODE, block);
}

int adc1_channel_pusk(int fd) KYRA_NOEXCEPT
{
	return adc_busy(read_word(fd, IOCTL_ADC1_START));
}

int adc2_channel_pusk(int fd) KYRA_NOEXCEPT
{
	return adc_busy(read_word(fd, IOCTL_ADC2_START));
}

uint16_t adc1_channel_read(int fd) KYRA_NOEXCEPT
{
	return read_word(fd, IOCTL_READ_REG6);
}

uint16_t adc2_channel_read(int fd) KYRA_NOEXCEPT
{
	return read_word(fd, IOCTL_READ_REG16);
}

int dac_value_conversion(uint16_t range, float voltage, uint16_t *code) KYRA_NOEXCEPT
{
	return kyra_convert::dac_volts_to_code(range, voltage, code) ? 0 : 1;
}

int dac_read_state(int fd) KYRA_NOEXCEPT
{
	return dac_busy(read_word(fd, IOCTL_READ_REG5));
}

uint16_t dac_read_configuration(int fd) KYRA_NOEXCEPT
{
	return read_word(fd, IOCTL_READ_DAC_CONFIG);
}

int dac_prepare_write_range_registerA(int fd, uint16_t data) KYRA_NOEXCEPT
{
	return dac_prepare_function_data(fd, data, KYRA_DAC_FN_RANGE_A);
}

int dac_prepare_write_range_registerB(int fd, uint16_t data) KYRA_NOEXCEPT
{
	return dac_prepare_function_data(fd, data, KYRA_DAC_FN_RANGE_B);
}

int dac_prepare_write_clr_code_register(int fd, uint16_t data) KYRA_NOEXCEPT
{
	return dac_prepare_function_data(fd, data, KYRA_DAC_FN_CLR_CODE);
}

int dac_prepare_soft_clr(int fd) KYRA_NOEXCEPT
{
	return dac_prepare_function(fd, KYRA_DAC_FN_SOFT_CLR);
}

int dac_soft_reset(int fd) KYRA_NOEXCEPT
{
	return dac_prepare_function(fd, KYRA_DAC_FN_RESET);
}

int dac_start_functions_execution(int fd) KYRA_NOEXCEPT
{
	return dac_control(fd, KYRA_DAC_CTL_EXECUTE);
}

int dac_prepare_data(int fd, uint16_t data) KYRA_NOEXCEPT
{
	write_word(fd, IOCTL_WRITE_REG3, data);
	return dac_read_state(fd);
}

int dac_write_data_to_channal(int fd, uint16_t channel, uint16_t rewrite) KYRA_NOEXCEPT
{
	return dac_control(fd, KYRA_DAC_CTL_DATA + KYRA_DAC_CTL_REWRITE * (rewrite & 1u) + (channel & 7u));
}

int dac_write_to_offset_register(int fd, uint16_t channel) KYRA_NOEXCEPT
{
	return dac_control(fd, KYRA_DAC_CTL_OFFSET + (channel & 7u));
}

int dac_write_to_gain_register(int fd, uint16_t channel) KYRA_NOEXCEPT
{
	return dac_control(fd, KYRA_DAC_CTL_GAIN + (channel & 7u));
}
