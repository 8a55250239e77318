// SPDX-License-Identifier: GPL-2.0-only
/*
 * testAdcDacKYRALNX: ADC/DAC loopback test of one KYRA-PCI board.
 *
 * Sets one DAC channel to the voltage given on the command line, then
 * converts once every fitted channel of ADC1 and ADC2 and prints the
 * measured voltages.  A loopback plug wires DAC outputs to ADC inputs, so
 * the table shows which inputs see the DAC output.
 *
 * Exit status: 0 after the usage text and after a complete run (the result
 * of close); 1 when the node cannot be opened; 2 DAC channel not fitted;
 * 3 DAC range unknown; 4 voltage outside the DAC range; 5 ADC range
 * unknown; 6 a converter that stays busy.
 */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console.h"
#include "kyra_ioctl.h"
#include "kyra_regs.h"
#include "libKYRA-PCI_LNX.h"
#include "mysleep.h"

namespace {

constexpr int kExitDacChannel = 2;
constexpr int kExitDacRange = 3;
constexpr int kExitVoltage = 4;
constexpr int kExitAdcRange = 5;
constexpr int kExitNotReady = 6;

/* A converter still busy this long after a command is taken to be stuck. */
constexpr long kReadyLimitNs = 1000000000L;

int hKYRAPCI;
uint16_t data[544];
uint16_t serialNumber;
int channelNumberDAC;
int rangeNumberDAC;
int rangeNumberADC;
float inputVolt;
uint16_t inputDACcode;
uint16_t configurationDAC;
uint16_t configurationADC;
int returnCode;
uint16_t code;
uint16_t rewrite;
int channelNumberADC;
uint16_t mode;
uint16_t coding;
uint16_t result;
float div_factor;
float outputVolt;

const char *const usageText[] = {
	"arguments error",
	"",
	"call:",
	"",
	"   testAdcDacKYRA.exe sn dc dr ar vlt",
	"   ",
	"            sn  - kyra-PCI sequence number(0..7)",
	"            dc  - DAC channel number(0..7)",
	"            dr  - DAC channel range (0..2)",
	"            ar  - ADC channels range(0..3)",
	"            vlt - voltage, V",
	"",
	"",
	"Description:",
	"The stub is needed for this test.",
	"Voltage 'vlt' from DAC channel #'dc' ",
	"comes to ADC channels accoding to the stub configuration.",
	"Results are printed on the screen.",
	"",
	"",
	"in Russian:",
	"вызов:",
	"",
	"   testAdcDacKYRA.exe sn dc dr ar vlt",
	"   ",
	"            sn  - (0..7)",
	"            dc  - номер канала ЦАП(0..7)",
	"            dr  - номер диапазона ЦАП (0..2)",
	"            ar  - номер диапазона для всех каналов АЦП(0..3)",
	"            vlt - напряжение, V",
	"",
	"",
	"Описание:",
	"Тест работает с заглушкой.",
	"Напряжение 'vlt' с выхода канала №'dc' ЦАП",
	"поступает на входы АЦП в соответствии с конфигурацией заглушки.",
	"Результаты преобразования АЦП по всем каналам выводятся на экран.",
	"",
};

/* DAC range dr: its line and the words of range registers A and B. */
struct DacRange {
	const char *line;
	uint16_t registerA;
	uint16_t registerB;
};

const DacRange dacRanges[] = {
	{ "DAC range: +/- 10V", 0x1600, 0x2400 },
	{ "DAC range: +/- 5V", 0x0600, 0x2400 },
	{ "DAC range: 0.. 10V", 0x0600, 0x2500 },
};

const char *const adcRangeLines[] = {
	"ADC range: +/- 10V",
	"ADC range: +/- 5V",
	"ADC range: +/- 2.5V",
	"ADC range: 0.. 10V",
};

/* The five library functions a table row uses, for one converter. */
struct Adc {
	const char *name;
	int (*set_range)(int, uint16_t, uint16_t);
	int (*set_channel_and_mode)(int, uint16_t, uint16_t, uint16_t);
	int (*start)(int);
	int (*read_state)(int);
	uint16_t (*read)(int);
	unsigned configuration_shift;
};

const Adc adc1 = { "ADC1", adc1_set_range_one_channel, adc1_set_channel_number_and_mode,
		   adc1_channel_pusk, adc1_read_state, adc1_channel_read, 0 };
const Adc adc2 = { "ADC2", adc2_set_range_one_channel, adc2_set_channel_number_and_mode,
		   adc2_channel_pusk, adc2_read_state, adc2_channel_read, 8 };

/*
 * "%d" of the argument's leading number, 0 without one.  A number beyond
 * int saturates, where sscanf would leave the value undefined; every such
 * value fails the checks that follow.
 */
int scan_int(const char *arg)
{
	char *end;

	long value = std::strtol(arg, &end, 10);
	if (end == arg)
		return 0;
	if (value > INT_MAX)
		return INT_MAX;
	if (value < INT_MIN)
		return INT_MIN;
	return static_cast<int>(value);
}

/* "%f" of the argument's leading number, 0.0 without one. */
float scan_float(const char *arg)
{
	char *end;
	float value = std::strtof(arg, &end);

	return end == arg ? 0.0f : value;
}

long monotonic_ns()
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long>(now.tv_sec) * 1000000000L + now.tv_nsec;
}

/*
 * Wait on state: as long as returnCode is non-zero, poll state and store its
 * result in returnCode.  The time is read before each poll, so the
 * converter gets one more poll after the limit has passed even when the
 * process was held off the processor for a while.
 */
void wait_on(int (*state)(int), const char *converter)
{
	long start = monotonic_ns();

	while (returnCode != 0) {
		bool late = monotonic_ns() - start > kReadyLimitNs;

		returnCode = state(hKYRAPCI);
		if (returnCode != 0 && late) {
			std::printf("\nEXIT: %s busy, no ready state within 1 s\n\n", converter);
			end_with(kExitNotReady);
		}
	}
}

void program_dac(const DacRange &range)
{
	returnCode = dac_soft_reset(hKYRAPCI);
	wait_on(dac_read_state, "DAC");
	dac_start_functions_execution(hKYRAPCI);
	mysleep(1);

	returnCode = dac_prepare_write_clr_code_register(hKYRAPCI, 0);
	wait_on(dac_read_state, "DAC");
	dac_start_functions_execution(hKYRAPCI);

	returnCode = dac_prepare_soft_clr(hKYRAPCI);
	wait_on(dac_read_state, "DAC");
	dac_start_functions_execution(hKYRAPCI);

	code = range.registerA;
	returnCode = dac_prepare_write_range_registerA(hKYRAPCI, code);
	wait_on(dac_read_state, "DAC");
	dac_start_functions_execution(hKYRAPCI);

	code = range.registerB;
	returnCode = dac_prepare_write_range_registerB(hKYRAPCI, code);
	wait_on(dac_read_state, "DAC");
	dac_start_functions_execution(hKYRAPCI);

	returnCode = dac_prepare_data(hKYRAPCI, inputDACcode);
	wait_on(dac_read_state, "DAC");

	rewrite = 1;
	dac_write_data_to_channal(hKYRAPCI, static_cast<uint16_t>(channelNumberDAC), rewrite);
}

/* One table: a row per channel, each conversion finished before the next. */
void measure(const Adc &adc)
{
	for (channelNumberADC = 0; channelNumberADC < 8; channelNumberADC++) {
		auto channel = static_cast<uint16_t>(channelNumberADC);

		if (!(configurationADC >> (channelNumberADC + adc.configuration_shift) & 1)) {
			std::printf("    %1x         x\n", channelNumberADC);
			continue;
		}
		returnCode = adc.set_range(hKYRAPCI, channel, static_cast<uint16_t>(rangeNumberADC));
		wait_on(adc.read_state, adc.name);
		mode = 0;
		coding = 1;
		returnCode = adc.set_channel_and_mode(hKYRAPCI, channel, mode, coding);
		wait_on(adc.read_state, adc.name);
		returnCode = adc.start(hKYRAPCI);
		wait_on(adc.read_state, adc.name);
		result = adc.read(hKYRAPCI) & KYRA_ADC_CODE_MASK;
		div_factor = 1.0f;
		adc_value_conversion(static_cast<uint16_t>(rangeNumberADC), result, div_factor, &outputVolt);
		std::printf("    %1x         %f\n", channelNumberADC, outputVolt);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 6) {
		put_lines(usageText);
		end_with(kExitUsage);
	}

	hKYRAPCI = open_node_or_end(argv[1][0], "Module KYRA-PCI wasn't detected.");

	inputVolt = scan_float(argv[5]);
	rangeNumberADC = scan_int(argv[4]);
	rangeNumberDAC = scan_int(argv[3]);
	channelNumberDAC = scan_int(argv[2]);

	std::puts("\n\n==KYRA-PCI: DAC-ADC test===");

	data[0] = 0;
	ioctl(hKYRAPCI, IOCTL_READ_REGISTER, data);
	std::printf("\nRID = 0x%x \n", data[0]);
	ioctl(hKYRAPCI, IOCTL_READ_RESOURCES, data);
	std::printf("PLX address = 0x%04x\n", data[0]);
	std::printf("IO address = 0x%04x\n", data[1]);
	std::printf("IRQ = 0x%x\n", data[2]);
	ioctl(hKYRAPCI, IOCTL_READ_SERIAL_NUMBER, &serialNumber);
	std::printf("serial number = %05d\n", serialNumber);
	std::puts("");
	std::puts("==========DAC==============");

	configurationDAC = dac_read_configuration(hKYRAPCI);
	std::printf("DAC configuration code = 0x%x\n", configurationDAC);
	std::printf("channel  # = %d\n", channelNumberDAC);
	/* The configuration word has bits for channels 0..15 only. */
	if (channelNumberDAC < 0 || channelNumberDAC > 15 ||
	    !(configurationDAC >> channelNumberDAC & 1)) {
		std::puts("\nEXIT: DAC channel  # error\n");
		end_with(kExitDacChannel);
	}

	if (rangeNumberDAC < 0 || rangeNumberDAC > 2) {
		std::puts("\nEXIT: DAC range error\n");
		end_with(kExitDacRange);
	}
	const DacRange &dacRange = dacRanges[rangeNumberDAC];
	std::puts(dacRange.line);

	std::printf("voltage = %f\n\n", inputVolt);
	returnCode = dac_value_conversion(static_cast<uint16_t>(rangeNumberDAC), inputVolt, &inputDACcode);
	if (returnCode != 0) {
		std::puts("EXIT: voltage error\n");
		end_with(kExitVoltage);
	}

	program_dac(dacRange);
	std::puts("");

	if (rangeNumberADC < 0 || rangeNumberADC > 3) {
		std::puts("\nEXIT: ADC range error\n");
		end_with(kExitAdcRange);
	}
	std::puts(adcRangeLines[rangeNumberADC]);

	configurationADC = adc_read_configuration(hKYRAPCI);
	std::printf("ADC configuration code = 0x%04x\n", configurationADC);
	std::puts("");

	std::puts("==========ADC1=============");
	std::puts("channel #     voltage");
	measure(adc1);

	std::puts("\n==========ADC2=============");
	std::puts("channel #     voltage");
	measure(adc2);

	end_with(close(hKYRAPCI));
}
