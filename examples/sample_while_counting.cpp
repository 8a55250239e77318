// SPDX-License-Identifier: MIT
//
// sample_while_counting: one thread counts a board's timer interrupts while
// another samples an ADC channel, with the C++ API.
//
//   sample_while_counting [BOARD]       default board 0
//
// A Board is used by one thread at a time, so the two threads take turns
// through a mutex, each holding it for one short call: the counting thread
// takes the interrupts that came (count_interrupts(0s) returns at once)
// every 10 ms and sleeps without the mutex in between, so a sample never
// waits for a long wait.  Interrupts are enabled before the second thread
// starts: through the driver's signal the mask that enabling sets is
// inherited (through the counting read nothing is needed).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <kyra/kyra.hpp>

int main(int argc, char **argv)
{
	using namespace std::chrono_literals;
	unsigned slot = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;

	try {
		kyra::Board board(slot);
		std::mutex turn;	// held by whichever thread calls the Board
		board.enable_interrupts();
		board.start_timer(1000.0);

		std::atomic<bool> done{ false };
		std::uint64_t counted = 0;
		std::thread counter([&] {
			while (!done) {
				{
					std::lock_guard<std::mutex> hold(turn);
					counted += board.count_interrupts(0s);
				}
				std::this_thread::sleep_for(10ms);
			}
		});

		std::vector<double> samples;
		const auto end = std::chrono::steady_clock::now() + 1s;
		while (std::chrono::steady_clock::now() < end) {
			{
				std::lock_guard<std::mutex> hold(turn);
				samples.push_back(board.adc_read(kyra::Adc::adc1, 0, kyra::AdcRange::bipolar_10v));
			}
			std::this_thread::sleep_for(10ms);
		}
		done = true;
		counter.join();
		board.stop_timer();
		counted += board.count_interrupts(10ms);	// those still on their way
		double mean = 0;
		for (double v : samples)
			mean += v / samples.size();
		std::printf("%zu samples of ADC1 channel 0 (mean %.4f V) while %llu interrupts were counted (%s)\n",
			    samples.size(), mean, static_cast<unsigned long long>(counted), board.interrupt_source());
		board.close();
	} catch (const kyra::Error &e) {
		std::fprintf(stderr, "sample_while_counting: %s\n", e.what());
		return 1;
	}
	return 0;
}
