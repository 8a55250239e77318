// SPDX-License-Identifier: MIT
/*
 * loopback: sets DAC channel 0 of a board to a voltage and reads it back on
 * ADC1 channel 0, through the loopback plug, with the C library alone.
 *
 *   loopback [BOARD [VOLTS]]        default board 0, 5.0 V
 *
 * The values a board needs (man 3 libKYRA-PCI_LNX): DAC range 0 (-10 V to
 * +10 V) is range register A 0x1600 and B 0x2400, for all eight channels;
 * the DAC starts with soft reset, clear code, soft clear; every prepare is
 * followed by a wait until the DAC is no longer busy and an execute.  The
 * ADC takes range 0, mode 0, coding 1 (offset binary); its result is the
 * low 13 bits.  A failed command shows only in errno: it is cleared before
 * each call and tested after it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <kyra_ioctl.h>
#include <libKYRA-PCI_LNX.h>

#define DAC_RANGE 0		/* -10 V to +10 V */
#define DAC_RANGE_A 0x1600
#define DAC_RANGE_B 0x2400
#define ADC_RANGE 0		/* -10 V to +10 V */
#define CHANNEL 0		/* DAC 0 is wired to ADC1 0 and ADC2 0 */
#define READY_LIMIT_S 1.0

static int fd;

static void fail(const char *what)
{
	fprintf(stderr, "loopback: %s: %s\n", what, errno ? strerror(errno) : "failed");
	exit(1);
}

static int checked(const char *what, int result)
{
	if (errno)
		fail(what);
	return result;
}

/* A library call under the errno rule: errno cleared before, tested after. */
#define CALL(what, expr) checked(what, (errno = 0, (expr)))

static double now_s(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

/* Polls state while busy, for at most READY_LIMIT_S. */
static void wait_ready(int busy, int (*state)(int), const char *what)
{
	double start = now_s();

	while (busy) {
		int late = now_s() - start > READY_LIMIT_S;

		busy = CALL(what, state(fd));
		if (busy && late) {
			errno = 0;
			fail(what);
		}
	}
}

static void dac_function(int busy, const char *what)
{
	wait_ready(busy, dac_read_state, what);
	CALL(what, dac_start_functions_execution(fd));
}

int main(int argc, char **argv)
{
	char node[32];
	float volts = argc > 2 ? strtof(argv[2], NULL) : 5.0f;
	float measured;
	uint16_t code, result;

	snprintf(node, sizeof(node), KYRA_NODE_PREFIX "%s", argc > 1 ? argv[1] : "0");
	fd = open(node, O_RDONLY);
	if (fd < 0)
		fail(node);
	if (dac_value_conversion(DAC_RANGE, volts, &code) != 0) {
		fprintf(stderr, "loopback: %g V is outside -10 V to +10 V\n", volts);
		return 2;
	}

	/* DAC start-up and range, then the channel. */
	dac_function(CALL("soft reset", dac_soft_reset(fd)), "soft reset");
	nanosleep(&(struct timespec){ 0, 1000000 }, NULL);	/* 1 ms */
	dac_function(CALL("clear code", dac_prepare_write_clr_code_register(fd, 0)), "clear code");
	dac_function(CALL("soft clear", dac_prepare_soft_clr(fd)), "soft clear");
	dac_function(CALL("range A", dac_prepare_write_range_registerA(fd, DAC_RANGE_A)), "range A");
	dac_function(CALL("range B", dac_prepare_write_range_registerB(fd, DAC_RANGE_B)), "range B");
	wait_ready(CALL("DAC data", dac_prepare_data(fd, code)), dac_read_state, "DAC data");
	CALL("DAC write", dac_write_data_to_channal(fd, CHANNEL, 1));

	/* One ADC1 conversion. */
	wait_ready(CALL("ADC range", adc1_set_range_one_channel(fd, CHANNEL, ADC_RANGE)),
		   adc1_read_state, "ADC range");
	wait_ready(CALL("ADC channel", adc1_set_channel_number_and_mode(fd, CHANNEL, 0, 1)),
		   adc1_read_state, "ADC channel");
	wait_ready(CALL("ADC start", adc1_channel_pusk(fd)), adc1_read_state, "ADC start");
	result = CALL("ADC read", adc1_channel_read(fd)) & 0x1FFF;
	adc_value_conversion(ADC_RANGE, result, 1.0f, &measured);

	printf("DAC channel %d set to %.4f V (code %u); ADC1 channel %d reads %.4f V (code %u)\n",
	       CHANNEL, volts, code, CHANNEL, measured, result);
	return close(fd) == 0 ? 0 : 1;
}
