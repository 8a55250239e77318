// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra::Board's analogue operations.  An ADC conversion is one sequence of
// four commands (set the range, select the channel, convert, read), built
// once as command-list entries: sent as one IOCTL_RUN_LIST where the driver
// has the list, whose polls wait for the converter, else entry by entry
// with the waits here; where the driver's polls run out, the rest goes
// entry by entry too.  The DAC runs the loopback test's sequences of
// kyra_protocol.h.  Every busy wait is bounded by the board's timeout.
#include <array>
#include <cerrno>
#include <cmath>
#include <thread>

#include "kyra_convert.h"
#include "kyra_internal.h"
#include "kyra_protocol.h"

namespace kyra {

namespace {

using Impl = Board::Impl;

// One command of a sequence, as a list entry carries it.
struct Entry {
	unsigned long code;
	std::uint16_t words[3];
	std::uint16_t count;	// words of the entry: what the command reads or writes, whichever is more
	bool wait;		// word 0 comes back as the converter's state: wait for it
	const char *step;	// what the step is called in an error
};

constexpr unsigned kAdcSteps = 4;
using AdcSequence = std::array<Entry, kAdcSteps>;

// The conversion of channel ch in range r, coded c (mode 0).
AdcSequence adc_sequence(const kyra_protocol::Adc &a, std::uint16_t ch, std::uint16_t r, std::uint16_t c)
{
	return { {
		{ a.set_range, { ch, r, 0 }, 2, true, "set the range" },
		{ a.set_channel, { ch, 0, c }, 3, true, "select the channel" },
		{ a.start, { 0, 0, 0 }, 1, true, "convert" },
		{ a.result, { 0, 0, 0 }, 1, false, "read" },
	} };
}

const kyra_protocol::Adc &adc_commands(Adc adc)
{
	return kyra_protocol::kAdc[adc == Adc::adc2 ? 1 : 0];
}

const char *adc_name(Adc adc)
{
	return adc == Adc::adc2 ? "ADC2" : "ADC1";
}

// Waits for the converter after a step whose state word said busy.
void wait_converter(const Impl &b, const kyra_protocol::Adc &a, int busy, const std::string &op,
		    const Entry &e)
{
	b.wait_ready([&] { return kyra_protocol::adc_busy(kyra_protocol::read_word(b.issue(op), a.state)); },
		     busy, op + ": " + e.step);
}

// The entries from first on, each as a command of its own followed by its
// wait; the last one's word 0.
std::uint16_t run_entries(const Impl &b, const kyra_protocol::Adc &a, AdcSequence seq, unsigned first,
			  const std::string &op)
{
	std::uint16_t word = 0;
	for (unsigned i = first; i < seq.size(); i++) {
		Entry &e = seq[i];
		b.command(op, e.code, e.words);
		if (e.wait)
			wait_converter(b, a, kyra_protocol::adc_busy(e.words[0]), op, e);
		word = e.words[0];
	}
	return word;
}

// The entries as one command list.  False where the driver has no list (it
// ignores the code and leaves the block as it was); else *done is the
// entries the driver finished (fewer than all when its polls ran out) and
// *word the last one's word 0.
bool run_list(const Impl &b, const AdcSequence &seq, unsigned *done, std::uint16_t *word, const std::string &op)
{
	constexpr std::uint16_t kNotRun = 0xFFFF;
	std::uint16_t w[KYRA_LIST_WORDS_MAX] = { 0, kNotRun };
	unsigned at = KYRA_LIST_HEADER_WORDS, last = at;
	for (const Entry &e : seq) {
		w[at] = KYRA_LIST_ENTRY(e.code, e.count, e.wait ? KYRA_LIST_WAIT : 0);
		last = at + 1;
		for (unsigned i = 0; i < e.count; i++)
			w[at + 1 + i] = e.words[i];
		at += 1u + e.count;
	}
	w[0] = static_cast<std::uint16_t>(at);
	int err = b.try_command(IOCTL_RUN_LIST, w);
	if (err && err != ETIMEDOUT)
		detail::fail(err, b.node, op);
	if (w[1] == kNotRun)
		return false;
	*done = w[1];
	*word = w[last];
	return true;
}

} // namespace

// ---- ADC ------------------------------------------------------------------

std::uint16_t Board::adc_read_code(Adc adc, unsigned channel, AdcRange range, Coding coding)
{
	const std::string op = std::string("read ") + adc_name(adc) + " channel " + std::to_string(channel);
	Impl &b = Impl::of(impl_, op);
	b.check_channel(b.identity.adc_fitted(adc, channel), channel, adc_name(adc), op);
	if (static_cast<unsigned>(range) >= kyra_convert::kAdcRanges)
		detail::refuse(std::errc::invalid_argument, b.node, op, "no such ADC range");

	const kyra_protocol::Adc &a = adc_commands(adc);
	const AdcSequence seq = adc_sequence(a, static_cast<std::uint16_t>(channel), static_cast<std::uint16_t>(range),
					     static_cast<std::uint16_t>(coding));
	std::uint16_t word = 0;
	unsigned done = 0;
	if (b.has_list && run_list(b, seq, &done, &word, op)) {
		if (done < kAdcSteps) {
			// The driver's polls ran out in entry done: it was
			// issued; wait here, then go on entry by entry.
			wait_converter(b, a, 1, op, seq[done]);
			word = run_entries(b, a, seq, done + 1, op);
		}
	} else {
		b.has_list = false;
		word = run_entries(b, a, seq, 0, op);
	}
	return static_cast<std::uint16_t>(word & kyra_convert::kAdcCodeMask);
}

double Board::adc_read(Adc adc, unsigned channel, AdcRange range)
{
	return adc_volts(range, adc_read_code(adc, channel, range, Coding::offset_binary));
}

std::vector<double> Board::adc_read_block(Adc adc, unsigned channel, AdcRange range, std::size_t count, double rate)
{
	Impl &b = Impl::of(impl_, "read an ADC block");
	if (!std::isfinite(rate) || rate <= 0)
		detail::refuse(std::errc::argument_out_of_domain, b.node, "read an ADC block",
			       "the rate must be a finite number of samples per second > 0");
	std::vector<double> block;
	block.reserve(count);
	const auto period = std::chrono::duration_cast<detail::Clock::duration>(std::chrono::duration<double>(1.0 / rate));
	auto next = detail::Clock::now();
	for (std::size_t i = 0; i < count; i++) {
		std::this_thread::sleep_until(next);
		block.push_back(adc_read(adc, channel, range));
		next += period;
	}
	return block;
}

// ---- DAC ------------------------------------------------------------------

namespace {

// Waits for the DAC after a step whose status said busy.
void wait_dac(const Impl &b, int busy, const std::string &op)
{
	b.wait_ready([&] { return kyra_protocol::dac_state(b.issue(op)); }, busy, op);
}

// One DAC function: prepare (its busy flag), wait, execute.
template <typename Prepare>
void dac_function(const Impl &b, Prepare prepare, const std::string &op)
{
	wait_dac(b, prepare(b.issue(op)), op);
	kyra_protocol::dac_control(b.issue(op), KYRA_DAC_CTL_EXECUTE);
}

void require_range(const Impl &b, const std::string &op)
{
	if (!b.dac_range)
		detail::refuse(std::errc::invalid_argument, b.node, op, "no range set (call dac_set_range first)");
}

std::string dac_op(unsigned channel)
{
	return "write DAC channel " + std::to_string(channel);
}

void dac_write_volts(Board &board, Impl &b, unsigned channel, double volts, bool nearest)
{
	const std::string op = dac_op(channel);
	require_range(b, op);
	b.check_channel(b.identity.dac_fitted(channel), channel, "DAC", op);
	board.dac_write_code(channel, detail::dac_code_of(*b.dac_range, volts, b.node, op, nearest));
}

} // namespace

void Board::dac_set_range(DacRange range, DacSetup setup)
{
	using namespace kyra_protocol;
	Impl &b = Impl::of(impl_, "set the DAC range");
	if (static_cast<unsigned>(range) >= kyra_convert::kDacRanges)
		detail::refuse(std::errc::invalid_argument, b.node, "set the DAC range", "no such DAC range");
	const auto &words = kyra_convert::kDacRange[static_cast<unsigned>(range)];

	if (setup == DacSetup::start_up && !b.dac_started) {
		dac_function(b, [](auto issue) { return dac_prepare_function(issue, KYRA_DAC_FN_RESET); },
			     "DAC start-up: soft reset");
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		dac_function(b, [](auto issue) { return dac_prepare_function_data(issue, 0, KYRA_DAC_FN_CLR_CODE); },
			     "DAC start-up: clear code");
		dac_function(b, [](auto issue) { return dac_prepare_function(issue, KYRA_DAC_FN_SOFT_CLR); },
			     "DAC start-up: soft clear");
		b.dac_started = true;
	}
	b.dac_range.reset();
	dac_function(b, [&](auto issue) { return dac_prepare_function_data(issue, words.registerA, KYRA_DAC_FN_RANGE_A); },
		     "set the DAC range: range register A");
	dac_function(b, [&](auto issue) { return dac_prepare_function_data(issue, words.registerB, KYRA_DAC_FN_RANGE_B); },
		     "set the DAC range: range register B");
	b.dac_range = range;
}

DacRange Board::dac_range() const
{
	const Impl &b = Impl::of(impl_, "DAC range");
	require_range(b, "DAC range");
	return *b.dac_range;
}

void Board::dac_write(unsigned channel, double volts)
{
	dac_write_volts(*this, Impl::of(impl_, dac_op(channel)), channel, volts, false);
}

void Board::dac_write_nearest(unsigned channel, double volts)
{
	dac_write_volts(*this, Impl::of(impl_, dac_op(channel)), channel, volts, true);
}

void Board::dac_write_code(unsigned channel, std::uint16_t code)
{
	const std::string op = dac_op(channel);
	Impl &b = Impl::of(impl_, op);
	b.check_channel(b.identity.dac_fitted(channel), channel, "DAC", op);
	if (code > kyra_convert::kDacCodeMax)
		detail::refuse(std::errc::argument_out_of_domain, b.node, op,
			       "code " + std::to_string(code) + " is not a 14-bit code (0-16383)");
	require_range(b, op);

	wait_dac(b, kyra_protocol::dac_prepare_data(b.issue(op), code), op);
	kyra_protocol::dac_control(b.issue(op), kyra_protocol::dac_channel_write(static_cast<uint16_t>(channel), 1));
}

} // namespace kyra
