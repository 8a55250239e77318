/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The open mode, as a C program of the library's users sees it: every
 * command (an ioctl) works on a node opened O_RDONLY, O_WRONLY or O_RDWR
 * alike, and the interrupt count, a read(2), needs read access.  On the
 * default loopback board (DAC channel n to both ADCs' channel n).
 * A C program here also shows that check/guest/ builds C.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <kyra_ioctl.h>
#include <libKYRA-PCI_LNX.h>

static int failed;

static void check(int ok, const char *mode, const char *what)
{
	printf("%s %s: %s\n", ok ? "PASS" : "FAIL", mode, what);
	if (!ok)
		failed = 1;
}

/* Polls state while busy, for at most 1000 polls. */
static int ready(int fd, int busy, int (*state)(int))
{
	for (int i = 0; busy && i < 1000; i++)
		busy = state(fd);
	return !busy && errno == 0;
}

int main(void)
{
	const struct {
		const char *name;
		int flags;
	} modes[] = { { "O_RDONLY", O_RDONLY }, { "O_WRONLY", O_WRONLY }, { "O_RDWR", O_RDWR } };

	for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); i++) {
		const char *m = modes[i].name;
		int fd = open(KYRA_NODE_PREFIX "0", modes[i].flags);
		check(fd >= 0, m, "open");
		if (fd < 0)
			continue;
		/* A write command (the DAC code of 2.5 V to channel 1) and a read one. */
		uint16_t code;
		dac_value_conversion(0, 2.5f, &code);
		errno = 0;
		int ok = ready(fd, dac_prepare_write_range_registerA(fd, 0x1600), dac_read_state) &&
			 dac_start_functions_execution(fd) >= 0 &&
			 ready(fd, dac_prepare_write_range_registerB(fd, 0x2400), dac_read_state) &&
			 dac_start_functions_execution(fd) >= 0 &&
			 ready(fd, dac_prepare_data(fd, code), dac_read_state) &&
			 dac_write_data_to_channal(fd, 1, 1) >= 0 && errno == 0;
		check(ok, m, "the DAC written through ioctl");
		errno = 0;
		ok = ready(fd, adc1_set_range_one_channel(fd, 1, 0), adc1_read_state) &&
		     ready(fd, adc1_set_channel_number_and_mode(fd, 1, 0, 1), adc1_read_state) &&
		     ready(fd, adc1_channel_pusk(fd), adc1_read_state);
		float volts = 0;
		uint16_t result = adc1_channel_read(fd) & 0x1FFF;
		ok = ok && errno == 0 && adc_value_conversion(0, result, 1.0f, &volts) == 0 &&
		     volts > 2.49f && volts < 2.51f;
		check(ok, m, "ADC1 channel 1 reads it back through ioctl");
		/* The interrupt count: EAGAIN (none yet) with read access, EBADF without. */
		struct kyra_irq_count rec;
		fcntl(fd, F_SETFL, O_NONBLOCK);
		errno = 0;
		ssize_t got = read(fd, &rec, sizeof(rec));
		int want = modes[i].flags == O_WRONLY ? EBADF : EAGAIN;
		check(got < 0 && errno == want, m, want == EBADF ? "no count read (EBADF)" : "the count read (EAGAIN)");
		close(fd);
	}
	return failed;
}
