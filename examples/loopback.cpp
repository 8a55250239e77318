// SPDX-License-Identifier: MIT
//
// loopback: sets DAC channel 0 of a board to a voltage and reads it back on
// ADC1 and ADC2 channel 0, through the loopback plug, with the C++ API.
//
//   loopback++ [BOARD [VOLTS]]      default board 0, 5.0 V
#include <cstdio>
#include <cstdlib>

#include <kyra/kyra.hpp>

int main(int argc, char **argv)
{
	unsigned slot = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
	double volts = argc > 2 ? std::atof(argv[2]) : 5.0;

	try {
		kyra::Board board(slot);
		board.dac_set_range(kyra::DacRange::bipolar_10v);
		board.dac_write(0, volts);
		for (kyra::Adc adc : { kyra::Adc::adc1, kyra::Adc::adc2 })
			std::printf("DAC channel 0 set to %.4f V; ADC%d channel 0 reads %.4f V\n", volts,
				    static_cast<int>(adc), board.adc_read(adc, 0, kyra::AdcRange::bipolar_10v));
		board.close();
	} catch (const kyra::Error &e) {
		std::fprintf(stderr, "loopback++: %s\n", e.what());
		return 1;
	}
	return 0;
}
