// SPDX-License-Identifier: GPL-2.0-only
// A C++ program that links libKYRA-PCI_LNX.a and calls it; no board needed.
#include <cstdio>

#include "libKYRA-PCI_LNX.h"

int main()
{
	float volts = 0.0f;
	uint16_t code = 0;

	if (adc_value_conversion(3, 8191, 1.0f, &volts) != 0 || volts != 9.998779296875f ||
	    dac_value_conversion(0, 0.0f, &code) != 0 || code != 8191) {
		std::printf("link_cpp: unexpected conversion %g %u\n", volts, code);
		return 1;
	}
	return 0;
}
