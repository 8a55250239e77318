// SPDX-License-Identifier: GPL-2.0-only
/*
 * testDSkyraLNX: digital-signal test of one KYRA-PCI board.
 *
 * Prints the board's identity and the direction of every channel, enables
 * the input groups that hold inputs, then drives each output channel to 1
 * in turn, from channel 64 down to channel 1, and prints the state of all
 * 64 inputs after each step.  A loopback plug wires outputs to inputs.
 *
 * Exit status: 0 after the usage text and after a complete run (the result
 * of close); 1 when the node cannot be opened.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console.h"
#include "kyra_ioctl.h"
#include "kyra_regs.h"

namespace {

int hKYRAPCI;
uint16_t data[544];
uint16_t dataDO[64];
uint16_t rsCode;
int i;
int ii;

const char *const usageText[] = {
	"",
	"arguments error",
	"",
	"call:",
	"",
	"   testDSkyra.exe sn",
	"",
	"            sn  - kyra-PCI sequence number",
	"",
	"Description:",
	"Test writes '1' sequentially into all existing digital output ",
	"channels. States of all DS are printed on the screen.",
	"The stub is needed for this test.",
	"",
	"",
	"in Russian:",
	"вызов:",
	"",
	"   testDSkyra.exe sn",
	"",
	"            sn  -  номер модуля",
	"",
	"Описание:",
	"Код '1' последовательно записывается во все существующие выходные ",
	"каналы. На экран выводится состояние всех разовых команд после ",
	"каждой записи.",
	"Тест работает с заглушкой.",
	"",
};

/*
 * A 64-entry print-out runs from channel 64 to channel 1 in four lines of
 * sixteen, each split into two groups of eight: after the entry of channel
 * n comes a space when n - 1 is a multiple of 8, a line end when it is a
 * multiple of 16.
 */
void after_entry(int channel)
{
	if ((channel - 1) % 8 == 0)
		std::putchar(' ');
	if ((channel - 1) % 16 == 0)
		std::putchar('\n');
}

/* The input-group enable bit of each sixteen channels that hold an input. */
uint16_t input_groups(const uint16_t *inputMap)
{
	uint16_t groups = KYRA_CTL_DI_ENABLE;

	for (int group = 3; group >= 0; group--) {
		for (int k = 16 * group; k < 16 * group + 16; k++) {
			if (inputMap[k] != 0) {
				groups |= 1u << group;
				break;
			}
		}
	}
	return groups;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		put_lines(usageText);
		end_with(kExitUsage);
	}

	hKYRAPCI = open_node_or_end(argv[1][0], "open error ");

	std::puts("\n\n=======KYRA-PCI: DO-DI test======");

	data[0] = 0;
	ioctl(hKYRAPCI, IOCTL_READ_REGISTER, data);
	std::printf("\nRID = 0x%x \n", data[0]);
	std::puts("");

	data[0] = KYRA_REG_TIMER_RESET;
	data[1] = KYRA_TIMER_RESET_CODE;
	ioctl(hKYRAPCI, IOCTL_WRITE_REGISTER, data);
	ioctl(hKYRAPCI, IOCTL_READ_TIMER_PORT, data);

	ioctl(hKYRAPCI, IOCTL_READ_DI_MAP, data);
	rsCode = input_groups(data);

	ioctl(hKYRAPCI, IOCTL_READ_DO_MAP, dataDO);

	std::puts("DS configuration (from 64.. to 1):");
	std::puts("==================================");
	std::puts("i - input DS");
	std::puts("o - output DS");
	std::puts("x - DS doesn't exist");
	for (i = 64; i >= 1; i--) {
		data[0] = static_cast<uint16_t>(i);
		ioctl(hKYRAPCI, IOCTL_READ_CHANNEL_KIND, data);
		switch (data[0]) {
		case 1:
			std::printf(" i");
			break;
		case 2:
			std::printf(" o");
			break;
		case 0:
			std::printf(" x");
			break;
		}
		after_entry(i);
	}
	std::puts("");

	data[0] = 1;
	data[1] = rsCode;
	ioctl(hKYRAPCI, IOCTL_WRITE_REGISTER, data);

	std::puts("=======DO======= =======DI=======");
	for (i = 64; i >= 1; i--) {
		if (dataDO[i - 1] == 0)
			continue;
		data[0] = static_cast<uint16_t>(i);
		ioctl(hKYRAPCI, IOCTL_SET_DO, data);
		sleep(1);
		std::printf("DO #%d = 1\n", i);
		for (ii = 64; ii >= 1; ii--) {
			data[0] = static_cast<uint16_t>(ii);
			ioctl(hKYRAPCI, IOCTL_READ_DI, data);
			std::printf(" %d", data[0]);
			after_entry(ii);
		}
		std::puts("");
		data[0] = static_cast<uint16_t>(i);
		ioctl(hKYRAPCI, IOCTL_CLEAR_DO, data);
	}

	end_with(close(hKYRAPCI));
}
