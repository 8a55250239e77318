// SPDX-License-Identifier: GPL-2.0-only
/*
 * testTMRkyraLNX: timer interrupt test of board 0.
 *
 * Registers the process for the board's interrupt signal, lets the timer
 * raise interrupts at 1000 Hz for two seconds in each of two modes and
 * prints how many signals arrived; the first mode also reads the board's
 * interrupt count from the timer port and prints how many were missed.
 *
 * Exit status: 0 after the call text and after a complete run (the result
 * of close); 1 when the node cannot be opened; 2 when the process id does
 * not fit the 16-bit word that carries it to the driver.
 */
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console.h"
#include "kyra_ioctl.h"
#include "kyra_regs.h"
#include "mysleep.h"

namespace {

constexpr int kExitPid = 2;


/* Set before any handler is installed; the handler only reads it. */
int hKYRAPCI;
uint16_t data[10];
uint16_t serialNumber;
/*
 * The handler's and the main flow's shared state.  The main flow zeroes
 * InterruptNumber before the interrupts start and reads both only after they
 * have stopped and settled; volatile makes each of its reads go to memory.
 */
volatile std::sig_atomic_t InterruptNumber;
volatile uint16_t timerRegistryCode;
struct sigaction action;

/* The driver writes the timer port's word into the variable itself. */
uint16_t *timer_registry_block()
{
	return const_cast<uint16_t *>(&timerRegistryCode);
}

void hINTdiv(int)
{
	int savedErrno = errno;

	InterruptNumber = InterruptNumber + 1;
	ioctl(hKYRAPCI, IOCTL_READ_TIMER_PORT, timer_registry_block());
	errno = savedErrno;
}

void hINTcmp(int)
{
	InterruptNumber = InterruptNumber + 1;
}

void install(void (*handler)(int))
{
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	action.sa_flags = 0;
	sigaction(SIGUSR1, &action, nullptr);
}

void write_register(uint16_t reg, uint16_t value)
{
	data[0] = reg;
	data[1] = value;
	ioctl(hKYRAPCI, IOCTL_WRITE_REGISTER, data);
}

void write_word(unsigned long command, uint16_t value)
{
	data[0] = value;
	ioctl(hKYRAPCI, command, data);
}

} // namespace

int main(int argc, char **)
{
	std::puts("\n\n=======KYRA-PCI: Timer test ===========");
	std::puts("\n\nTask description:");
	std::puts("- device number 0;");
	std::puts("- timer interrupts frequency 1000 Hz;");
	std::puts("- measuring time - about 2 sec;");
	std::puts("- it's necesary to receive number of interrupts(~2000).");

	if (argc > 1) {
		std::puts("call:\n>testTMRkyra.exe\n");
		end_with(kExitUsage);
	}

	/*
	 * The driver takes the process id from one 16-bit word: a wider id
	 * would register whichever process has its low 16 bits.
	 */
	pid_t pid = getpid();
	if (pid > 0xFFFF) {
		std::printf("\nEXIT: process id %ld does not fit in 16 bits, "
			    "the board's signal cannot be registered for it\n\n",
			    static_cast<long>(pid));
		end_with(kExitPid);
	}

	hKYRAPCI = open_node_or_end('0', "\nModule KYRA-PCI wasn't detected.\n");

	std::puts("\n\nModule description:");
	data[0] = 0;
	ioctl(hKYRAPCI, IOCTL_READ_REGISTER, data);
	std::printf("RID = 0x%x \n", data[0]);
	ioctl(hKYRAPCI, IOCTL_READ_SERIAL_NUMBER, &serialNumber);
	std::printf("serial number = %05d\n", serialNumber);
	ioctl(hKYRAPCI, IOCTL_READ_RESOURCES, data);
	std::printf("PLX address = 0x%04x\n", data[0]);
	std::printf("IO address = 0x%04x\n", data[1]);
	std::printf("IRQ # = 0x%x\n", data[2]);
	std::puts("");

	write_register(KYRA_REG_TIMER_RESET, KYRA_TIMER_RESET_CODE);
	ioctl(hKYRAPCI, IOCTL_READ_TIMER_PORT, data);

	std::puts("\n=======RDIVT interrupts (~2 sec)========");
	InterruptNumber = 0;
	install(hINTdiv);
	write_word(IOCTL_REGISTER_PROCESS, static_cast<uint16_t>(pid));
	write_word(IOCTL_WRITE_REG18, 999);
	write_word(IOCTL_WRITE_REG2, 0xFFFF);
	write_register(KYRA_REG_CONTROL, KYRA_TIMER_DIVIDER);
	mysleep(2000);
	write_register(KYRA_REG_CONTROL, 0);
	mysleep(500);
	ioctl(hKYRAPCI, IOCTL_READ_TIMER_PORT, timer_registry_block());
	write_register(KYRA_REG_TIMER_RESET, KYRA_TIMER_RESET_CODE);
	std::int32_t counted = InterruptNumber;
	std::int32_t missing = static_cast<std::int32_t>(timerRegistryCode) - counted;
	std::puts("");
	std::printf("interrupts number = %ld \n", static_cast<long>(counted));
	std::printf("missing interrupts number = %ld \n", static_cast<long>(missing));
	std::puts("");
	ioctl(hKYRAPCI, IOCTL_READ_TIMER_PORT, data);

	std::puts("\n=======TMRCMP interrupts(~2 sec)========");
	InterruptNumber = 0;
	install(hINTcmp);
	write_word(IOCTL_WRITE_REG18, 0);
	write_word(IOCTL_WRITE_REG2, 999);
	write_register(KYRA_REG_CONTROL, KYRA_TIMER_COMPARE);
	mysleep(2000);
	write_register(KYRA_REG_CONTROL, 0);
	mysleep(500);
	std::puts("");
	std::printf("interrupts number = %ld \n", static_cast<long>(InterruptNumber));
	std::puts("\n");

	ioctl(hKYRAPCI, IOCTL_DISABLE_INTERRUPTS, data);
	end_with(close(hKYRAPCI));
}
