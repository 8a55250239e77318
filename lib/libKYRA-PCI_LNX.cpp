// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * libKYRA-PCI_LNX: user-mode access library of the KYRA-PCI board.
 *
 * Every board function builds its argument blocks on its own stack, issues
 * its commands through ioctl() in the sequences of kyra_protocol.h (which
 * the C++ layer shares) and derives its result from the words the driver
 * hands back.  A word left for the driver to fill starts at 0, so a failed
 * read gives a defined result.  The result of ioctl is never tested: every
 * command of a sequence is issued, and the last call's result is the one
 * returned where the result is a call result.
 */
#include "libKYRA-PCI_LNX.h"

#include <sys/ioctl.h>

#include "kyra_convert.h"
#include "kyra_protocol.h"

namespace {

using namespace kyra_protocol;

/* Issues one driver command on the block that starts at word 0. */
struct Ioctl {
	int fd;
	int operator()(unsigned long code, uint16_t *block) const noexcept
	{
		return ::ioctl(fd, code, block);
	}
};

/* The caller's four ranges go in a copy, which takes the state word. */
int adc_set_ranges(int fd, unsigned long code, const uint16_t *ranges) noexcept
{
	uint16_t block[4] = { ranges[0], ranges[1], ranges[2], ranges[3] };

	return adc_setup(Ioctl{ fd }, code, block);
}

int adc_set_range_one(int fd, const Adc &adc, uint16_t channel, uint16_t range) noexcept
{
	uint16_t block[2] = { channel, range };

	return adc_setup(Ioctl{ fd }, adc.set_range, block);
}

int adc_set_channel(int fd, const Adc &adc, uint16_t channel, uint16_t mode, uint16_t coding) noexcept
{
	uint16_t block[3] = { channel, mode, coding };

	return adc_setup(Ioctl{ fd }, adc.set_channel, block);
}

} // namespace

int init_tmr(int fd, uint16_t a, uint16_t b, uint16_t c) KYRA_NOEXCEPT
{
	write_word(Ioctl{ fd }, IOCTL_WRITE_REG18, a);
	write_word(Ioctl{ fd }, IOCTL_WRITE_TIMER_PORT, b);
	return write_word(Ioctl{ fd }, IOCTL_WRITE_REG2, c);
}

int adc_value_conversion(uint16_t range, uint16_t code, float div_factor,
			 float *voltage) KYRA_NOEXCEPT
{
	return kyra_convert::adc_code_to_volts(range, code, div_factor, voltage) ? 0 : 1;
}

uint16_t adc_read_configuration(int fd) KYRA_NOEXCEPT
{
	return read_word(Ioctl{ fd }, IOCTL_READ_ADC_CONFIG);
}

int adc1_read_state(int fd) KYRA_NOEXCEPT
{
	return adc_busy(read_word(Ioctl{ fd }, kAdc[0].state));
}

int adc2_read_state(int fd) KYRA_NOEXCEPT
{
	return adc_busy(read_word(Ioctl{ fd }, kAdc[1].state));
}

int adc1_set_range_channels_0_3(int fd, const uint16_t *ranges) KYRA_NOEXCEPT
{
	return adc_set_ranges(fd, kAdc[0].set_ranges[0], ranges);
}

int adc2_set_range_channels_0_3(int fd, const uint16_t *ranges) KYRA_NOEXCEPT
{
	return adc_set_ranges(fd, kAdc[1].set_ranges[0], ranges);
}

int adc1_set_range_channels_4_7(int fd, const uint16_t *ranges) KYRA_NOEXCEPT
{
	return adc_set_ranges(fd, kAdc[0].set_ranges[1], ranges);
}

int adc2_set_range_channels_4_7(int fd, const uint16_t *ranges) KYRA_NOEXCEPT
{
	return adc_set_ranges(fd, kAdc[1].set_ranges[1], ranges);
}

int adc1_set_range_one_channel(int fd, uint16_t channel, uint16_t range) KYRA_NOEXCEPT
{
	return adc_set_range_one(fd, kAdc[0], channel, range);
}

int adc2_set_range_one_channel(int fd, uint16_t channel, uint16_t range) KYRA_NOEXCEPT
{
	return adc_set_range_one(fd, kAdc[1], channel, range);
}

int adc1_set_channel_number_and_mode(int fd, uint16_t channel, uint16_t mode,
				     uint16_t coding) KYRA_NOEXCEPT
{
	return adc_set_channel(fd, kAdc[0], channel, mode, coding);
}

int adc2_set_channel_number_and_mode(int fd, uint16_t channel, uint16_t mode,
				     uint16_t coding) KYRA_NOEXCEPT
{
	return adc_set_channel(fd, kAdc[1], channel, mode, coding);
}

int adc1_channel_pusk(int fd) KYRA_NOEXCEPT
{
	return adc_busy(read_word(Ioctl{ fd }, kAdc[0].start));
}

int adc2_channel_pusk(int fd) KYRA_NOEXCEPT
{
	return adc_busy(read_word(Ioctl{ fd }, kAdc[1].start));
}

uint16_t adc1_channel_read(int fd) KYRA_NOEXCEPT
{
	return read_word(Ioctl{ fd }, kAdc[0].result);
}

uint16_t adc2_channel_read(int fd) KYRA_NOEXCEPT
{
	return read_word(Ioctl{ fd }, kAdc[1].result);
}

int dac_value_conversion(uint16_t range, float voltage, uint16_t *code) KYRA_NOEXCEPT
{
	return kyra_convert::dac_volts_to_code(range, voltage, code) ? 0 : 1;
}

int dac_read_state(int fd) KYRA_NOEXCEPT
{
	return dac_state(Ioctl{ fd });
}

uint16_t dac_read_configuration(int fd) KYRA_NOEXCEPT
{
	return read_word(Ioctl{ fd }, IOCTL_READ_DAC_CONFIG);
}

int dac_prepare_write_range_registerA(int fd, uint16_t data) KYRA_NOEXCEPT
{
	return dac_prepare_function_data(Ioctl{ fd }, data, KYRA_DAC_FN_RANGE_A);
}

int dac_prepare_write_range_registerB(int fd, uint16_t data) KYRA_NOEXCEPT
{
	return dac_prepare_function_data(Ioctl{ fd }, data, KYRA_DAC_FN_RANGE_B);
}

int dac_prepare_write_clr_code_register(int fd, uint16_t data) KYRA_NOEXCEPT
{
	return dac_prepare_function_data(Ioctl{ fd }, data, KYRA_DAC_FN_CLR_CODE);
}

int dac_prepare_soft_clr(int fd) KYRA_NOEXCEPT
{
	return dac_prepare_function(Ioctl{ fd }, KYRA_DAC_FN_SOFT_CLR);
}

int dac_soft_reset(int fd) KYRA_NOEXCEPT
{
	return dac_prepare_function(Ioctl{ fd }, KYRA_DAC_FN_RESET);
}

int dac_start_functions_execution(int fd) KYRA_NOEXCEPT
{
	return dac_control(Ioctl{ fd }, KYRA_DAC_CTL_EXECUTE);
}

int dac_prepare_data(int fd, uint16_t data) KYRA_NOEXCEPT
{
	return kyra_protocol::dac_prepare_data(Ioctl{ fd }, data);
}

int dac_write_data_to_channal(int fd, uint16_t channel, uint16_t rewrite) KYRA_NOEXCEPT
{
	return dac_control(Ioctl{ fd }, dac_channel_write(channel, rewrite));
}

int dac_write_to_offset_register(int fd, uint16_t channel) KYRA_NOEXCEPT
{
	return dac_control(Ioctl{ fd }, KYRA_DAC_CTL_OFFSET + (channel & 7u));
}

int dac_write_to_gain_register(int fd, uint16_t channel) KYRA_NOEXCEPT
{
	return dac_control(Ioctl{ fd }, KYRA_DAC_CTL_GAIN + (channel & 7u));
}
