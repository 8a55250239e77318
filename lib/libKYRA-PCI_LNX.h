/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * libKYRA-PCI_LNX: user-mode access library of the KYRA-PCI board.
 *
 * Every board function takes the descriptor of an open /dev/kyraPCI_n node,
 * issues one to three driver commands and returns one of:
 *   busy flag       int 0/1: 1 when the tested bits of the returned word are set
 *   register word   the 16-bit word the driver returned, unmasked
 *   call result     the last ioctl's result (0, or -1 with errno set)
 *   status          0 converted and stored, 1 input rejected, nothing stored
 * A failed read leaves the word as the library set it: 0 for a word left to
 * the driver, the first input word for the ADC set-up functions, the
 * function code (bit 7 clear) for the DAC prepare functions that write one.
 * The library keeps no state, allocates nothing and never waits.
 */
#ifndef LIBKYRA_PCI_LNX_H
#define LIBKYRA_PCI_LNX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KYRA_NOEXCEPT noexcept	/* no function throws */
#else
#define KYRA_NOEXCEPT
#endif

/* Timer: IOCTL_WRITE_REG18 {a}, IOCTL_WRITE_TIMER_PORT {b}, IOCTL_WRITE_REG2 {c}; call result of the third. */
int init_tmr(int fd, uint16_t a, uint16_t b, uint16_t c) KYRA_NOEXCEPT;

/* Code to volts: k * (S * code / 8192 - O) for range 0..3; status (1 for range > 3 or code > 8191). */
int adc_value_conversion(uint16_t range, uint16_t code, float div_factor, float *voltage) KYRA_NOEXCEPT;
/* IOCTL_READ_ADC_CONFIG: register 33, unmasked. */
uint16_t adc_read_configuration(int fd) KYRA_NOEXCEPT;
/* IOCTL_READ_REG7: busy flag of the whole ADC1 state word. */
int adc1_read_state(int fd) KYRA_NOEXCEPT;
/* IOCTL_READ_REG17: busy flag of the whole ADC2 state word. */
int adc2_read_state(int fd) KYRA_NOEXCEPT;
/* IOCTL_ADC1_SET_RANGE_0_3 {r0..r3}: busy flag of the returned state word; ranges only read. */
int adc1_set_range_channels_0_3(int fd, const uint16_t *ranges) KYRA_NOEXCEPT;
/* IOCTL_ADC2_SET_RANGE_0_3 {r0..r3}: busy flag of the returned state word; ranges only read. */
int adc2_set_range_channels_0_3(int fd, const uint16_t *ranges) KYRA_NOEXCEPT;
/* IOCTL_ADC1_SET_RANGE_4_7 {r0..r3}: busy flag of the returned state word; ranges only read. */
int adc1_set_range_channels_4_7(int fd, const uint16_t *ranges) KYRA_NOEXCEPT;
/* IOCTL_ADC2_SET_RANGE_4_7 {r0..r3}: busy flag of the returned state word; ranges only read. */
int adc2_set_range_channels_4_7(int fd, const uint16_t *ranges) KYRA_NOEXCEPT;
/* IOCTL_ADC1_SET_RANGE_ONE {channel, range}: busy flag of the returned state word. */
int adc1_set_range_one_channel(int fd, uint16_t channel, uint16_t range) KYRA_NOEXCEPT;
/* IOCTL_ADC2_SET_RANGE_ONE {channel, range}: busy flag of the returned state word. */
int adc2_set_range_one_channel(int fd, uint16_t channel, uint16_t range) KYRA_NOEXCEPT;
/* IOCTL_ADC1_SET_CHANNEL_MODE {channel, mode, coding}: busy flag of the returned state word. */
int adc1_set_channel_number_and_mode(int fd, uint16_t channel, uint16_t mode, uint16_t coding) KYRA_NOEXCEPT;
/* IOCTL_ADC2_SET_CHANNEL_MODE {channel, mode, coding}: busy flag of the returned state word. */
int adc2_set_channel_number_and_mode(int fd, uint16_t channel, uint16_t mode, uint16_t coding) KYRA_NOEXCEPT;
/* IOCTL_ADC1_START: busy flag of the returned state word. */
int adc1_channel_pusk(int fd) KYRA_NOEXCEPT;
/* IOCTL_ADC2_START: busy flag of the returned state word. */
int adc2_channel_pusk(int fd) KYRA_NOEXCEPT;
/* IOCTL_READ_REG6: ADC1 result word, all 16 bits. */
uint16_t adc1_channel_read(int fd) KYRA_NOEXCEPT;
/* IOCTL_READ_REG16: ADC2 result word, all 16 bits. */
uint16_t adc2_channel_read(int fd) KYRA_NOEXCEPT;

/*
 * Volts to a 14-bit code for range 0..2; status (1 outside the range, for
 * NaN, or range > 2).  The code is truncated: its voltage is up to one
 * whole code below volts, never above (-7.5 V in range 0: code 2047,
 * -7.501068 V).  The C++ API's kyra::dac_code_nearest gives the nearest.
 */
int dac_value_conversion(uint16_t range, float voltage, uint16_t *code) KYRA_NOEXCEPT;
/* IOCTL_READ_REG5: busy flag of bit 7 of the DAC status. */
int dac_read_state(int fd) KYRA_NOEXCEPT;
/* IOCTL_READ_DAC_CONFIG: register 32, unmasked. */
uint16_t dac_read_configuration(int fd) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG3 {data}, IOCTL_WRITE_REG4 {12}, IOCTL_READ_REG5 into that word: busy flag of bit 7. */
int dac_prepare_write_range_registerA(int fd, uint16_t data) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG3 {data}, IOCTL_WRITE_REG4 {10}, IOCTL_READ_REG5 into that word: busy flag of bit 7. */
int dac_prepare_write_range_registerB(int fd, uint16_t data) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG3 {data}, IOCTL_WRITE_REG4 {1}, IOCTL_READ_REG5 into that word: busy flag of bit 7. */
int dac_prepare_write_clr_code_register(int fd, uint16_t data) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG4 {2}, IOCTL_READ_REG5 into that word: busy flag of bit 7. */
int dac_prepare_soft_clr(int fd) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG4 {15}, IOCTL_READ_REG5 into that word: busy flag of bit 7. */
int dac_soft_reset(int fd) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG5 {0x08}: call result. */
int dac_start_functions_execution(int fd) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG3 {data}, IOCTL_READ_REG5 into a separate word: busy flag of bit 7. */
int dac_prepare_data(int fd, uint16_t data) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG5 {0x80 + 0x10 * (rewrite & 1) + (channel & 7)}: call result. */
int dac_write_data_to_channal(int fd, uint16_t channel, uint16_t rewrite) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG5 {0x40 + (channel & 7)}: call result. */
int dac_write_to_offset_register(int fd, uint16_t channel) KYRA_NOEXCEPT;
/* IOCTL_WRITE_REG5 {0x20 + (channel & 7)}: call result. */
int dac_write_to_gain_register(int fd, uint16_t channel) KYRA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIBKYRA_PCI_LNX_H */
