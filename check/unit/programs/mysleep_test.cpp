// SPDX-License-Identifier: GPL-2.0-only
// The busy wait on the real clock: it waits at least as long as asked,
// and not grossly longer (a loaded machine may hold it off the processor).
// The check reads the same clock as the wait, around it, so "at least" is
// exact to the clock's microsecond.
#include <cstdint>

#include <sys/time.h>

#include <gtest/gtest.h>

#include "mysleep.h"

namespace {

std::int64_t wall_microseconds()
{
	struct timeval now;

	gettimeofday(&now, nullptr);
	return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

TEST(Mysleep, WaitsAtLeastTheTimeAsked)
{
	for (std::uint16_t ms : { 0, 1, 30 }) {
		std::int64_t start = wall_microseconds();
		mysleep(ms);
		std::int64_t took = wall_microseconds() - start;
		EXPECT_GE(took, ms * 1000) << ms << " ms";
		EXPECT_LT(took, (ms + 5000) * 1000) << ms << " ms";
	}
}

} // namespace
