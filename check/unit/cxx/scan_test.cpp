// SPDX-License-Identifier: GPL-2.0
// kyra::Scan over the in-process full stack, against the driver's real
// scan engine: settings refused before any command, records read with
// their sequence numbers, times and volts, loss reported under both
// overflow policies, the destructor and a closed board ending the scan,
// and the board's own timer and counting read kept from a running scan.
// Time is virtual: a scan at 1 kHz takes one record per advance(1 ms).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <kyra/kyra.hpp>

#include "kyra_ioctl.h"
#include "kyra_model.h"
#include "kyra_stack.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMs = 1000000;

// Every ADC input driven by a fixed voltage of its own instead of the DAC:
// ADC1 channel c at c - 4 V, ADC2 channel c at 0.5 c V.
kyra_stack::Options fixed_inputs()
{
	kyra_stack::Options o;
	for (unsigned c = 0; c < 8; c++) {
		o.boards[0].adc_source[0][c] = -1;
		o.boards[0].adc_source[1][c] = -1;
		o.boards[0].adc_input_uv[0][c] = (static_cast<int>(c) - 4) * 1000000;
		o.boards[0].adc_input_uv[1][c] = static_cast<int>(c) * 500000;
	}
	return o;
}

double input_volts(kyra::Adc adc, unsigned c)
{
	return adc == kyra::Adc::adc1 ? static_cast<double>(c) - 4 : 0.5 * c;
}

// A stack whose commands are traced by name (the scan commands too).
struct Traced {
	std::vector<std::string> lines;
	kyra_stack::Stack stack;

	explicit Traced(kyra_stack::Options o = {}) : stack(with_trace(std::move(o), lines)) {}
	static kyra_stack::Options with_trace(kyra_stack::Options o, std::vector<std::string> &lines)
	{
		o.trace = [&lines](const std::string &l) { lines.push_back(l); };
		return o;
	}
	// Lines from from on that issue a scan command.
	std::vector<std::string> scan_commands(size_t from) const
	{
		std::vector<std::string> out;
		for (size_t i = from; i < lines.size(); i++)
			if (lines[i].find("SCAN") != std::string::npos ||
			    lines[i].find("UNKNOWN 0xc0046b4") != std::string::npos)
				out.push_back(lines[i]);
		return out;
	}
};

kyra::ScanSettings adc1_channels(unsigned n, double hz = 1000)
{
	kyra::ScanSettings s;
	for (unsigned c = 0; c < n; c++)
		s.channels.push_back(kyra::ScanChannel::adc(kyra::Adc::adc1, c));
	s.rate_hz = hz;
	return s;
}

// Settings the API refuses: the error names the node, the operation and
// what is wrong, and no scan command reaches the driver.
TEST(CxxScan, RefusedSettingsIssueNoCommand)
{
	using E = std::errc;
	using K = kyra::ScanTrigger::Kind;
	struct Row {
		const char *name;
		std::function<void(kyra::ScanSettings &)> change;
		E code;
		const char *detail;
	};
	const Row rows[] = {
		{ "no channel", [](kyra::ScanSettings &s) { s.channels.clear(); }, E::invalid_argument,
		  "0 channels (1-16)" },
		{ "17 channels", [](kyra::ScanSettings &s) { s.channels.resize(17, s.channels[0]); },
		  E::invalid_argument, "17 channels (1-16)" },
		{ "ADC channel 8", [](kyra::ScanSettings &s) { s.channels[1].channel = 8; }, E::invalid_argument,
		  "channel 1 (ADC1.8): no such ADC channel (0-7)" },
		{ "ADC range 4",
		  [](kyra::ScanSettings &s) { s.channels[0].range = static_cast<kyra::AdcRange>(4); },
		  E::invalid_argument, "channel 0 (ADC1.0): no such ADC range" },
		{ "input group 5", [](kyra::ScanSettings &s) { s.channels.push_back(kyra::ScanChannel::input_group(5)); },
		  E::invalid_argument, "channel 2 (DI5): no such input group (1-4)" },
		{ "rate 0", [](kyra::ScanSettings &s) { s.rate_hz = 0; }, E::argument_out_of_domain,
		  "rate 0 Hz is outside 15.2588 Hz to 1 MHz" },
		{ "rate too low", [](kyra::ScanSettings &s) { s.rate_hz = 15; }, E::argument_out_of_domain,
		  "rate 15 Hz is outside 15.2588 Hz to 1 MHz" },
		{ "rate NaN", [](kyra::ScanSettings &s) { s.rate_hz = NAN; }, E::argument_out_of_domain,
		  "rate nan Hz is outside 15.2588 Hz to 1 MHz" },
		{ "buffer too big", [](kyra::ScanSettings &s) { s.buffer = 65537; }, E::invalid_argument,
		  "buffer of 65537 scans (1-65536)" },
		{ "watermark above the buffer",
		  [](kyra::ScanSettings &s) {
			  s.buffer = 100;
			  s.watermark = 101;
		  },
		  E::invalid_argument, "watermark 101 above the buffer of 100 scans" },
		{ "pre-trigger fills the buffer",
		  [](kyra::ScanSettings &s) {
			  s.buffer = 100;
			  s.trigger = { K::input_rising, 1, 0, 0, 100 };
		  },
		  E::invalid_argument, "pre-trigger of 100 scans: at most the buffer of 100 scans less one" },
		{ "pre-trigger without a trigger", [](kyra::ScanSettings &s) { s.trigger.pre_trigger = 5; },
		  E::invalid_argument, "a pre-trigger needs a trigger other than now" },
		{ "trigger line 0", [](kyra::ScanSettings &s) { s.trigger = { K::input_high, 0, 0, 0, 0 }; },
		  E::invalid_argument, "trigger line 0 does not exist (1-64)" },
		{ "trigger on an output", [](kyra::ScanSettings &s) { s.trigger = { K::input_high, 40, 0, 0, 0 }; },
		  E::invalid_argument, "trigger line 40 is not an input" },
		{ "trigger channel not in the scan",
		  [](kyra::ScanSettings &s) { s.trigger = { K::analog_rising, 0, 2, 1.0, 0 }; }, E::invalid_argument,
		  "trigger channel 2 is not an ADC channel of the scan" },
		{ "trigger on the timer's count",
		  [](kyra::ScanSettings &s) {
			  s.channels.push_back(kyra::ScanChannel::timer_count());
			  s.trigger = { K::analog_falling, 0, 2, 1.0, 0 };
		  },
		  E::invalid_argument, "trigger channel 2 is not an ADC channel of the scan" },
		{ "trigger level outside the range",
		  [](kyra::ScanSettings &s) {
			  s.channels[1].range = kyra::AdcRange::unipolar_10v;
			  s.trigger = { K::analog_rising, 0, 1, -1.0, 0 };
		  },
		  E::argument_out_of_domain, "trigger level -1 V is outside the range 0 V to 10 V of channel 1" },
	};
	Traced t;
	kyra::Board b(0);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		kyra::ScanSettings s = adc1_channels(2);
		r.change(s);
		const size_t from = t.lines.size();
		try {
			kyra::Scan scan(b, s);
			ADD_FAILURE() << "no exception";
		} catch (const kyra::Error &e) {
			EXPECT_EQ(e.code(), r.code);
			EXPECT_EQ(e.node(), "/dev/kyraPCI_0");
			EXPECT_EQ(e.operation(), "set up a scan");
			EXPECT_EQ(std::string(e.what()),
				  std::string("/dev/kyraPCI_0: set up a scan: ") + r.detail + ": " + e.code().message());
		}
		EXPECT_EQ(t.scan_commands(from), std::vector<std::string>{});
	}
	b.close();
	EXPECT_EQ(t.stack.finish(), std::vector<std::string>{});
}

// A finite scan of every kind of channel: one record per tick with
// sequence numbers from 0, times one period apart, each ADC sample the
// input's voltage within one code step, the input group's levels and
// the timer's count; the end is reported once every record was read.
TEST(CxxScan, RecordsOfEveryChannelKind)
{
	kyra_stack::Stack stack(fixed_inputs());
	kyra::Board b(0);
	b.write_line(33, true);		// looped back to input line 1
	kyra::ScanSettings s;
	s.channels = { kyra::ScanChannel::adc(kyra::Adc::adc1, 1),
		       kyra::ScanChannel::adc(kyra::Adc::adc2, 6, kyra::AdcRange::bipolar_5v),
		       kyra::ScanChannel::adc(kyra::Adc::adc1, 7, kyra::AdcRange::bipolar_10v,
					      kyra::Coding::twos_complement),
		       kyra::ScanChannel::input_group(1), kyra::ScanChannel::timer_count() };
	s.rate_hz = 1000;
	s.count = 50;
	kyra::Scan scan = b.scan(s);
	EXPECT_DOUBLE_EQ(scan.rate(), 1000);
	EXPECT_EQ(scan.period(), 1ms);
	EXPECT_EQ(scan.channels(), 5u);

	const size_t n = 64, ch = 5;
	std::vector<double> volts(n * ch);
	std::vector<std::uint16_t> codes(n * ch);
	std::vector<std::uint64_t> seq(n);
	std::vector<std::int64_t> times(n);
	std::vector<std::uint32_t> flags(n);
	kyra::ScanData out{ volts.data(), codes.data(), seq.data(), times.data(), flags.data() };

	stack.advance(20 * kMs + kMs / 2);
	kyra::ScanBlock got = scan.read(out, n, 0ns);
	ASSERT_EQ(got.scans, 20u);
	EXPECT_FALSE(got.ended);
	stack.advance(40 * kMs);
	kyra::ScanData rest{ volts.data() + 20 * ch, codes.data() + 20 * ch, seq.data() + 20, times.data() + 20,
			     flags.data() + 20 };
	got = scan.read(rest, n - 20, 0ns);
	ASSERT_EQ(got.scans, 30u);
	EXPECT_TRUE(got.ended);
	EXPECT_EQ(got.lost, 0u);
	EXPECT_EQ(got.dropped, 0u);
	EXPECT_EQ(got.missed, 0u);

	const double step10 = kyra::span(kyra::AdcRange::bipolar_10v).step;
	const double step5 = kyra::span(kyra::AdcRange::bipolar_5v).step;
	for (size_t i = 0; i < 50; i++) {
		SCOPED_TRACE("scan " + std::to_string(i));
		EXPECT_EQ(seq[i], i);
		if (i > 0) {
			EXPECT_EQ(times[i] - times[i - 1], 1000000);
		}
		EXPECT_EQ(flags[i] & 0xFFFF, 0u);
		EXPECT_NEAR(volts[i * ch + 0], input_volts(kyra::Adc::adc1, 1), step10);
		EXPECT_NEAR(volts[i * ch + 1], input_volts(kyra::Adc::adc2, 6), step5);
		EXPECT_NEAR(volts[i * ch + 2], input_volts(kyra::Adc::adc1, 7), step10);
		// Two's complement: the offset-binary code with bit 12 inverted.
		EXPECT_NEAR(kyra::adc_volts(kyra::AdcRange::bipolar_10v, codes[i * ch + 2] ^ 0x1000), 3.0, step10);
		EXPECT_EQ(volts[i * ch + 3], 1.0);		// line 1 high, 2-16 low
		EXPECT_EQ(codes[i * ch + 3], 1u);
		EXPECT_EQ(volts[i * ch + 4], codes[i * ch + 4]);
	}
	EXPECT_GT(codes[49 * ch + 4], codes[0 * ch + 4]);	// the timer counts on
	const kyra::ScanStatus st = scan.status();
	EXPECT_EQ(st.state, kyra::ScanStatus::State::done);
	EXPECT_EQ(st.taken, 50u);
	EXPECT_EQ(st.buffered, 0u);
	EXPECT_TRUE(scan.ended());
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// A converter that stops getting ready once the scan runs: its samples
// are flagged in their records and read as NaN, never as a value; the
// other converter's are whole.
TEST(CxxScan, IncompleteConversionIsNaN)
{
	kyra_stack::Stack stack(fixed_inputs());
	kyra::Board b(0);
	kyra::ScanSettings s;
	s.channels = { kyra::ScanChannel::adc(kyra::Adc::adc2, 2), kyra::ScanChannel::adc(kyra::Adc::adc1, 2) };
	s.count = 1;	// one tick: the converter is left busy after it
	kyra::Scan scan = b.scan(s);
	stack.board(0).setup.adc_stuck[0] = true;
	stack.advance(5 * kMs);
	std::vector<double> volts(2);
	std::vector<std::uint32_t> flags(1);
	kyra::ScanData out;
	out.volts = volts.data();
	out.flags = flags.data();
	ASSERT_EQ(scan.read(out, 1, 0ns).scans, 1u);
	for (size_t i = 0; i < 1; i++) {
		EXPECT_EQ(flags[i] & 0xFFFF, 0x2u);
		EXPECT_NEAR(volts[2 * i], 1.0, kyra::span(kyra::AdcRange::bipolar_10v).step);
		EXPECT_TRUE(std::isnan(volts[2 * i + 1]));
	}
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// A wait with nothing to read times out naming the scan's state; one that
// finds records returns what came.
TEST(CxxScan, TimeoutOnlyWhenNothingCame)
{
	kyra_stack::Stack stack;
	kyra::Board b(0);
	kyra::Scan scan = b.scan(adc1_channels(1));
	std::vector<double> v(10);
	try {
		scan.read(v.data(), 10, 0ns);
		ADD_FAILURE() << "no TimeoutError";
	} catch (const kyra::TimeoutError &e) {
		EXPECT_EQ(e.code(), std::errc::timed_out);
		EXPECT_STREQ(e.what(), "/dev/kyraPCI_0: read the scan: no scan within 0 ms (scan running): "
				       "Connection timed out");
	}
	stack.advance(3 * kMs);
	EXPECT_EQ(scan.read(v.data(), 10, 5ms).scans, 3u);
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// A reader that falls behind: with drop_oldest the newest buffer-full is
// kept and the dropped count is exact, and the sequence numbers show the
// gap; with stop the scan stops at the full buffer (state overflow), the
// buffered records stay readable, then the end.
TEST(CxxScan, LossReportedUnderBothPolicies)
{
	{
		SCOPED_TRACE("drop oldest");
		kyra_stack::Stack stack;
		kyra::Board b(0);
		kyra::ScanSettings s = adc1_channels(2);
		s.buffer = 16;
		s.overflow = kyra::Overflow::drop_oldest;
		kyra::Scan scan = b.scan(s);
		std::vector<double> v(2 * 64);
		std::vector<std::uint64_t> seq(64);
		kyra::ScanData out;
		out.volts = v.data();
		out.seq = seq.data();
		stack.advance(4 * kMs + kMs / 2);
		EXPECT_EQ(scan.read(out, 64, 0ns).scans, 4u);	// ticks 0-3
		stack.advance(100 * kMs);			// ticks 4-103 into 16
		kyra::ScanBlock got = scan.read(out, 64, 0ns);
		ASSERT_EQ(got.scans, 16u);
		EXPECT_EQ(seq[0], 88u);
		EXPECT_EQ(seq[15], 103u);
		EXPECT_EQ(got.dropped, 84u);
		EXPECT_EQ(got.lost, 84u);
		EXPECT_EQ(got.missed, 0u);
		EXPECT_EQ(scan.lost(), 84u);
		EXPECT_EQ(scan.status().state, kyra::ScanStatus::State::running);
		b.close();
		EXPECT_EQ(stack.finish(), std::vector<std::string>{});
	}
	{
		SCOPED_TRACE("stop");
		kyra_stack::Stack stack;
		kyra::Board b(0);
		kyra::ScanSettings s = adc1_channels(2);
		s.buffer = 16;
		kyra::Scan scan = b.scan(s);
		stack.advance(100 * kMs);
		kyra::ScanStatus st = scan.status();
		EXPECT_EQ(st.state, kyra::ScanStatus::State::overflow);
		EXPECT_EQ(st.buffered, 16u);
		EXPECT_GE(st.dropped, 1u);
		std::vector<double> v(2 * 64);
		kyra::ScanBlock got = scan.read(v.data(), 64, 0ns);
		EXPECT_EQ(got.scans, 16u);
		EXPECT_TRUE(got.ended);
		EXPECT_EQ(got.dropped, st.dropped);
		b.close();
		EXPECT_EQ(stack.finish(), std::vector<std::string>{});
	}
}

// The scan owns the board's timer and read while it lives; its destructor
// stops the timer, frees the buffer and gives both back: the counting read
// works again and no interrupt comes.  A moved Scan is the same scan.
TEST(CxxScan, DestructorStopsAndGivesTheBoardBack)
{
	kyra_stack::Stack stack;
	kyra::Board b(0);
	{
		kyra::Scan first = b.scan(adc1_channels(1));
		kyra::Scan scan = std::move(first);
		EXPECT_NE(stack.board(0).control & 0x0300, 0);	// the timer runs
		struct Row {
			const char *name;
			std::function<void()> call;
			const char *what;
		};
		const Row rows[] = {
			{ "second scan", [&] { b.scan(adc1_channels(1)); },
			  "/dev/kyraPCI_0: set up a scan: a scan is running on this board: Device or resource busy" },
			{ "timer", [&] { b.start_timer(100); },
			  "/dev/kyraPCI_0: start the timer: a scan is running on this board: Device or resource busy" },
			{ "interrupts", [&] { b.enable_interrupts(); },
			  "/dev/kyraPCI_0: enable interrupts: a scan is running on this board: Device or resource "
			  "busy" },
			{ "moved-from", [&] { first.status(); },
			  "(moved-from scan): read the scan's status: no scan: Bad file descriptor" },
		};
		for (const Row &r : rows) {
			SCOPED_TRACE(r.name);
			try {
				r.call();
				ADD_FAILURE() << "no exception";
			} catch (const kyra::Error &e) {
				EXPECT_STREQ(e.what(), r.what);
			}
		}
		stack.advance(5 * kMs);
		EXPECT_EQ(scan.status().taken, 5u);
	}
	EXPECT_EQ(stack.board(0).control & 0x0300, 0);		// stopped
	b.enable_interrupts_by(kyra::Delivery::read);		// the counting read is back
	stack.advance(10 * kMs);
	EXPECT_EQ(b.wait_interrupts(0ns, 0), 0u);
	b.disable_interrupts();
	kyra::Scan again = b.scan(adc1_channels(1));		// and a new scan starts
	stack.advance(2 * kMs);
	EXPECT_EQ(again.status().taken, 2u);
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// A Board closed under a running scan ends it: the scan's calls say so,
// its destructor does nothing more.
TEST(CxxScan, BoardClosedFirst)
{
	kyra_stack::Stack stack;
	kyra::Board b(0);
	kyra::Scan scan = b.scan(adc1_channels(1));
	stack.advance(2 * kMs);
	b.close();
	EXPECT_EQ(stack.board(0).control & 0x0300, 0);		// close stopped the timer
	std::vector<double> v(4);
	try {
		scan.read(v.data(), 4, 0ns);
		ADD_FAILURE() << "no exception";
	} catch (const kyra::Error &e) {
		EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
		EXPECT_STREQ(e.what(), "/dev/kyraPCI_0: read the scan: the board was closed, which ended the scan: "
				       "Bad file descriptor");
	}
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// An analogue trigger on a channel the DAC drives: armed, nothing is kept
// while the input stays below the level; the first tick at or above it is
// the trigger's record, after the pre-trigger scans from before it.
TEST(CxxScan, AnalogTriggerWithPreTrigger)
{
	kyra_stack::Stack stack;	// DAC channel n drives ADC inputs n
	kyra::Board b(0);
	b.dac_set_range(kyra::DacRange::bipolar_10v);
	b.dac_write(0, -5.0);
	kyra::ScanSettings s = adc1_channels(2);
	s.count = 5;
	s.buffer = 64;
	s.trigger = { kyra::ScanTrigger::Kind::analog_rising, 0, 0, 1.0, 3 };
	kyra::Scan scan = b.scan(s);
	stack.advance(10 * kMs + kMs / 2);
	EXPECT_EQ(scan.status().state, kyra::ScanStatus::State::armed);
	std::vector<double> v(2 * 16);
	std::vector<std::uint32_t> flags(16);
	kyra::ScanData out;
	out.volts = v.data();
	out.flags = flags.data();
	EXPECT_THROW(scan.read(out, 16, 0ns), kyra::TimeoutError);

	b.dac_write(0, 2.0);
	stack.advance(10 * kMs);
	kyra::ScanBlock got = scan.read(out, 16, 0ns);
	ASSERT_EQ(got.scans, 3u + 5u);
	EXPECT_TRUE(got.ended);
	const double step = kyra::span(kyra::AdcRange::bipolar_10v).step * 2;
	for (size_t i = 0; i < got.scans; i++) {
		SCOPED_TRACE("record " + std::to_string(i));
		EXPECT_EQ((flags[i] & kyra::Scan::flag_pretrigger) != 0, i < 3);
		EXPECT_EQ((flags[i] & kyra::Scan::flag_trigger) != 0, i == 3);
		EXPECT_NEAR(v[2 * i], i < 3 ? -5.0 : 2.0, step);
	}
	b.close();
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

} // namespace
