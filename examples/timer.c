// SPDX-License-Identifier: MIT
/*
 * timer: lets a board's timer interrupt at 1000 Hz for one second and
 * counts the driver's signals (SIGUSR1), with the driver's commands.
 *
 *   timer [BOARD]                    default board 0
 *
 * The board's timer counts a 1 MHz clock: register 18 := period - 1 and
 * register 1 := 0x6300 interrupt every period microseconds; register 1 := 0
 * stops it; register 117 := 10 zeroes the count the timer port reads.
 * IOCTL_REGISTER_PROCESS_WIDE (words 0 and 1: the process id, low half
 * first) sends SIGUSR1 to this process for every interrupt and enables
 * them; IOCTL_DISABLE_INTERRUPTS disables them.  Signals pending together
 * merge, so the count may be below the board's.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <kyra_ioctl.h>

#define PERIOD_US 1000

static volatile sig_atomic_t interrupts;
static int fd;

static void count(int sig)
{
	(void)sig;
	interrupts++;
}

static void command(const char *what, unsigned long code, uint16_t *block)
{
	if (ioctl(fd, code, block) != 0) {
		fprintf(stderr, "timer: %s: %s\n", what, strerror(errno));
		exit(1);
	}
}

static void write_register(uint16_t reg, uint16_t value)
{
	uint16_t w[2] = { reg, value };

	command("write register", IOCTL_WRITE_REGISTER, w);
}

/* Sleeps for ms of wall time; signals do not cut it short. */
static void sleep_ms(long ms)
{
	struct timespec end;

	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += ms / 1000;
	end.tv_nsec += (ms % 1000) * 1000000L;
	if (end.tv_nsec >= 1000000000L) {
		end.tv_sec++;
		end.tv_nsec -= 1000000000L;
	}
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, NULL) == EINTR)
		;
}

int main(int argc, char **argv)
{
	char node[32];
	struct sigaction sa;
	uint32_t pid = (uint32_t)getpid();
	uint16_t w[2] = { (uint16_t)pid, (uint16_t)(pid >> 16) };
	uint16_t raised[1], period[1] = { PERIOD_US - 1 };

	snprintf(node, sizeof(node), KYRA_NODE_PREFIX "%s", argc > 1 ? argv[1] : "0");
	fd = open(node, O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "timer: %s: %s\n", node, strerror(errno));
		return 1;
	}
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = count;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sigaction(SIGUSR1, &sa, NULL);

	command("register", IOCTL_REGISTER_PROCESS_WIDE, w);
	write_register(117, 10);
	command("period", IOCTL_WRITE_REG18, period);
	write_register(1, 0x6300);
	sleep_ms(1000);
	write_register(1, 0);
	sleep_ms(100);		/* signals still on their way */
	command("timer count", IOCTL_READ_TIMER_PORT, raised);
	command("disable", IOCTL_DISABLE_INTERRUPTS, NULL);

	printf("%d interrupts counted in 1 s at %d Hz; the board raised %u\n", (int)interrupts,
	       1000000 / PERIOD_US, raised[0]);
	return close(fd) == 0 ? 0 : 1;
}
