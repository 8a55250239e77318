// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * The board's command sequences, written once for both libraries: which
 * commands an ADC step or a DAC function takes, in which order, on which
 * words, and what their answers mean.  issue(code, block) sends one driver
 * command on block and returns the ioctl's result.  libKYRA-PCI_LNX issues
 * through ioctl() and carries on past a failed command (its callers look at
 * errno); the C++ layer issues through Board::Impl::command(), which throws
 * at the first failure, so a sequence stops there.  Private to the
 * libraries; not installed.
 */
#ifndef KYRA_PROTOCOL_H
#define KYRA_PROTOCOL_H

#include <cstdint>

#include "kyra_ioctl.h"
#include "kyra_regs.h"

namespace kyra_protocol {

/* A converter state word means busy when any bit is set. */
inline int adc_busy(uint16_t state) noexcept
{
	return state != 0;
}

/* The DAC status means busy while bit 7 is set; no other bit counts. */
inline int dac_busy(uint16_t status) noexcept
{
	return (status & KYRA_DAC_STAT_BUSY) != 0;
}

/* The commands of one ADC. */
struct Adc {
	unsigned long set_range;	/* {channel, range}: state word back */
	unsigned long set_channel;	/* {channel, mode, coding}: state word back */
	unsigned long start;		/* {}: state word back */
	unsigned long state;		/* the state word */
	unsigned long result;		/* the result word, all 16 bits */
	unsigned long set_ranges[2];	/* {r0..r3} of channels 0-3, 4-7: state word back */
};

constexpr Adc kAdc[2] = {
	{ IOCTL_ADC1_SET_RANGE_ONE, IOCTL_ADC1_SET_CHANNEL_MODE, IOCTL_ADC1_START, IOCTL_READ_REG7,
	  IOCTL_READ_REG6, { IOCTL_ADC1_SET_RANGE_0_3, IOCTL_ADC1_SET_RANGE_4_7 } },
	{ IOCTL_ADC2_SET_RANGE_ONE, IOCTL_ADC2_SET_CHANNEL_MODE, IOCTL_ADC2_START, IOCTL_READ_REG17,
	  IOCTL_READ_REG16, { IOCTL_ADC2_SET_RANGE_0_3, IOCTL_ADC2_SET_RANGE_4_7 } },
};

/* A one-word command whose word the driver fills; 0 if it does not. */
template <typename Issue>
uint16_t read_word(Issue &&issue, unsigned long code)
{
	uint16_t word = 0;

	issue(code, &word);
	return word;
}

/* A one-word command that hands value to the driver; the call result. */
template <typename Issue>
int write_word(Issue &&issue, unsigned long code, uint16_t value)
{
	return issue(code, &value);
}

/* ADC set-up: the driver returns the converter's state word in word 0. */
template <typename Issue>
int adc_setup(Issue &&issue, unsigned long code, uint16_t *block)
{
	issue(code, block);
	return adc_busy(block[0]);
}

/*
 * Function code to register 4, then the status read into the same word: if
 * the read fails the word still holds the code, whose bit 7 is clear.
 */
template <typename Issue>
int dac_prepare_function(Issue &&issue, uint16_t function)
{
	uint16_t word = function;

	issue(IOCTL_WRITE_REG4, &word);
	issue(IOCTL_READ_REG5, &word);
	return dac_busy(word);
}

/* Data word to register 3 first, for the functions that take one. */
template <typename Issue>
int dac_prepare_function_data(Issue &&issue, uint16_t data, uint16_t function)
{
	write_word(issue, IOCTL_WRITE_REG3, data);
	return dac_prepare_function(issue, function);
}

/* The DAC's busy flag, read on its own. */
template <typename Issue>
int dac_state(Issue &&issue)
{
	return dac_busy(read_word(issue, IOCTL_READ_REG5));
}

/* A channel's data word to register 3, then the busy flag. */
template <typename Issue>
int dac_prepare_data(Issue &&issue, uint16_t data)
{
	write_word(issue, IOCTL_WRITE_REG3, data);
	return dac_state(issue);
}

/* Register 5 written: the execute step of a DAC function or channel write. */
template <typename Issue>
int dac_control(Issue &&issue, unsigned int control)
{
	return write_word(issue, IOCTL_WRITE_REG5, static_cast<uint16_t>(control));
}

/* The word that writes the data word to channel, rewriting it when rewrite. */
constexpr unsigned int dac_channel_write(uint16_t channel, uint16_t rewrite)
{
	return KYRA_DAC_CTL_DATA + KYRA_DAC_CTL_REWRITE * (rewrite & 1u) + (channel & 7u);
}

} // namespace kyra_protocol

#endif /* KYRA_PROTOCOL_H */
