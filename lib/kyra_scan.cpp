// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra::Scan: timed acquisition on the board's descriptor.  The settings
// are checked here and turned into IOCTL_SCAN_SETUP's block; the driver
// samples at each timer tick and read() drains its records, which are
// converted straight into the caller's arrays (volts by adc_volts(), the
// one conversion of the API).  The descriptor is non-blocking while the
// scan lives: every wait is a poll() with a deadline on CLOCK_MONOTONIC,
// the clock of the records' times, read through clock_gettime().
#include "kyra/kyra.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "kyra_internal.h"
#include "kyra_ioctl.h"
#include "kyra_regs.h"

namespace kyra {

namespace {

// CLOCK_MONOTONIC in ns.
struct Monotonic {
	using time_point = std::int64_t;
	static time_point now() noexcept
	{
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		// The cast comes first so that the multiplication runs in 64 bits whatever the width of
		// time_t.
		return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
	}
	// The largest value stands for no deadline; deadline_after() hands it out and timeout_ms()
	// tests for it by equality.
	static constexpr time_point never = std::numeric_limits<std::int64_t>::max();
};

constexpr double kTimerBaseHz = KYRA_TIMER_HZ;
constexpr std::uint64_t kDefaultBufferMin = 1024;
constexpr std::size_t kChunkBytes = 64 * 1024;	// one read() at most
constexpr std::uint16_t kSignBit = 0x1000;	// two's complement: bit 12 inverted
constexpr unsigned kLines = 64;

static_assert(Scan::max_channels == KYRA_SCAN_CHANNELS_MAX, "channels");
static_assert(Scan::max_buffer == KYRA_SCAN_BUFFER_MAX, "buffer");
static_assert(Scan::flag_trigger == KYRA_SCAN_REC_TRIGGER && Scan::flag_pretrigger == KYRA_SCAN_REC_PRETRIGGER &&
		      Scan::flag_gap == KYRA_SCAN_REC_GAP && Scan::flag_late == KYRA_SCAN_REC_LATE,
	      "record flags");

// Indexed by ScanTrigger::Kind in setup(), so the order here must follow the enumerators; check()
// refuses a kind beyond the end before it is used as an index.
constexpr std::uint16_t kTrigger[] = {
	KYRA_SCAN_TRIG_NOW,	    KYRA_SCAN_TRIG_DI_HIGH,	KYRA_SCAN_TRIG_DI_LOW,
	KYRA_SCAN_TRIG_DI_RISING,   KYRA_SCAN_TRIG_DI_FALLING,	KYRA_SCAN_TRIG_AI_RISING,
	KYRA_SCAN_TRIG_AI_FALLING,
};

bool is_input_trigger(ScanTrigger::Kind k)
{
	// Relies on the four input kinds being adjacent enumerators, from input_high to input_falling.
	return k >= ScanTrigger::Kind::input_high && k <= ScanTrigger::Kind::input_falling;
}

bool is_analog_trigger(ScanTrigger::Kind k)
{
	return k == ScanTrigger::Kind::analog_rising || k == ScanTrigger::Kind::analog_falling;
}

void put32(std::uint16_t *w, std::uint64_t v)
{
	// Low word first: 0x00012345 becomes w[0] = 0x2345 and w[1] = 0x0001. get32() reads the same
	// order back.
	w[0] = static_cast<std::uint16_t>(v);
	w[1] = static_cast<std::uint16_t>(v >> 16);
}

std::uint64_t get32(const std::uint16_t *w)
{
	// Widened before the shift, because a uint16_t promotes to int and a set top bit shifted by 16
	// would land in its sign.
	return w[0] | static_cast<std::uint64_t>(w[1]) << 16;
}

std::uint64_t get64(const std::uint16_t *w)
{
	return get32(w) | get32(w + 2) << 32;
}

std::string number(double v)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%g", v + 0.0);	// -0 as 0
	return buf;
}

Monotonic::time_point deadline_after(Scan::Duration timeout)
{
	const auto now = Monotonic::now();
	// A zero or negative timeout gives a deadline already reached, so read() takes what is waiting
	// and does not poll.
	if (timeout <= Scan::Duration::zero())
		return now;
	// Compared with the room left above now instead of adding first, since the sum of a very long
	// timeout would overflow the signed 64-bit count.
	if (timeout.count() >= Monotonic::never - now)
		return Monotonic::never;
	return now + timeout.count();
}

int timeout_ms(Monotonic::time_point deadline)
{
	// Without a deadline each poll() still has a limit; when it runs out, read() finds the
	// deadline not reached and goes round again.
	if (deadline == Monotonic::never)
		return detail::kPollMsMax;
	using ns = std::chrono::nanoseconds;
	return detail::poll_ms(ns(Monotonic::now()), ns(deadline));
}

} // namespace

// ---- Channels -------------------------------------------------------------

ScanChannel ScanChannel::adc(Adc adc, unsigned channel, AdcRange range, Coding coding) noexcept
{
	return { adc == Adc::adc2 ? ScanSource::adc2 : ScanSource::adc1, channel, range, coding };
}

ScanChannel ScanChannel::input_group(unsigned group) noexcept
{
	// Range and coding are only fillers here: channel_word() passes 0 for both, and convert() does
	// not consult them for a source that is not an ADC.
	return { ScanSource::inputs, group, AdcRange::bipolar_10v, Coding::offset_binary };
}

ScanChannel ScanChannel::timer_count() noexcept
{
	return { ScanSource::timer, 0, AdcRange::bipolar_10v, Coding::offset_binary };
}

std::string ScanChannel::name() const
{
	switch (source) {
	case ScanSource::adc1: return "ADC1." + std::to_string(channel);
	case ScanSource::adc2: return "ADC2." + std::to_string(channel);
	case ScanSource::inputs: return "DI" + std::to_string(channel);
	case ScanSource::timer: return "TIMER";
	}
	// Reached only by a value outside the enumeration, which channel_word() puts into its message
	// before refusing it.
	return "?";
}

const char *state_name(ScanStatus::State state) noexcept
{
	switch (state) {
	case ScanStatus::State::idle: return "idle";
	case ScanStatus::State::ready: return "ready";
	case ScanStatus::State::armed: return "armed";
	case ScanStatus::State::running: return "running";
	case ScanStatus::State::done: return "done";
	case ScanStatus::State::stopped: return "stopped";
	case ScanStatus::State::overflow: return "overflow";
	}
	return "?";
}

// ---- The scan's state -------------------------------------------------------

struct Scan::State {
	Board::Impl *board = nullptr;	// null once the board closed
	// Kept here as well as in the board, so that an error can still name the node after the board
	// has closed.
	std::string node;
	ScanSettings settings;
	std::vector<std::uint16_t> words;	// the channel words, as set up
	std::uint32_t period_us = 0;
	std::size_t record_bytes = 0;
	int fd_flags = 0;			// the descriptor's flags before the scan
	// Elements of 64 bits keep the start of the buffer aligned for the record header; read() sizes
	// it in bytes, rounded up.
	std::vector<std::uint64_t> chunk;	// records read, before conversion
	// Whether next_seq is meaningful; while it is false, the first record sets the count and shows
	// no loss.
	bool have_seq = false;
	std::uint64_t next_seq = 0;
	std::uint64_t lost = 0;
	// Once set, read() no longer touches the descriptor and returns with ended set.
	bool ended = false;

	Board::Impl &open(const char *operation) const
	{
		if (!board)
			detail::fail(EBADF, node, operation, "the board was closed, which ended the scan");
		return *board;
	}

	// Being noreturn, it lets channel_word() finish on a refusal without a return value.
	[[noreturn]] void refuse(const std::string &detail) const
	{
		detail::refuse(std::errc::invalid_argument, node, "set up a scan", detail);
	}

	void check(Board::Impl &b);
	std::uint16_t channel_word(Board::Impl &b, const ScanChannel &c, unsigned index);
	std::uint16_t trigger_level() const;
	void setup(Board::Impl &b);
	void end() noexcept;
	std::uint64_t convert(const unsigned char *records, std::size_t n, const ScanData &out,
			      std::size_t at);
};

void Board::Impl::check_no_scan(const char *operation) const
{
	if (scan)
		detail::fail(EBUSY, node, operation, "a scan is running on this board");
}

void Board::Impl::detach_scan() noexcept
{
	// Both directions of the link are cut. With its board pointer null, the State's later end()
	// does nothing, and open() reports EBADF instead of using a board that is gone.
	if (scan)
		scan->board = nullptr;
	scan = nullptr;
}

std::uint16_t Scan::State::channel_word(Board::Impl &b, const ScanChannel &c, unsigned index)
{
	const std::string at = "channel " + std::to_string(index) + " (" + c.name() + "): ";
	switch (c.source) {
	case ScanSource::adc1:
	case ScanSource::adc2: {
		const Adc adc = c.source == ScanSource::adc2 ? Adc::adc2 : Adc::adc1;
		if (c.channel > 7)
			refuse(at + "no such ADC channel (0-7)");
		if (!b.identity.adc_fitted(adc, c.channel))
			detail::refuse(std::errc::no_such_device, node, "set up a scan", at + "not fitted on this board");
		// The cast to unsigned also catches a range made from an arbitrary integer, which would
		// otherwise spill into other bits of the channel word.
		if (static_cast<unsigned>(c.range) > 3)
			refuse(at + "no such ADC range");
		if (c.coding != Coding::offset_binary && c.coding != Coding::twos_complement)
			refuse(at + "no such coding");
		return KYRA_SCAN_CHANNEL(static_cast<unsigned>(c.source), c.channel,
					 static_cast<unsigned>(c.range), static_cast<unsigned>(c.coding));
	}
	case ScanSource::inputs:
		if (c.channel < 1 || c.channel > 4)
			refuse(at + "no such input group (1-4)");
		// Callers count the groups 1 to 4, the channel word 0 to 3.
		return KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_DI, c.channel - 1, 0, 0);
	case ScanSource::timer:
		return KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_TIMER, 0, 0, 0);
	}
	refuse(at + "no such source");
}

// The analogue trigger's level as the code the driver compares: the first
// code at or above the level in the channel's range, in its coding.
std::uint16_t Scan::State::trigger_level() const
{
	// t.channel must already be known to index an ADC channel; check() verifies that before its
	// call, and setup() runs only after check().
	const ScanTrigger &t = settings.trigger;
	const ScanChannel &c = settings.channels[t.channel];
	const Span s = span(c.range);
	// Written as a negated "inside" test so that a NaN level, for which each comparison is false,
	// is refused too.
	if (!(t.level >= s.low && t.level <= s.high))
		detail::refuse(std::errc::argument_out_of_domain, node, "set up a scan",
			       "trigger level " + number(t.level) + " V is outside the range " + number(s.low) +
				       " V to " + number(s.high) + " V of channel " + std::to_string(t.channel));
	// The 1e-9 absorbs rounding in the division: a level meant to be exactly code 4096 may come
	// out as 4096.0000000001, and plain ceil() would make it 4097. The next line holds the result
	// to 8191, the largest 13-bit code.
	double q = std::ceil((t.level - s.low) / s.step - 1e-9);
	auto code = static_cast<std::uint16_t>(std::min(q, 8191.0));
	// In two's complement, offset code 0x1000 becomes 0x0000 and code 0 becomes 0x1000; convert()
	// applies the same inversion the other way.
	return c.coding == Coding::twos_complement ? static_cast<std::uint16_t>(code ^ kSignBit) : code;
}

void Scan::State::check(Board::Impl &b)
{
	// A reference, not a copy: the default buffer stored into settings below is what the watermark
	// and pre-trigger tests then see through s.
	const ScanSettings &s = settings;
	if (s.channels.empty() || s.channels.size() > max_channels)
		refuse(std::to_string(s.channels.size()) + " channels (1-" + std::to_string(max_channels) + ")");
	bool inputs = false;
	for (unsigned i = 0; i < s.channels.size(); i++) {
		// Same order as settings.channels, which convert() relies on to match sample c with
		// channel c.
		words.push_back(channel_word(b, s.channels[i], i));
		inputs = inputs || s.channels[i].source == ScanSource::inputs;
	}

	// A rate that is not finite, not positive or above the timer base becomes 0 ticks and fails
	// the next test. Otherwise the period is rounded to whole ticks: 3000 Hz on the 1 MHz base
	// gives 333.33, so 333.
	const double ticks = std::isfinite(s.rate_hz) && s.rate_hz > 0 && s.rate_hz <= kTimerBaseHz ?
				     std::round(kTimerBaseHz / s.rate_hz) :
				     0;
	if (!(ticks >= 1 && ticks <= KYRA_SCAN_PERIOD_US_MAX))
		detail::refuse(std::errc::argument_out_of_domain, node, "set up a scan",
			       "rate " + number(s.rate_hz) + " Hz is outside " +
				       number(kTimerBaseHz / KYRA_SCAN_PERIOD_US_MAX) + " Hz to 1 MHz");
	period_us = static_cast<std::uint32_t>(ticks);

	if (s.buffer == 0) {
		// Room for two seconds of scans, held between 1024 and max_buffer: a period of 333 us
		// gives 6006 scans, while one of 10000 us gives 200 and is raised to 1024.
		const double two_seconds = 2 * kTimerBaseHz / period_us;
		settings.buffer = std::min<std::uint64_t>(
			max_buffer, std::max<std::uint64_t>(kDefaultBufferMin, static_cast<std::uint64_t>(two_seconds)));
	} else if (s.buffer > max_buffer) {
		refuse("buffer of " + std::to_string(s.buffer) + " scans (1-" + std::to_string(max_buffer) + ")");
	}
	if (s.watermark > s.buffer)
		refuse("watermark " + std::to_string(s.watermark) + " above the buffer of " +
		       std::to_string(s.buffer) + " scans");

	const ScanTrigger &t = s.trigger;
	const auto kind = static_cast<unsigned>(t.kind);
	if (kind >= sizeof(kTrigger) / sizeof(kTrigger[0]))
		refuse("no such trigger");
	if (t.pre_trigger >= s.buffer)
		refuse("pre-trigger of " + std::to_string(t.pre_trigger) + " scans: at most the buffer of " +
		       std::to_string(s.buffer) + " scans less one");
	if (t.pre_trigger > 0 && t.kind == ScanTrigger::Kind::now)
		refuse("a pre-trigger needs a trigger other than now");
	if (is_input_trigger(t.kind)) {
		if (t.line < 1 || t.line > kLines)
			refuse("trigger line " + std::to_string(t.line) + " does not exist (1-64)");
		// Lines are numbered from 1, the board's input set from 0.
		if (!b.inputs()[t.line - 1])
			refuse("trigger line " + std::to_string(t.line) + " is not an input");
		inputs = true;
	}
	if (is_analog_trigger(t.kind)) {
		if (t.channel >= s.channels.size() || !s.channels[t.channel].is_adc())
			refuse("trigger channel " + std::to_string(t.channel) + " is not an ADC channel of the scan");
		trigger_level();	// refuses a level outside the range
	}
	// Left until last, so that settings refused above do not change the board's inputs. It is
	// needed when a channel samples an input group or the trigger watches a line.
	if (inputs)
		b.enable_inputs();
}

void Scan::State::setup(Board::Impl &b)
{
	const ScanSettings &s = settings;
	// Zeroed so that word 30, which the driver fills with its record size, stays 0 when the driver
	// does not know the command; the test below depends on it.
	std::uint16_t w[KYRA_SCAN_SETUP_WORDS] = {};
	w[0] = static_cast<std::uint16_t>(words.size());
	// A count of 0 asks for a scan without an end, which the driver is told by a flag and not by
	// the count alone.
	w[1] = static_cast<std::uint16_t>((s.count == 0 ? KYRA_SCAN_F_CONTINUOUS : 0) |
					  (s.overflow == Overflow::drop_oldest ? KYRA_SCAN_F_DROP_OLDEST : 0));
	put32(w + 2, period_us);
	put32(w + 4, s.count);
	put32(w + 6, s.buffer);
	w[8] = static_cast<std::uint16_t>(s.watermark);
	w[9] = kTrigger[static_cast<unsigned>(s.trigger.kind)];
	// One word with two meanings: the line number counted from 1 for an input trigger, the index
	// into the scan's channels counted from 0 for an analogue one.
	w[10] = static_cast<std::uint16_t>(is_input_trigger(s.trigger.kind)	 ? s.trigger.line :
					   is_analog_trigger(s.trigger.kind) ? s.trigger.channel :
									       0);
	w[11] = is_analog_trigger(s.trigger.kind) ? trigger_level() : 0;
	put32(w + 12, s.trigger.pre_trigger);
	std::copy(words.begin(), words.end(), w + 14);
	b.command("set up a scan", IOCTL_SCAN_SETUP, w);

	// The driver answers in the same block, so the period it returned replaces the one asked for;
	// rate() and period() report this value.
	period_us = static_cast<std::uint32_t>(get32(w + 2));
	record_bytes = w[30];
	if (record_bytes == 0)	// a driver without scans ignores the code
		detail::refuse(std::errc::function_not_supported, node, "set up a scan",
			       "the driver has no timed acquisition");
	// convert() steps through the buffer by record_bytes and reads one word per channel behind
	// each header, so a size that disagrees with the channel count would make it read the wrong
	// bytes.
	if (period_us == 0 || record_bytes != KYRA_SCAN_RECORD_BYTES(words.size()))
		detail::refuse(std::errc::protocol_error, node, "set up a scan",
			       "the driver returned a period of " + std::to_string(period_us) + " us and records of " +
				       std::to_string(record_bytes) + " bytes");
}

// Stops the scan, frees the driver's buffer (setup with 0 channels) and
// gives the descriptor its flags back; errors are ignored, as in a
// destructor they must be.
void Scan::State::end() noexcept
{
	// Null when the board closed first or end() has already run, which makes a second call
	// harmless.
	if (!board)
		return;
	std::uint16_t stop[1] = {};
	board->try_command(IOCTL_SCAN_STOP, stop);
	std::uint16_t none[KYRA_SCAN_SETUP_WORDS] = {};
	board->try_command(IOCTL_SCAN_SETUP, none);
	::fcntl(board->fd.get(), F_SETFL, fd_flags);
	// Clearing the board's side lets check_no_scan() pass again, so the board accepts its other
	// operations and a new scan.
	board->scan = nullptr;
	board = nullptr;
}

// n records into out from row at; returns the ticks lost before and among
// them (the gaps in their sequence numbers).
std::uint64_t Scan::State::convert(const unsigned char *records, std::size_t n, const ScanData &out,
				   std::size_t at)
{
	const std::size_t channels = words.size();
	std::uint64_t lost_here = 0;
	for (std::size_t i = 0; i < n; i++, records += record_bytes) {
		struct kyra_scan_record rec;
		// Copied out instead of read through a cast pointer, as a record inside the chunk need not
		// start at an address aligned for the structure.
		std::memcpy(&rec, records, sizeof(rec));
		if (rec.channels != channels)
			detail::refuse(std::errc::protocol_error, node, "read the scan",
				       "a record of " + std::to_string(rec.channels) + " channels in a scan of " +
					       std::to_string(channels));
		// With next_seq at 5, a record numbered 8 means that 5, 6 and 7 are missing, so 3 are
		// added.
		if (have_seq && rec.seq > next_seq)
			lost_here += rec.seq - next_seq;
		have_seq = true;
		next_seq = rec.seq + 1;

		const std::size_t row = at + i;
		// Each output array is optional; a null pointer skips it.
		if (out.seq)
			out.seq[row] = rec.seq;
		if (out.time_ns)
			out.time_ns[row] = static_cast<std::int64_t>(rec.time_ns);
		if (out.flags)
			out.flags[row] = rec.flags;
		const unsigned char *samples = records + sizeof(rec);
		for (std::size_t c = 0; c < channels; c++) {
			std::uint16_t code;
			std::memcpy(&code, samples + 2 * c, sizeof(code));
			// Rows lie one after another, one element per channel: with 3 channels, row 2, channel
			// 1 is element 7.
			if (out.codes)
				out.codes[row * channels + c] = code;
			if (!out.volts)
				continue;
			const ScanChannel &ch = settings.channels[c];
			double v;
			// Input groups and the timer count are stored as plain numbers. For an ADC channel,
			// bit c of the record's flags turns the value into NaN, while the codes array still
			// receives the raw word.
			if (!ch.is_adc())
				v = code;
			else if (rec.flags >> c & 1u)
				v = std::numeric_limits<double>::quiet_NaN();	// did not complete
			else
				v = adc_volts(ch.range, static_cast<std::uint16_t>(
								(ch.coding == Coding::twos_complement ? code ^ kSignBit : code) &
								0x1FFF));
			out.volts[row * channels + c] = v;
		}
	}
	return lost_here;
}

// ---- Scan -----------------------------------------------------------------

Scan::Scan(Board &board, const ScanSettings &settings) : state_(std::make_unique<State>())
{
	const char *op = "set up a scan";
	State &s = *state_;
	s.node = board.node();
	if (!board.is_open())
		detail::fail(EBADF, s.node, op, "the board is closed");
	// The Board's state; a scan is one of its operations.
	Board::Impl &b = *board.impl_;
	b.check_no_scan(op);
	// The counting read and the scan would both take records from the same descriptor.
	if (b.interrupts)
		detail::fail(EBUSY, s.node, op, "interrupts are being counted (disable_interrupts first)");
	s.settings = settings;
	// May throw, which is harmless at this point: the descriptor is unchanged and the board does
	// not yet point to this scan.
	s.check(b);
	// Started at once, the first record is tick 0: a later one shows a
	// loss.  After a trigger the first record kept sets the count going.
	s.have_seq = settings.trigger.kind == ScanTrigger::Kind::now;

	s.fd_flags = ::fcntl(b.fd.get(), F_GETFL);
	if (s.fd_flags < 0 || ::fcntl(b.fd.get(), F_SETFL, s.fd_flags | O_NONBLOCK) != 0)
		detail::fail(errno, s.node, op, "make the descriptor non-blocking");
	// Linked only once the descriptor is non-blocking, because from here on end() has something to
	// undo. The address is that of the heap object, so it stays valid when the Scan is moved.
	s.board = &b;
	b.scan = &s;
	try {
		s.setup(b);
		std::uint16_t w[1] = {};
		b.command("start the scan", IOCTL_SCAN_START, w);
	} catch (...) {
		// The destructor does not run for an object whose constructor throws, so the driver's
		// buffer, the descriptor's flags and the board's link are given back here.
		s.end();
		throw;
	}
}

Scan::~Scan()
{
	// Null after a move; the scan then belongs to the other object.
	if (state_)
		state_->end();
}

Scan::Scan(Scan &&other) noexcept = default;

Scan &Scan::operator=(Scan &&other) noexcept
{
	if (this != &other) {
		// The scan held so far must be ended explicitly: replacing the pointer alone would delete
		// its State while the driver still runs it and the board still points to it.
		if (state_)
			state_->end();
		state_ = std::move(other.state_);
	}
	return *this;
}

Scan Board::scan(const ScanSettings &settings)
{
	return Scan(*this, settings);
}

namespace {

Scan::State &live(const std::unique_ptr<Scan::State> &s, const char *operation)
{
	if (!s)
		detail::fail(EBADF, "(moved-from scan)", operation, "no scan");
	return *s;
}

} // namespace

ScanBlock Scan::read(const ScanData &out, std::size_t scans, Duration timeout)
{
	const char *op = "read the scan";
	State &s = live(state_, op);
	Board::Impl &b = s.open(op);
	// Fixed once for the whole call, so that repeated waits do not extend the timeout.
	const auto deadline = deadline_after(timeout);
	// Whole records only, and at least one even if a single record were larger than the chunk;
	// records of 40 bytes would give 1638.
	const std::size_t per_chunk = std::max<std::size_t>(1, kChunkBytes / s.record_bytes);
	ScanBlock got;

	while (got.scans < scans && !s.ended) {
		const std::size_t want = std::min(scans - got.scans, per_chunk);
		// Rounded up to whole 64-bit elements: 3 records of 20 bytes are 60 bytes and take 8
		// elements. The read below still asks for 60, so the padding is not filled.
		s.chunk.resize((want * s.record_bytes + 7) / 8);
		ssize_t n = ::read(b.fd.get(), s.chunk.data(), want * s.record_bytes);
		if (n > 0) {
			if (static_cast<std::size_t>(n) % s.record_bytes != 0)
				detail::refuse(std::errc::protocol_error, s.node, op,
					       "read " + std::to_string(n) + " bytes, not whole records of " +
						       std::to_string(s.record_bytes));
			const std::size_t records = static_cast<std::size_t>(n) / s.record_bytes;
			got.lost += s.convert(reinterpret_cast<const unsigned char *>(s.chunk.data()), records, out,
					      got.scans);
			got.scans += records;
			continue;
		}
		if (n == 0) {
			s.ended = true;	// the scan ended, its buffer is empty
			break;
		}
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN)
			detail::fail(errno, s.node, op);
		// Tested only after a read found nothing, so records already waiting are delivered even
		// when the deadline has passed.
		if (Monotonic::now() >= deadline)
			break;
		struct pollfd p = { b.fd.get(), POLLIN, 0 };
		// Data, a timeout and a signal all lead back to the read, which decides what happened;
		// only a real poll failure is raised here.
		if (::poll(&p, 1, timeout_ms(deadline)) < 0 && errno != EINTR)
			detail::fail(errno, s.node, op, "poll");
	}
	s.lost += got.lost;
	// Asked after the loop so that the block carries the driver's own drop and miss counts;
	// got.lost, in contrast, covers the gaps seen in this call.
	const ScanStatus st = status();
	got.dropped = st.dropped;
	got.missed = st.missed;
	// Ended with nothing left: the next read would find the end of file.
	if (!st.active() && st.buffered == 0)
		s.ended = true;
	got.ended = s.ended;
	// A partly filled block is returned without an error. Only an empty one from a scan still
	// going counts as a timeout, and a request for 0 scans does not.
	if (got.scans == 0 && !got.ended && scans > 0) {
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
		throw TimeoutError(s.node, op,
				   std::string("no scan within ") + std::to_string(ms.count()) + " ms (scan " +
					   state_name(st.state) + ")");
	}
	return got;
}

ScanBlock Scan::read(double *volts, std::size_t scans, Duration timeout)
{
	ScanData out;
	out.volts = volts;
	return read(out, scans, timeout);
}

ScanBlock Scan::read_codes(std::uint16_t *codes, std::size_t scans, Duration timeout)
{
	ScanData out;
	out.codes = codes;
	return read(out, scans, timeout);
}

void Scan::stop()
{
	State &s = live(state_, "stop the scan");
	std::uint16_t w[1] = {};
	// Only the driver is told: the link, the buffer and ended stay as they are, so read() can
	// still fetch what was recorded before the stop.
	s.open("stop the scan").command("stop the scan", IOCTL_SCAN_STOP, w);
}

ScanStatus Scan::status()
{
	State &s = live(state_, "read the scan's status");
	std::uint16_t w[KYRA_SCAN_STATUS_WORDS] = {};
	s.open("read the scan's status").command("read the scan's status", IOCTL_SCAN_STATUS, w);
	// Checked before the cast below, which takes the driver's state numbers to be those of
	// ScanStatus::State.
	if (w[0] > KYRA_SCAN_STATE_OVERFLOW)
		detail::refuse(std::errc::protocol_error, s.node, "read the scan's status",
			       "the driver returned state " + std::to_string(w[0]));
	ScanStatus st;
	st.state = static_cast<ScanStatus::State>(w[0]);
	// Word 0 is the state; three 64-bit counts start at words 1, 5 and 9, and two 32-bit ones at
	// words 13 and 15, low word first.
	st.taken = get64(w + 1);
	st.dropped = get64(w + 5);
	st.missed = get64(w + 9);
	st.buffered = get32(w + 13);
	st.buffer = get32(w + 15);
	return st;
}

const ScanSettings &Scan::settings() const
{
	// These are the settings in effect: a buffer given as 0 shows the size that check() chose. The
	// reference lives as long as the scan's State.
	return live(state_, "settings").settings;
}

std::size_t Scan::channels() const
{
	return live(state_, "channels").settings.channels.size();
}

double Scan::rate() const
{
	// Computed from the driver's period, so it can differ from the rate asked for: 333 us gives
	// about 3003 Hz where 3000 was requested.
	return kTimerBaseHz / live(state_, "rate").period_us;
}

Scan::Duration Scan::period() const
{
	return std::chrono::microseconds(live(state_, "period").period_us);
}

std::uint64_t Scan::lost() const
{
	// Summed over the read() calls and kept on this side, so it can still be asked for after the
	// board has closed.
	return live(state_, "lost").lost;
}

bool Scan::ended() const
{
	return live(state_, "ended").ended;
}

const std::string &Scan::node() const
{
	return live(state_, "node").node;
}

} // namespace kyra
