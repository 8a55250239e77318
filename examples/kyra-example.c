// SPDX-License-Identifier: MIT
/* Reads the ADC configuration of board 0 and converts one ADC code to volts. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <kyra_ioctl.h>
#include <libKYRA-PCI_LNX.h>

int main(void)
{
	int fd = open(KYRA_NODE_PREFIX "0", O_RDONLY);
	if (fd < 0) {
		perror(KYRA_NODE_PREFIX "0");
		return 1;
	}
	unsigned config = adc_read_configuration(fd);	/* bit n: ADC1 channel n, bit 8+n: ADC2 */
	float volts;
	if (adc_value_conversion(0, 6144, 1.0f, &volts) == 0)	/* range 0 is -10..+10 V */
		printf("ADC configuration 0x%04x; code 6144 is %.3f V\n", config, volts);
	return close(fd) == 0 ? 0 : 1;
}
