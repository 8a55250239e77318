// SPDX-License-Identifier: GPL-2.0
// The busy wait on the real clock: it waits at least as long as asked,
// and not grossly longer (a loaded machine may hold it off the processor).
#include <chrono>

#include <gtest/gtest.h>

#include "mysleep.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Mysleep, WaitsAtLeastTheTimeAsked)
{
	for (std::uint16_t ms : { 0, 1, 30 }) {
		auto start = Clock::now();
		mysleep(ms);
		auto took = Clock::now() - start;
		EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms << " ms";
		EXPECT_LT(took, std::chrono::milliseconds(ms + 5000)) << ms << " ms";
	}
}

} // namespace
