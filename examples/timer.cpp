// SPDX-License-Identifier: MIT
//
// timer: lets a board's timer interrupt at 1000 Hz for one second and
// counts the interrupts, with the C++ API.
//
//   timer++ [BOARD]                  default board 0
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <kyra/kyra.hpp>

int main(int argc, char **argv)
{
	using namespace std::chrono_literals;
	unsigned slot = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;

	try {
		kyra::Board board(slot);
		board.enable_interrupts();	// before any thread is started
		double hz = board.start_timer(1000.0);
		std::uint64_t counted = board.count_interrupts(1s);
		board.stop_timer();
		counted += board.count_interrupts(100ms);	// those still on their way
		std::printf("%llu interrupts counted in 1 s at %g Hz (%s); the board raised %u\n",
			    static_cast<unsigned long long>(counted), hz, board.interrupt_source(),
			    board.timer_count());
		board.close();
	} catch (const kyra::Error &e) {
		std::fprintf(stderr, "timer++: %s\n", e.what());
		return 1;
	}
	return 0;
}
