// SPDX-License-Identifier: GPL-2.0-only
/*
 * mysleep: the busy wait of the timing programs.
 *
 * It spins on the time of day instead of sleeping, so that the process
 * stays on the processor and makes no system call that a signal could cut
 * short: the timer test counts its signals while it waits.  It measures
 * wall-clock time, so a change of the system clock during the wait
 * lengthens or shortens it.
 */
#ifndef KYRA_MYSLEEP_H
#define KYRA_MYSLEEP_H

#include <cstdint>

#include <sys/time.h>

/* Returns once ms milliseconds of wall-clock time have passed. */
inline void mysleep(std::uint16_t ms)
{
	struct timeval start;
	struct timeval now;
	double elapsed;

	gettimeofday(&start, nullptr);
	do {
		gettimeofday(&now, nullptr);
		elapsed = static_cast<long>(now.tv_sec - start.tv_sec) * 1000 +
			  static_cast<long>(now.tv_usec - start.tv_usec) / 1000.0;
	} while (ms > elapsed);
}

#endif /* KYRA_MYSLEEP_H */
