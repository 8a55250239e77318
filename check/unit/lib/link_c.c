// SPDX-License-Identifier: GPL-2.0-only
/* A C program that links libKYRA-PCI_LNX.a and calls it; no board needed. */
#include <stdio.h>

#include "libKYRA-PCI_LNX.h"

int main(void)
{
	float volts = 1.0f;
	uint16_t code = 0;

	if (adc_value_conversion(0, 4096, 1.0f, &volts) != 0 || volts != 0.0f ||
	    dac_value_conversion(2, 10.0f, &code) != 0 || code != 16383) {
		printf("link_c: unexpected conversion %g %u\n", volts, code);
		return 1;
	}
	return 0;
}
