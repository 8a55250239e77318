// SPDX-License-Identifier: GPL-2.0
// kyra::Board over the in-process full stack: the commands it issues (the
// DAC start-up once, the timer's words in both modes, register 1 shared by
// the timer and the inputs), failed commands reported as errors and not as
// values, interrupts counted one by one in virtual time, and arguments
// refused before any command; the fallbacks for a driver without the
// commands newer than the original set, against that driver's image; the
// descriptor owners move-only.  What needs a real kernel (exclusive open,
// real signals at 1 kHz, the loopback through the guest's board) is in
// check/guest/kyra_cxx_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <kyra/kyra.hpp>

#include "kyra_internal.h"
#include "kyra_ioctl.h"
#include "kyra_model.h"
#include "kyra_stack.hpp"
#include "libKYRA-PCI_LNX.h"

// The library sees the stack's process id (Options::pid), so that a test
// can give one that fits the 16-bit registration or one that does not.
extern "C" {
pid_t __real_getpid(void);
pid_t __wrap_getpid(void)
{
	kyra_stack::Stack *s = kyra_stack::Stack::current();
	return s && s->pid() ? pid_t(s->pid()) : __real_getpid();
}
}

namespace {

using namespace std::chrono_literals;

// Whatever owns a descriptor or the board's registration has one owner:
// moved, never copied (a copy would close or disable twice).
template <typename T>
constexpr bool kMoveOnly = !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
			   std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>;
static_assert(kMoveOnly<kyra::Board>);
static_assert(kMoveOnly<kyra::Scan>);
static_assert(kMoveOnly<kyra::detail::Fd>);
static_assert(!std::is_copy_constructible_v<kyra::detail::InterruptSource> &&
	      !std::is_copy_assignable_v<kyra::detail::InterruptSource>);

// A stack whose calls are traced, one line per command with its words.
struct Traced {
	std::vector<std::string> lines;
	kyra_stack::Stack stack;

	explicit Traced(kyra_stack::Options o = {}) : stack(with_trace(std::move(o), lines)) {}

	static kyra_stack::Options with_trace(kyra_stack::Options o, std::vector<std::string> &lines)
	{
		o.trace = [&lines](const std::string &l) { lines.push_back(l); };
		return o;
	}
	// The traced lines that begin with one of the prefixes, from line from.
	std::vector<std::string> only(std::initializer_list<const char *> prefixes, size_t from = 0) const
	{
		std::vector<std::string> out;
		for (size_t i = from; i < lines.size(); i++)
			for (const char *p : prefixes)
				if (lines[i].rfind(p, 0) == 0)
					out.push_back(lines[i]);
		return out;
	}
	kyra_board &board() { return stack.board(0); }
};

bool sigusr1_blocked()
{
	sigset_t now;
	pthread_sigmask(SIG_BLOCK, nullptr, &now);
	return sigismember(&now, SIGUSR1) == 1;
}

// The first call runs the loopback test's start-up: soft reset, clear code
// 0, soft clear, then both range registers, each executed with 0x08; a
// later call writes the range registers only, and so does ranges_only.
TEST(CxxDac, StartUpOnceThenRangesOnly)
{
	Traced t;
	kyra::Board b(0);
	const auto dac = { "WRITE_REG3 ", "WRITE_REG4 ", "WRITE_REG5 " };

	size_t from = t.lines.size();
	b.dac_set_range(kyra::DacRange::bipolar_10v);
	EXPECT_EQ(t.only(dac, from), (std::vector<std::string>{
		"WRITE_REG4 15", "WRITE_REG5 8",
		"WRITE_REG3 0", "WRITE_REG4 1", "WRITE_REG5 8",
		"WRITE_REG4 2", "WRITE_REG5 8",
		"WRITE_REG3 5632", "WRITE_REG4 12", "WRITE_REG5 8",
		"WRITE_REG3 9216", "WRITE_REG4 10", "WRITE_REG5 8"}));

	from = t.lines.size();
	b.dac_set_range(kyra::DacRange::unipolar_10v);
	EXPECT_EQ(t.only(dac, from), (std::vector<std::string>{
		"WRITE_REG3 1536", "WRITE_REG4 12", "WRITE_REG5 8",
		"WRITE_REG3 9472", "WRITE_REG4 10", "WRITE_REG5 8"}));

	// Channel 3 to 2.5 V: the C library's code, data then channel write
	// with rewrite (0x80 + 0x10 + 3).
	uint16_t code;
	ASSERT_EQ(dac_value_conversion(2, 2.5f, &code), 0);
	from = t.lines.size();
	b.dac_write(3, 2.5);
	EXPECT_EQ(t.only(dac, from), (std::vector<std::string>{
		"WRITE_REG3 " + std::to_string(code), "WRITE_REG5 147"}));
	EXPECT_NEAR(kyra_dac_output_uv(&t.board(), 3), 2500000, 10.0 / 16383 * 1e6);

	b.close();
	kyra::Board again(0);
	from = t.lines.size();
	again.dac_set_range(kyra::DacRange::unipolar_10v, kyra::DacSetup::ranges_only);
	EXPECT_EQ(t.only({ "WRITE_REG4 " }, from), (std::vector<std::string>{ "WRITE_REG4 12", "WRITE_REG4 10" }));
	EXPECT_NEAR(kyra_dac_output_uv(&t.board(), 3), 2500000, 10.0 / 16383 * 1e6);	// kept
	again.close();
	EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
}

// The code for volts: dac_code truncates as the C library does (up to one
// code below), dac_code_nearest and dac_write_nearest take the nearest one
// (within half a code); both keep the range's bounds.
TEST(CxxDac, TruncatedAndNearestCodes)
{
	using R = kyra::DacRange;
	struct Row {
		R range;
		double volts;
		std::uint16_t truncated, nearest;
	};
	for (Row r : { Row{ R::bipolar_10v, -7.5, 2047, 2048 }, Row{ R::bipolar_10v, -2.5, 6143, 6144 },
		       Row{ R::bipolar_10v, 5.0, 12287, 12287 }, Row{ R::bipolar_10v, -10.0, 0, 0 },
		       Row{ R::bipolar_10v, 10.0, 16383, 16383 }, Row{ R::unipolar_10v, 9.9997, 16382, 16383 },
		       Row{ R::bipolar_5v, -5.0, 0, 0 } }) {
		SCOPED_TRACE(r.volts);
		EXPECT_EQ(kyra::dac_code(r.range, r.volts), r.truncated);
		EXPECT_EQ(kyra::dac_code_nearest(r.range, r.volts), r.nearest);
	}
	// A sweep of range 0: the nearest code is within half a step, the
	// truncated one at most a step below and never above.
	const kyra::Span sp = kyra::span(R::bipolar_10v);
	double worst_nearest = 0, worst_truncated = 0;
	for (int i = 0; i <= 20000; i++) {
		const double v = -10.0 + i * 0.001;
		const double at_nearest = sp.low + (sp.high - sp.low) * kyra::dac_code_nearest(R::bipolar_10v, v) / 16383;
		const double at_truncated = sp.low + (sp.high - sp.low) * kyra::dac_code(R::bipolar_10v, v) / 16383;
		worst_nearest = std::max(worst_nearest, std::fabs(at_nearest - v));
		worst_truncated = std::max(worst_truncated, v - at_truncated);
		ASSERT_LE(at_truncated, v + 1e-6) << v;
	}
	EXPECT_LE(worst_nearest, sp.step / 2 + 1e-9);
	EXPECT_GT(worst_truncated, sp.step / 2);
	EXPECT_LE(worst_truncated, sp.step + 1e-6);
	EXPECT_THROW(kyra::dac_code_nearest(R::bipolar_5v, 5.01), kyra::Error);

	Traced t;
	kyra::Board b(0);
	b.dac_set_range(R::bipolar_10v);
	size_t from = t.lines.size();
	b.dac_write_nearest(3, -7.5);
	b.dac_write(3, -7.5);
	EXPECT_EQ(t.only({ "WRITE_REG3 " }, from), (std::vector<std::string>{ "WRITE_REG3 2048", "WRITE_REG3 2047" }));
	b.close();
	EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
}

// A block of conversions at a rate: each one as adc_read gives it, paced
// by the rate; a rate that is no number of samples per second is refused.
TEST(CxxAdc, BlockAtARate)
{
	kyra_stack::Stack stack;
	kyra::Board b(0);
	b.dac_set_range(kyra::DacRange::bipolar_10v);
	b.dac_write(3, -2.5);
	const auto t0 = std::chrono::steady_clock::now();
	const std::vector<double> block = b.adc_read_block(kyra::Adc::adc1, 3, kyra::AdcRange::bipolar_10v, 5, 200.0);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);		// 4 periods of 5 ms
	ASSERT_EQ(block.size(), 5u);
	for (double v : block)
		EXPECT_EQ(v, b.adc_read(kyra::Adc::adc1, 3, kyra::AdcRange::bipolar_10v));
	EXPECT_TRUE(b.adc_read_block(kyra::Adc::adc1, 3, kyra::AdcRange::bipolar_10v, 0, 1.0).empty());
	for (double rate : { 0.0, -1.0, std::nan(""), HUGE_VAL })
		EXPECT_THROW(b.adc_read_block(kyra::Adc::adc1, 3, kyra::AdcRange::bipolar_10v, 1, rate), kyra::Error)
			<< rate;
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// Timer words per mode and frequency, as the board's registers hold them.
TEST(CxxTimer, WordsOfBothModes)
{
	struct Row {
		const char *name;
		double hz;
		kyra::TimerMode mode;
		uint16_t reg18, reg2, control;
		double runs_at;
	};
	const Row rows[] = {
		{ "divider 1 kHz", 1000, kyra::TimerMode::divider, 999, 0xFFFF, 0x6300, 1000 },
		{ "compare 1 kHz", 1000, kyra::TimerMode::compare, 0, 999, 0x2300, 1000 },
		{ "divider 3 kHz rounds to 333 us", 3000, kyra::TimerMode::divider, 332, 0xFFFF, 0x6300,
		  1e6 / 333 },
		{ "compare slowest", 1e6 / 65536, kyra::TimerMode::compare, 0, 0xFFFF, 0x2300, 1e6 / 65536 },
		{ "divider fastest", 1e6, kyra::TimerMode::divider, 0, 0xFFFF, 0x6300, 1e6 },
	};
	kyra_stack::Stack stack;
	kyra::Board b(0);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_DOUBLE_EQ(b.start_timer(r.hz, r.mode), r.runs_at);
		EXPECT_EQ(stack.board(0).timer_div, r.reg18);
		EXPECT_EQ(stack.board(0).timer_cmp, r.reg2);
		EXPECT_EQ(stack.board(0).control, r.control);
		b.stop_timer();
		EXPECT_EQ(stack.board(0).control, 0);
	}
	b.start_timer(1000);
	stack.advance(10 * 1000000ull);
	EXPECT_EQ(b.timer_count(), 10);
	b.start_timer(500);		// the count starts again
	stack.advance(10 * 1000000ull);
	EXPECT_EQ(b.timer_count(), 5);
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// Register 1 holds the timer's bits and the input enables: each side
// keeps the other's, so inputs read while the timer runs and after it
// stops, and the timer keeps running while inputs are enabled.
TEST(CxxDigital, TimerAndInputsShareRegister1)
{
	kyra_stack::Stack stack;
	kyra::Board b(0);
	b.write_line(33, true);
	EXPECT_TRUE(b.read_line(1));			// enables groups 1 and 2
	EXPECT_EQ(stack.board(0).control, 0x8003);
	b.start_timer(1000);
	EXPECT_EQ(stack.board(0).control, 0xE303);
	EXPECT_TRUE(b.read_line(1));
	b.write_line(34, true);
	EXPECT_EQ(b.read_group(1), 0x0003);
	stack.advance(5 * 1000000ull);
	EXPECT_EQ(b.timer_count(), 5);
	b.stop_timer();
	EXPECT_EQ(stack.board(0).control, 0x8003);
	EXPECT_EQ(b.read_group(1), 0x0003);
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// Interrupts in virtual time, both ways they reach the process: one per
// millisecond, each counted; a wait with none coming times out and keeps
// nothing back; disabling restores the signal mask as it was.  Counted by
// the read, no signal is sent at all (a thread that does not block
// SIGUSR1 would be ended by one) and the mask is left alone.
TEST(CxxInterrupts, CountedOneByOneBothWays)
{
	struct Row {
		kyra::Delivery how;
		const char *source;
		bool signalled;
	};
	for (Row r : { Row{ kyra::Delivery::best, "read", false }, Row{ kyra::Delivery::read, "read", false },
		       Row{ kyra::Delivery::signal, "signal", true } }) {
		SCOPED_TRACE(r.source);
		kyra_stack::Stack stack;
		kyra::Board b(0);
		ASSERT_FALSE(sigusr1_blocked());
		b.enable_interrupts_by(r.how);
		EXPECT_STREQ(b.interrupt_source(), r.source);
		EXPECT_EQ(sigusr1_blocked(), r.signalled);
		b.start_timer(1000);
		std::uint64_t counted = 0;
		for (int ms = 0; ms < 50; ms++) {
			stack.advance(1000000);
			counted += b.wait_interrupts(0ns, 0);
		}
		b.stop_timer();
		EXPECT_EQ(counted, 50u);
		EXPECT_EQ(b.timer_count(), 50);
		EXPECT_EQ(stack.signals_delivered(), r.signalled ? 50u : 0u);
		try {
			b.wait_interrupts(5ms);
			ADD_FAILURE() << "no TimeoutError";
		} catch (const kyra::TimeoutError &e) {
			EXPECT_EQ(e.code(), std::errc::timed_out);
			EXPECT_STREQ(e.what(), "/dev/kyraPCI_0: wait for interrupts: 0 of 1 interrupts within "
					       "5 ms: Connection timed out");
		}
		b.disable_interrupts();
		EXPECT_FALSE(sigusr1_blocked());
		b.close();
		EXPECT_EQ(stack.finish(), std::vector<std::string>{});
	}
}

// The count comes with the time of the latest interrupt: the driver's time
// of it through the read (1 ms apart at 1 kHz in virtual time), when the
// signal was taken through the signal; kept while none come.
TEST(CxxInterrupts, LatestTimeWithTheCount)
{
	for (kyra::Delivery how : { kyra::Delivery::read, kyra::Delivery::signal }) {
		const bool by_read = how == kyra::Delivery::read;
		SCOPED_TRACE(by_read ? "read" : "signal");
		kyra_stack::Stack stack;
		kyra::Board b(0);
		b.enable_interrupts_by(how);
		b.start_timer(1000);
		// ms milliseconds, one interrupt each, taken one by one (signals
		// pending together would merge).
		auto take = [&](int ms) {
			kyra::InterruptCount got{ 0, {} };
			for (int i = 0; i < ms; i++) {
				stack.advance(1000000);
				const kyra::InterruptCount one = b.wait_interrupts_with_time(0ns, 0);
				got.count += one.count;
				got.latest = one.latest;
			}
			return got;
		};
		const auto before = std::chrono::steady_clock::now();
		const kyra::InterruptCount first = take(3);
		EXPECT_EQ(first.count, 3u);
		EXPECT_NE(first.latest, std::chrono::steady_clock::time_point{});
		if (!by_read) {
			EXPECT_GE(first.latest, before);
			EXPECT_LE(first.latest, std::chrono::steady_clock::now());
		}
		const kyra::InterruptCount second = take(2);
		EXPECT_EQ(second.count, 2u);
		if (by_read)
			EXPECT_EQ(second.latest - first.latest, 2ms);
		else
			EXPECT_GE(second.latest, first.latest);
		b.stop_timer();
		const kyra::InterruptCount none = b.count_interrupts_with_time(0ns);
		EXPECT_EQ(none.count, 0u);
		EXPECT_EQ(none.latest, second.latest);
		b.close();
		EXPECT_EQ(stack.finish(), std::vector<std::string>{});
	}
}

// poll()'s timeout for a deadline: a deadline passed, however long ago
// (the clock's minimum is how a wait says "do not wait"), is 0; what is
// left is its whole milliseconds and one more; a minute at the most.
TEST(CxxInterrupts, PollTimeoutOfADeadline)
{
	using Clock = std::chrono::steady_clock;
	const Clock::time_point now = Clock::now();
	struct Row {
		const char *name;
		Clock::time_point deadline;
		int ms;
	};
	for (Row r : { Row{ "the clock's minimum", Clock::time_point::min(), 0 }, Row{ "now", now, 0 },
		       Row{ "1 ns ago", now - 1ns, 0 }, Row{ "in 1 ns", now + 1ns, 1 },
		       Row{ "in 1.5 ms", now + 1500us, 2 }, Row{ "in 2 ms", now + 2ms, 3 },
		       Row{ "in an hour", now + 1h, 60000 }, Row{ "the clock's maximum", Clock::time_point::max(), 60000 } }) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(kyra::detail::poll_ms(now, r.deadline), r.ms);
	}
}

// A mask the caller had set stays set; enabling again starts afresh.
TEST(CxxInterrupts, CallersMaskKept)
{
	kyra_stack::Stack stack;
	kyra::Board b(0);
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
	b.enable_interrupts();
	b.start_timer(1000);
	stack.advance(3000000);
	b.enable_interrupts_by(kyra::Delivery::signal);
	EXPECT_STREQ(b.interrupt_source(), "signal");
	stack.advance(1000000);
	EXPECT_EQ(b.wait_interrupts(0ns, 0), 1u);	// the 3 before are not counted
	b.close();
	EXPECT_TRUE(sigusr1_blocked());
	pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// One conversion is one command list where the driver has it; a converter
// busy beyond the list's polls is waited for here, one that never gets
// ready times out naming the step.
TEST(CxxAdc, OneCommandListPerConversion)
{
	struct Row {
		const char *name;
		unsigned busy_reads;
		bool stuck;
	};
	for (Row r : { Row{ "busy 2 reads", 2, false }, Row{ "busy beyond the list's polls", 40, false },
		       Row{ "never ready", 2, true } }) {
		SCOPED_TRACE(r.name);
		kyra_stack::Options o;
		o.boards[0].busy_reads = r.busy_reads;
		o.boards[0].adc_stuck[0] = r.stuck;
		Traced t(o);
		kyra::Board b(0);
		b.busy_timeout(20ms);
		b.dac_set_range(kyra::DacRange::bipolar_10v);
		b.dac_write(3, -2.5);
		size_t from = t.lines.size();
		try {
			std::uint16_t code = b.adc_read_code(kyra::Adc::adc1, 3, kyra::AdcRange::bipolar_10v);
			EXPECT_FALSE(r.stuck);
			EXPECT_EQ(code, 3072);		// -2.5 V in range 0
			// (the test-side command list may not name the list yet)
			EXPECT_EQ(t.only({ "RUN_LIST", "UNKNOWN 0xc0046b43" }, from).size(), 1u);
			if (r.busy_reads == 2) {
				EXPECT_EQ(t.lines.size() - from, 1u) << "more than the list";
			}
		} catch (const kyra::TimeoutError &e) {
			EXPECT_TRUE(r.stuck) << e.what();
			EXPECT_STREQ(e.what(), "/dev/kyraPCI_0: read ADC1 channel 3: set the range: still busy "
					       "after 20 ms: Connection timed out");
		}
		b.close();
		EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
	}
}

// The C functions report a failed command only through errno (a closed
// descriptor reads as "ready" and code 0); the C++ layer throws with that
// errno instead of returning the made-up value.
TEST(CxxErrors, FailedCommandThrowsItsErrno)
{
	kyra_stack::Stack stack;
	kyra::Board b(0);
	ASSERT_EQ(::close(b.fd()), 0);		// behind the Board's back

	errno = 0;
	EXPECT_EQ(adc1_read_state(b.fd()), 0);	// "ready"
	EXPECT_EQ(errno, EBADF);

	struct Row {
		const char *name;
		std::function<void()> call;
		const char *what;
	};
	const Row rows[] = {
		{ "ADC", [&] { b.adc_read(kyra::Adc::adc1, 0, kyra::AdcRange::bipolar_10v); },
		  "/dev/kyraPCI_0: read ADC1 channel 0: Bad file descriptor" },
		{ "DAC", [&] { b.dac_set_range(kyra::DacRange::bipolar_5v); },
		  "/dev/kyraPCI_0: DAC start-up: soft reset: Bad file descriptor" },
		{ "line", [&] { b.write_line(40, true); }, "/dev/kyraPCI_0: read the output map: Bad file descriptor" },
		{ "timer", [&] { b.timer_count(); }, "/dev/kyraPCI_0: read the timer count: Bad file descriptor" },
		{ "interrupts", [&] { b.enable_interrupts(); },
		  "/dev/kyraPCI_0: enable interrupts: register the process: Bad file descriptor" },
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		try {
			r.call();
			ADD_FAILURE() << "no exception";
		} catch (const kyra::Error &e) {
			EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
			EXPECT_EQ(e.node(), "/dev/kyraPCI_0");
			EXPECT_STREQ(e.what(), r.what);
		}
	}
	EXPECT_FALSE(sigusr1_blocked());		// the failed enable unwound
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// An open that fails says what its errno means for this driver.
TEST(CxxErrors, OpenSaysWhy)
{
	kyra_stack::Stack stack;
	kyra::Board first(0);
	struct Row {
		const char *path;
		std::errc code;
		const char *what;
	};
	for (Row r : { Row{ "/dev/kyraPCI_0", std::errc::operation_not_permitted,
			    "/dev/kyraPCI_0: open: in use by another process: Operation not permitted" },
		       Row{ "/dev/kyraPCI_1", std::errc::no_such_device,
			    "/dev/kyraPCI_1: open: no board behind this node: No such device" },
		       Row{ "/dev/kyraPCI_x", std::errc::no_such_file_or_directory,
			    "/dev/kyraPCI_x: open: no such node (driver not loaded? see kyra-load(8)): "
			    "No such file or directory" } }) {
		SCOPED_TRACE(r.path);
		try {
			kyra::Board b{ std::string(r.path) };
			ADD_FAILURE() << "opened";
		} catch (const kyra::Error &e) {
			EXPECT_EQ(e.code(), r.code);
			EXPECT_STREQ(e.what(), r.what);
		}
	}
	first.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// Arguments the API refuses: the error says why, and no command went out.
TEST(CxxErrors, RefusedArgumentsIssueNoCommand)
{
	Traced t;
	kyra::Board b(0);
	b.output_map();
	b.input_map();
	using E = std::errc;
	struct Row {
		const char *name;
		std::function<void()> call;
		E code;
		const char *what;
	};
	const Row rows[] = {
		{ "ADC channel", [&] { b.adc_read(kyra::Adc::adc2, 8, kyra::AdcRange::bipolar_5v); },
		  E::invalid_argument, "read ADC2 channel 8: ADC2 channel 8 does not exist (0-7)" },
		{ "DAC without range", [&] { b.dac_write(0, 1.0); }, E::invalid_argument,
		  "write DAC channel 0: no range set (call dac_set_range first)" },
		{ "DAC range unset", [&] { b.dac_range(); }, E::invalid_argument, "DAC range: no range set" },
		{ "ADC code", [] { kyra::adc_volts(kyra::AdcRange::bipolar_10v, 8192); },
		  E::argument_out_of_domain, "convert an ADC code: code 8192 or range 0 out of bounds" },
		{ "volts", [] { kyra::dac_code(kyra::DacRange::bipolar_5v, 5.5); }, E::argument_out_of_domain,
		  "convert volts to a DAC code: 5.5 V is outside the DAC range -5 V to 5 V" },
		{ "line 0", [&] { b.line_kind(0); }, E::invalid_argument, "kind of line 0: line 0 does not exist (1-64)" },
		{ "line 65", [&] { b.write_line(65, true); }, E::invalid_argument,
		  "write line 65: line 65 does not exist (1-64)" },
		{ "write an input", [&] { b.write_line(3, true); }, E::invalid_argument,
		  "write line 3: not an output line" },
		{ "read an output", [&] { b.read_line(40); }, E::invalid_argument, "read line 40: not an input line" },
		{ "input group", [&] { b.read_group(5); }, E::invalid_argument,
		  "read input group 5: input group 5 does not exist (1-4)" },
		{ "output group", [&] { b.write_group(9, 1); }, E::invalid_argument,
		  "write output group 9: output group 9 does not exist (1-8)" },
		{ "group of inputs", [&] { b.write_group(1, 1, 0x01); }, E::invalid_argument,
		  "write output group 1: line 1 is not an output" },
		{ "timer too fast", [&] { b.start_timer(2e6); }, E::argument_out_of_domain,
		  "start the timer: 2e+06 Hz is outside 15.26 Hz to 1 MHz" },
		{ "timer too slow", [&] { b.start_timer(15); }, E::argument_out_of_domain, "15 Hz is outside" },
		{ "timer NaN", [&] { b.start_timer(std::nan("")); }, E::argument_out_of_domain, "nan Hz" },
		{ "no interrupts", [&] { b.wait_interrupts(1ms); }, E::invalid_argument,
		  "wait for interrupts: interrupts are not enabled (call enable_interrupts first)" },
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		size_t before = t.lines.size();
		try {
			r.call();
			ADD_FAILURE() << "no exception";
		} catch (const kyra::Error &e) {
			EXPECT_EQ(e.code(), r.code) << e.what();
			EXPECT_NE(std::strstr(e.what(), r.what), nullptr) << e.what();
		}
		EXPECT_EQ(t.lines.size(), before) << "a command went out";
	}

	b.dac_set_range(kyra::DacRange::bipolar_5v);
	size_t before = t.lines.size();
	EXPECT_THROW(b.dac_write(1, 5.01), kyra::Error);
	EXPECT_THROW(b.dac_write_code(1, 16384), kyra::Error);
	EXPECT_EQ(t.lines.size(), before);
	b.close();
	EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
}

// One disable_interrupts() is one IOCTL_DISABLE_INTERRUPTS, either way the
// interrupts came, and closing afterwards issues none; closing while
// enabled disables once too.
TEST(CxxInterrupts, DisabledOnce)
{
	for (kyra::Delivery how : { kyra::Delivery::read, kyra::Delivery::signal }) {
		SCOPED_TRACE(how == kyra::Delivery::read ? "read" : "signal");
		Traced t;
		kyra::Board b(0);
		b.enable_interrupts_by(how);
		b.disable_interrupts();
		EXPECT_FALSE(b.interrupts_enabled());
		EXPECT_EQ(t.only({ "DISABLE_INTERRUPTS" }).size(), 1u);
		b.disable_interrupts();		// nothing enabled: nothing to do
		b.enable_interrupts_by(how);
		b.close();
		EXPECT_EQ(t.only({ "DISABLE_INTERRUPTS" }).size(), 2u);
		EXPECT_FALSE(sigusr1_blocked());
		EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
	}
}

// A driver without the commands newer than the original set.
kyra_stack::Options older_driver(int pid = 4242)
{
	kyra_stack::Options o;
	o.image = KYRA_STACK_OLDER_DRIVER_IMAGE;
	o.pid = pid;
	return o;
}

// Without the command list a conversion goes entry by entry, each set-up
// step waited for here; the list is tried once per Board, not again.
TEST(CxxOlderDriver, ConversionStepByStep)
{
	kyra_stack::Options o = older_driver();
	o.boards[0].busy_reads = 2;
	Traced t(o);
	ASSERT_EQ(t.stack.load_result(), 0);
	kyra::Board b(0);
	b.dac_set_range(kyra::DacRange::bipolar_10v);
	b.dac_write(3, -2.5);
	const auto adc = { "UNKNOWN ", "ADC1_", "READ_REG6", "READ_REG7" };
	for (bool first : { true, false }) {
		SCOPED_TRACE(first ? "first" : "second");
		size_t from = t.lines.size();
		EXPECT_EQ(b.adc_read_code(kyra::Adc::adc1, 3, kyra::AdcRange::bipolar_10v), 3072);	// -2.5 V
		std::vector<std::string> steps = {
			"ADC1_SET_RANGE_ONE 3 0", "READ_REG7", "READ_REG7",
			"ADC1_SET_CHANNEL_MODE 3 0 1", "READ_REG7", "READ_REG7",
			"ADC1_START", "READ_REG7", "READ_REG7", "READ_REG6",
		};
		if (first)
			steps.insert(steps.begin(), "UNKNOWN 0xc0046b43");	// the list, ignored
		EXPECT_EQ(t.only(adc, from), steps);
	}
	b.close();
	EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
}

// Without the counting read the interrupts come by the signal, registered
// with the 16-bit registration; asked for the read, enabling refuses; a
// process id beyond 16 bits cannot be registered there.
TEST(CxxOlderDriver, InterruptsBySignal)
{
	{
		Traced t(older_driver());
		kyra::Board b(0);
		b.enable_interrupts();
		EXPECT_STREQ(b.interrupt_source(), "signal");
		EXPECT_EQ(t.only({ "REGISTER_PROCESS " }), std::vector<std::string>{ "REGISTER_PROCESS 4242" });
		b.start_timer(1000);
		std::uint64_t counted = 0;
		for (int ms = 0; ms < 20; ms++) {
			t.stack.advance(1000000);
			counted += b.wait_interrupts(0ns, 0);
		}
		EXPECT_EQ(counted, 20u);
		b.stop_timer();
		b.disable_interrupts();
		EXPECT_FALSE(sigusr1_blocked());
		try {
			b.enable_interrupts_by(kyra::Delivery::read);
			ADD_FAILURE() << "no exception";
		} catch (const kyra::Error &e) {
			EXPECT_EQ(e.code(), std::errc::function_not_supported);
			EXPECT_STREQ(e.what(), "/dev/kyraPCI_0: enable interrupts: the driver has no counting read: "
					       "Function not implemented");
		}
		EXPECT_FALSE(b.interrupts_enabled());
		b.close();
		EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
	}
	struct Row {
		const char *name;
		const char *image;
		std::vector<std::string> registered;	// what reached the driver
	};
	for (Row r : { Row{ "older driver", KYRA_STACK_OLDER_DRIVER_IMAGE, {} },
		       Row{ "wide registration", nullptr, { "REGISTER_PROCESS_WIDE 4464 1" } } }) {
		SCOPED_TRACE(r.name);
		kyra_stack::Options o = older_driver(70000);	// 0x11170
		o.image = r.image;
		Traced t(o);
		kyra::Board b(0);
		try {
			b.enable_interrupts_by(kyra::Delivery::signal);
			EXPECT_EQ(r.image, nullptr) << "no exception";
		} catch (const kyra::Error &e) {
			EXPECT_NE(r.image, nullptr) << e.what();
			EXPECT_EQ(e.code(), std::errc::value_too_large);
			EXPECT_STREQ(e.what(), "/dev/kyraPCI_0: enable interrupts: process id 70000 does not fit "
					       "the driver's 16-bit registration: Value too large for defined data type");
		}
		std::vector<std::string> registered;
		for (const std::string &l : t.only({ "REGISTER_PROCESS" }))
			if (l != "REGISTER_PROCESS_WIDE 0 0")	// the probe for the wide command
				registered.push_back(l);
		EXPECT_EQ(registered, r.registered);
		b.close();
		EXPECT_FALSE(sigusr1_blocked());
		EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
	}
}

// Without scans, a scan is refused as not supported, and the board is as
// it was: its descriptor blocking again, its timer and interrupts free.
TEST(CxxOlderDriver, NoScan)
{
	kyra_stack::Stack stack(older_driver());
	kyra::Board b(0);
	kyra::ScanSettings s;
	s.channels = { kyra::ScanChannel::adc(kyra::Adc::adc1, 0) };
	try {
		b.scan(s);
		ADD_FAILURE() << "no exception";
	} catch (const kyra::Error &e) {
		EXPECT_EQ(e.code(), std::errc::function_not_supported);
		EXPECT_STREQ(e.what(), "/dev/kyraPCI_0: set up a scan: the driver has no timed acquisition: "
				       "Function not implemented");
	}
	EXPECT_EQ(::fcntl(b.fd(), F_GETFL) & O_NONBLOCK, 0);
	b.start_timer(1000);
	b.enable_interrupts();
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

} // namespace
