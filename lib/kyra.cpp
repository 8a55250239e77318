// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra::Board: the C++ layer over libKYRA-PCI_LNX and the driver's
// commands.  The analogue operations run the C functions in the order the
// loopback test runs them, with every busy wait bounded; the digital and
// timer operations issue their commands directly.  Every failure throws.
#include "kyra/kyra.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kyra_convert.h"
#include "kyra_internal.h"
#include "kyra_ioctl.h"
#include "libKYRA-PCI_LNX.h"

namespace kyra {

namespace {

// Register 1: timer control in bits 8, 9, 12-14, digital input enables in
// bits 15 and 3-0.  Timer and inputs each change only their own bits.
constexpr std::uint16_t kRegControl = 1;
constexpr std::uint16_t kControlInputs = 0x800F;
constexpr std::uint16_t kInputsEnable = 0x8000;
constexpr std::uint16_t kTimerDivider = 0x6300;	// interrupt every reg 18 + 1 us
constexpr std::uint16_t kTimerCompare = 0x2300;	// interrupt every reg 2 + 1 us
constexpr std::uint16_t kRegTimerReset = 117;	// 10 zeroes the timer port's count
constexpr std::uint16_t kTimerResetWord = 10;
constexpr double kTimerBaseHz = 1e6;
constexpr long kTimerTicksMax = 65536;

constexpr unsigned kLines = 64;
constexpr unsigned kOutputGroups = 8;
constexpr unsigned kInputGroups = 4;
constexpr std::uint16_t kGroupKeep = 2;	// a group write's "leave this line"

// The five library functions one ADC measurement uses, and the commands
// behind its four steps for the command list.
struct AdcOps {
	const char *name;
	int (*set_range)(int, uint16_t, uint16_t);
	int (*set_channel)(int, uint16_t, uint16_t, uint16_t);
	int (*start)(int);
	int (*state)(int);
	uint16_t (*read)(int);
	unsigned config_shift;
	unsigned long list[4];	// set range, set channel, start, read result
};

constexpr AdcOps kAdc1 = { "ADC1", adc1_set_range_one_channel, adc1_set_channel_number_and_mode,
			   adc1_channel_pusk, adc1_read_state, adc1_channel_read, 0,
			   { IOCTL_ADC1_SET_RANGE_ONE, IOCTL_ADC1_SET_CHANNEL_MODE, IOCTL_ADC1_START,
			     IOCTL_READ_REG6 } };
constexpr AdcOps kAdc2 = { "ADC2", adc2_set_range_one_channel, adc2_set_channel_number_and_mode,
			   adc2_channel_pusk, adc2_read_state, adc2_channel_read, 8,
			   { IOCTL_ADC2_SET_RANGE_ONE, IOCTL_ADC2_SET_CHANNEL_MODE, IOCTL_ADC2_START,
			     IOCTL_READ_REG16 } };

// The steps of one measurement.
enum AdcStep { kSetRange, kSelect, kConvert, kRead, kAdcSteps };
const char *const kAdcStepName[kAdcSteps] = { "set the range", "select the channel", "convert", "read" };

const AdcOps &ops(Adc adc)
{
	return adc == Adc::adc2 ? kAdc2 : kAdc1;
}

std::string node_path(unsigned slot)
{
	return KYRA_NODE_PREFIX + std::to_string(slot);
}

// What an open's errno means for this driver.
std::string open_detail(int err)
{
	switch (err) {
	case EPERM:
	case EBUSY:
		return "in use by another process";
	case ENOENT:
		return "no such node (driver not loaded? see kyra-load(8))";
	case ENODEV:
	case ENXIO:
		return "no board behind this node";
	case EACCES:
		return "no permission (is the user in the node's group?)";
	default:
		return std::string();
	}
}


} // namespace

const char *version() noexcept
{
	return KYRA_VERSION;
}

// ---- Errors ---------------------------------------------------------------

namespace {

std::string error_text(const std::string &node, const std::string &operation,
		       const std::string &detail)
{
	std::string text = node.empty() ? operation : node + ": " + operation;
	if (!detail.empty())
		text += ": " + detail;
	return text;
}

} // namespace

Error::Error(std::error_code code, std::string node, std::string operation, const std::string &detail)
	: std::system_error(code, error_text(node, operation, detail)),
	  node_(std::move(node)), operation_(std::move(operation))
{
}

TimeoutError::TimeoutError(std::string node, std::string operation, const std::string &detail)
	: Error(std::make_error_code(std::errc::timed_out), std::move(node), std::move(operation), detail)
{
}

namespace detail {

void fail(int err, const std::string &node, const std::string &operation, const std::string &detail)
{
	throw Error(std::error_code(err, std::generic_category()), node, operation, detail);
}

void refuse(std::errc code, const std::string &node, const std::string &operation,
	    const std::string &detail)
{
	throw Error(std::make_error_code(code), node, operation, detail);
}

} // namespace detail

// ---- Values ---------------------------------------------------------------

Span span(AdcRange range) noexcept
{
	const auto &r = kyra_convert::kAdcRange[static_cast<unsigned>(range) % kyra_convert::kAdcRanges];
	return { -r.offset, r.span - r.offset, r.span / 8192.0 };
}

Span span(DacRange range) noexcept
{
	const auto &r = kyra_convert::kDacRange[static_cast<unsigned>(range) % kyra_convert::kDacRanges];
	return { r.bottom, r.bottom + r.span, r.span / kyra_convert::kDacCodeMax };
}

double adc_volts(AdcRange range, std::uint16_t code)
{
	float volts;
	if (!kyra_convert::adc_code_to_volts(static_cast<uint16_t>(range), code, 1.0f, &volts))
		detail::refuse(std::errc::argument_out_of_domain, "", "convert an ADC code",
			       "code " + std::to_string(code) + " or range " +
				       std::to_string(static_cast<unsigned>(range)) + " out of bounds");
	return volts;
}

namespace {

std::uint16_t dac_code_of(DacRange range, double volts, const std::string &node, const std::string &operation)
{
	uint16_t code;
	if (!kyra_convert::dac_volts_to_code(static_cast<uint16_t>(range), static_cast<float>(volts), &code)) {
		Span s = span(range);
		char buf[128];
		std::snprintf(buf, sizeof(buf), "%g V is outside the DAC range %g V to %g V", volts, s.low,
			      s.high);
		detail::refuse(std::errc::argument_out_of_domain, node, operation, buf);
	}
	return code;
}

} // namespace

std::uint16_t dac_code(DacRange range, double volts)
{
	return dac_code_of(range, volts, "", "convert volts to a DAC code");
}

bool Identity::adc_fitted(Adc adc, unsigned channel) const noexcept
{
	return channel < 8 && (adc_config >> (channel + ops(adc).config_shift) & 1u);
}

bool Identity::dac_fitted(unsigned channel) const noexcept
{
	return channel < 8 && (dac_config >> channel & 1u);
}

// ---- Board::Impl ----------------------------------------------------------

void Board::Impl::check_open(const char *operation) const
{
	if (fd < 0)
		detail::fail(EBADF, node, operation, "the board is closed");
}

void Board::Impl::command(const std::string &operation, unsigned long code, std::uint16_t *block) const
{
	if (::ioctl(fd, code, block) != 0)
		detail::fail(errno, node, operation);
}

namespace {

using Impl = Board::Impl;

std::uint16_t read_register(const Impl &b, std::uint16_t reg, const std::string &operation)
{
	std::uint16_t w[1] = { reg };
	b.command(operation, IOCTL_READ_REGISTER, w);
	return w[0];
}

void write_register(const Impl &b, std::uint16_t reg, std::uint16_t value, const std::string &operation)
{
	std::uint16_t w[2] = { reg, value };
	b.command(operation, IOCTL_WRITE_REGISTER, w);
}

void write_word(const Impl &b, unsigned long code, std::uint16_t value, const std::string &operation)
{
	std::uint16_t w[1] = { value };
	b.command(operation, code, w);
}

// Register 1 with the bits outside keep replaced by set.
void update_control(const Impl &b, std::uint16_t keep, std::uint16_t set, const std::string &operation)
{
	std::uint16_t v = read_register(b, kRegControl, operation);
	write_register(b, kRegControl, static_cast<std::uint16_t>((v & keep) | set), operation);
}

// Polls state until the converter is ready; one more poll after the limit,
// so a process held off the processor does not time out a ready converter.
void wait_ready(const Impl &b, int (*state)(int), int busy, const std::string &operation)
{
	const auto deadline = detail::Clock::now() + b.busy_timeout;
	while (busy) {
		bool late = detail::Clock::now() > deadline;
		busy = b.call(operation, state);
		if (busy && late) {
			auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(b.busy_timeout);
			throw TimeoutError(b.node, operation,
					   "still busy after " + std::to_string(ms.count()) + " ms");
		}
	}
}

// One DAC function: prepare (its busy flag), wait, execute.
template <typename Prepare>
void dac_function(const Impl &b, Prepare prepare, const std::string &operation)
{
	int busy = b.call(operation, prepare);
	wait_ready(b, dac_read_state, busy, operation);
	b.call(operation, dac_start_functions_execution);
}

void check_channel(const Impl &b, bool fitted, unsigned channel, const char *what,
		   const std::string &operation)
{
	const std::string name = std::string(what) + " channel " + std::to_string(channel);
	if (channel > 7)
		detail::refuse(std::errc::invalid_argument, b.node, operation, name + " does not exist (0-7)");
	if (!fitted)
		detail::refuse(std::errc::no_such_device, b.node, operation, name + " is not fitted on this board");
}

void check_number(const Impl &b, unsigned n, unsigned last, const char *what, const std::string &operation)
{
	if (n < 1 || n > last)
		detail::refuse(std::errc::invalid_argument, b.node, operation,
			       std::string(what) + " " + std::to_string(n) + " does not exist (1-" +
				       std::to_string(last) + ")");
}

LineMap read_map(const Impl &b, unsigned long code, const std::string &operation)
{
	std::uint16_t w[kLines] = {};
	b.command(operation, code, w);
	LineMap map{};
	for (unsigned i = 0; i < kLines; i++)
		map[i] = w[i] != 0;
	return map;
}

const LineMap &outputs(Impl &b)
{
	if (!b.outputs)
		b.outputs = read_map(b, IOCTL_READ_DO_MAP, "read the output map");
	return *b.outputs;
}

const LineMap &inputs(Impl &b)
{
	if (!b.inputs)
		b.inputs = read_map(b, IOCTL_READ_DI_MAP, "read the input map");
	return *b.inputs;
}

// Input group k (lines 16k+1 .. 16k+16) enabled in register 1 when it
// holds an input, with the inputs' enable bit: what the digital test writes.
void enable_inputs(Impl &b)
{
	if (b.inputs_enabled)
		return;
	const LineMap &in = inputs(b);
	std::uint16_t groups = kInputsEnable;
	for (unsigned line = 0; line < kLines; line++)
		if (in[line])
			groups |= static_cast<std::uint16_t>(1u << (line / 16));
	update_control(b, static_cast<std::uint16_t>(~kControlInputs), groups, "enable the inputs");
	b.inputs_enabled = true;
}

Identity read_identity(const Impl &b)
{
	Identity id{};
	std::uint16_t w[3] = {};

	id.id_word = read_register(b, 0, "read the identification word");
	b.command("read the serial number", IOCTL_READ_SERIAL_NUMBER, w);
	id.serial = w[0];
	b.command("read the resources", IOCTL_READ_RESOURCES, w);
	id.bridge_port = w[0];
	id.board_port = w[1];
	id.irq = w[2];
	id.adc_config = b.call("read the ADC configuration", adc_read_configuration);
	id.dac_config = b.call("read the DAC configuration", dac_read_configuration);
	return id;
}

} // namespace

namespace detail {

const LineMap &input_lines(Board::Impl &b)
{
	return inputs(b);
}

void enable_inputs(Board::Impl &b)
{
	kyra::enable_inputs(b);
}

} // namespace detail

// ---- Board ----------------------------------------------------------------

Board::Board(unsigned slot) : Board(node_path(slot))
{
}

Board::Board(const std::string &path) : impl_(std::make_unique<Impl>())
{
	impl_->node = path;
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		detail::fail(err, path, "open", open_detail(err));
	}
	impl_->fd = fd;
	try {
		impl_->identity = read_identity(*impl_);
	} catch (...) {
		::close(fd);
		impl_->fd = -1;
		throw;
	}
}

Board::Board(Board &&other) noexcept = default;
Board &Board::operator=(Board &&other) noexcept = default;

Board::~Board()
{
	if (!impl_ || impl_->fd < 0)
		return;
	impl_->detach_scan();
	impl_->interrupts.reset();
	::close(impl_->fd);
}

void Board::close()
{
	if (!impl_ || impl_->fd < 0)
		return;
	int fd = impl_->fd;
	impl_->detach_scan();
	impl_->interrupts.reset();
	impl_->fd = -1;
	if (::close(fd) != 0)
		detail::fail(errno, impl_->node, "close");
}

bool Board::is_open() const noexcept
{
	return impl_ && impl_->fd >= 0;
}

const std::string &Board::node() const noexcept
{
	static const std::string moved = "(moved-from board)";
	return impl_ ? impl_->node : moved;
}

int Board::fd() const noexcept
{
	return impl_ ? impl_->fd : -1;
}

void Board::busy_timeout(Duration limit) noexcept
{
	if (impl_)
		impl_->busy_timeout = limit;
}

Board::Duration Board::busy_timeout() const noexcept
{
	return impl_ ? impl_->busy_timeout : Duration::zero();
}

namespace {

Impl &open_impl(const std::unique_ptr<Impl> &impl, const char *operation)
{
	if (!impl)
		detail::fail(EBADF, "(moved-from board)", operation, "the board is closed");
	impl->check_open(operation);
	return *impl;
}

} // namespace

const Identity &Board::identity() const
{
	return open_impl(impl_, "identity").identity;
}

// ---- Analogue -------------------------------------------------------------

namespace {

// The measurement's steps from step first on, each through its library
// function and followed by the wait; returns the result word.
std::uint16_t sample_by_steps(const Impl &b, const AdcOps &a, uint16_t ch, uint16_t r, uint16_t c,
			      unsigned first, const std::string &op)
{
	for (unsigned step = first; step < kRead; step++) {
		int busy = b.call(op, [&](int fd) {
			return step == kSetRange ? a.set_range(fd, ch, r) :
			       step == kSelect	 ? a.set_channel(fd, ch, 0, c) :
						   a.start(fd);
		});
		wait_ready(b, a.state, busy, op + ": " + kAdcStepName[step]);
	}
	return b.call(op, a.read);
}

// The measurement as one command list: the three set-up steps each waited
// for by the driver, then the result.  Returns false where the driver has
// no command list (it leaves the block as it was); *done is the steps the
// driver finished (fewer than four when its polls ran out).
bool sample_by_list(const Impl &b, const AdcOps &a, uint16_t ch, uint16_t r, uint16_t c,
		    unsigned *done, std::uint16_t *result, const std::string &op)
{
	constexpr std::uint16_t kNotRun = 0xFFFF;
	std::uint16_t w[13] = {
		13, kNotRun,
		KYRA_LIST_ENTRY(a.list[kSetRange], 2, KYRA_LIST_WAIT), ch, r,
		KYRA_LIST_ENTRY(a.list[kSelect], 3, KYRA_LIST_WAIT), ch, 0, c,
		KYRA_LIST_ENTRY(a.list[kConvert], 1, KYRA_LIST_WAIT), 0,
		KYRA_LIST_ENTRY(a.list[kRead], 1, 0), 0,
	};
	if (::ioctl(b.fd, IOCTL_RUN_LIST, w) != 0 && errno != ETIMEDOUT)
		detail::fail(errno, b.node, op);
	if (w[1] == kNotRun)
		return false;
	*done = w[1];
	*result = w[12];
	return true;
}

} // namespace

std::uint16_t Board::adc_read_code(Adc adc, unsigned channel, AdcRange range, Coding coding)
{
	const AdcOps &a = ops(adc);
	const std::string op = std::string("read ") + a.name + " channel " + std::to_string(channel);
	Impl &b = open_impl(impl_, op.c_str());
	check_channel(b, b.identity.adc_fitted(adc, channel), channel, a.name, op);
	if (static_cast<unsigned>(range) >= kyra_convert::kAdcRanges)
		detail::refuse(std::errc::invalid_argument, b.node, op, "no such ADC range");

	const auto ch = static_cast<uint16_t>(channel);
	const auto r = static_cast<uint16_t>(range);
	const auto c = static_cast<uint16_t>(coding);
	std::uint16_t word = 0;
	unsigned done = 0;
	if (b.has_list && sample_by_list(b, a, ch, r, c, &done, &word, op)) {
		if (done < kAdcSteps) {
			// The driver's polls ran out in step done: that step was
			// issued; wait here, then go on step by step.
			wait_ready(b, a.state, 1, op + ": " + kAdcStepName[done]);
			word = sample_by_steps(b, a, ch, r, c, done + 1, op);
		}
	} else {
		b.has_list = false;
		word = sample_by_steps(b, a, ch, r, c, kSetRange, op);
	}
	return static_cast<std::uint16_t>(word & kyra_convert::kAdcCodeMask);
}

double Board::adc_read(Adc adc, unsigned channel, AdcRange range)
{
	return adc_volts(range, adc_read_code(adc, channel, range, Coding::offset_binary));
}

void Board::dac_set_range(DacRange range, DacSetup setup)
{
	Impl &b = open_impl(impl_, "set the DAC range");
	if (static_cast<unsigned>(range) >= kyra_convert::kDacRanges)
		detail::refuse(std::errc::invalid_argument, b.node, "set the DAC range", "no such DAC range");
	const auto &words = kyra_convert::kDacRange[static_cast<unsigned>(range)];

	if (setup == DacSetup::start_up && !b.dac_started) {
		dac_function(b, dac_soft_reset, "DAC start-up: soft reset");
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		dac_function(b, [](int fd) { return dac_prepare_write_clr_code_register(fd, 0); },
			     "DAC start-up: clear code");
		dac_function(b, dac_prepare_soft_clr, "DAC start-up: soft clear");
		b.dac_started = true;
	}
	b.dac_range.reset();
	dac_function(b, [&](int fd) { return dac_prepare_write_range_registerA(fd, words.registerA); },
		     "set the DAC range: range register A");
	dac_function(b, [&](int fd) { return dac_prepare_write_range_registerB(fd, words.registerB); },
		     "set the DAC range: range register B");
	b.dac_range = range;
}

DacRange Board::dac_range() const
{
	const Impl &b = open_impl(impl_, "DAC range");
	if (!b.dac_range)
		detail::refuse(std::errc::invalid_argument, b.node, "DAC range",
			       "no range set (call dac_set_range first)");
	return *b.dac_range;
}

void Board::dac_write(unsigned channel, double volts)
{
	const std::string op = "write DAC channel " + std::to_string(channel);
	Impl &b = open_impl(impl_, op.c_str());
	if (!b.dac_range)
		detail::refuse(std::errc::invalid_argument, b.node, op,
			       "no range set (call dac_set_range first)");
	check_channel(b, b.identity.dac_fitted(channel), channel, "DAC", op);
	dac_write_code(channel, dac_code_of(*b.dac_range, volts, b.node, op));
}

void Board::dac_write_code(unsigned channel, std::uint16_t code)
{
	const std::string op = "write DAC channel " + std::to_string(channel);
	Impl &b = open_impl(impl_, op.c_str());
	check_channel(b, b.identity.dac_fitted(channel), channel, "DAC", op);
	if (code > kyra_convert::kDacCodeMax)
		detail::refuse(std::errc::argument_out_of_domain, b.node, op,
			       "code " + std::to_string(code) + " is not a 14-bit code (0-16383)");
	if (!b.dac_range)
		detail::refuse(std::errc::invalid_argument, b.node, op,
			       "no range set (call dac_set_range first)");

	int busy = b.call(op, [&](int fd) { return dac_prepare_data(fd, code); });
	wait_ready(b, dac_read_state, busy, op);
	b.call(op, [&](int fd) { return dac_write_data_to_channal(fd, static_cast<uint16_t>(channel), 1); });
}

// ---- Digital --------------------------------------------------------------

LineKind Board::line_kind(unsigned line)
{
	const std::string op = "kind of line " + std::to_string(line);
	Impl &b = open_impl(impl_, op.c_str());
	check_number(b, line, kLines, "line", op);
	std::uint16_t w[1] = { static_cast<std::uint16_t>(line) };
	b.command(op, IOCTL_READ_CHANNEL_KIND, w);
	if (w[0] > 2)
		detail::refuse(std::errc::protocol_error, b.node, op,
			       "the driver returned kind " + std::to_string(w[0]));
	return static_cast<LineKind>(w[0]);
}

LineMap Board::output_map()
{
	return outputs(open_impl(impl_, "read the output map"));
}

LineMap Board::input_map()
{
	return inputs(open_impl(impl_, "read the input map"));
}

void Board::write_line(unsigned line, bool level)
{
	const std::string op = "write line " + std::to_string(line);
	Impl &b = open_impl(impl_, op.c_str());
	check_number(b, line, kLines, "line", op);
	if (!outputs(b)[line - 1])
		detail::refuse(std::errc::invalid_argument, b.node, op, "not an output line");
	write_word(b, level ? IOCTL_SET_DO : IOCTL_CLEAR_DO, static_cast<std::uint16_t>(line), op);
}

void Board::write_group(unsigned group, std::uint8_t levels, std::uint8_t mask)
{
	const std::string op = "write output group " + std::to_string(group);
	Impl &b = open_impl(impl_, op.c_str());
	check_number(b, group, kOutputGroups, "output group", op);
	const LineMap &out = outputs(b);
	std::uint16_t w[9] = { static_cast<std::uint16_t>(group) };
	for (unsigned j = 0; j < 8; j++) {
		bool selected = mask >> j & 1u;
		if (selected && !out[8 * (group - 1) + j])
			detail::refuse(std::errc::invalid_argument, b.node, op,
				       "line " + std::to_string(8 * (group - 1) + j + 1) + " is not an output");
		w[1 + j] = selected ? (levels >> j & 1u) : kGroupKeep;
	}
	b.command(op, IOCTL_WRITE_DO_GROUP, w);
}

bool Board::read_line(unsigned line)
{
	const std::string op = "read line " + std::to_string(line);
	Impl &b = open_impl(impl_, op.c_str());
	check_number(b, line, kLines, "line", op);
	if (!inputs(b)[line - 1])
		detail::refuse(std::errc::invalid_argument, b.node, op, "not an input line");
	enable_inputs(b);
	std::uint16_t w[1] = { static_cast<std::uint16_t>(line) };
	b.command(op, IOCTL_READ_DI, w);
	return w[0] != 0;
}

std::uint16_t Board::read_group(unsigned group)
{
	const std::string op = "read input group " + std::to_string(group);
	Impl &b = open_impl(impl_, op.c_str());
	check_number(b, group, kInputGroups, "input group", op);
	enable_inputs(b);
	std::uint16_t w[16] = { static_cast<std::uint16_t>(group) };
	b.command(op, IOCTL_READ_DI_GROUP, w);
	std::uint16_t bits = 0;
	for (unsigned i = 0; i < 16; i++)
		bits |= static_cast<std::uint16_t>((w[i] & 1u) << i);
	return bits;
}

// ---- Timer and interrupts -------------------------------------------------

double Board::start_timer(double hz, TimerMode mode)
{
	const std::string op = "start the timer";
	Impl &b = open_impl(impl_, op.c_str());
	b.check_no_scan(op.c_str());
	double ticks = std::isfinite(hz) && hz > 0 && hz <= kTimerBaseHz ? std::round(kTimerBaseHz / hz) : 0;
	if (!(ticks >= 1 && ticks <= kTimerTicksMax)) {
		char buf[128];
		std::snprintf(buf, sizeof(buf), "%g Hz is outside %.2f Hz to 1 MHz", hz,
			      kTimerBaseHz / kTimerTicksMax);
		detail::refuse(std::errc::argument_out_of_domain, b.node, op, buf);
	}
	const auto period = static_cast<std::uint16_t>(ticks - 1);

	update_control(b, kControlInputs, 0, op);	// stopped while it is set up
	write_register(b, kRegTimerReset, kTimerResetWord, op);
	if (mode == TimerMode::divider) {
		write_word(b, IOCTL_WRITE_REG18, period, op);
		write_word(b, IOCTL_WRITE_REG2, 0xFFFF, op);
	} else {
		write_word(b, IOCTL_WRITE_REG18, 0, op);
		write_word(b, IOCTL_WRITE_REG2, period, op);
	}
	update_control(b, kControlInputs, mode == TimerMode::divider ? kTimerDivider : kTimerCompare, op);
	return kTimerBaseHz / ticks;
}

void Board::stop_timer()
{
	Impl &b = open_impl(impl_, "stop the timer");
	b.check_no_scan("stop the timer");
	update_control(b, kControlInputs, 0, "stop the timer");
}

std::uint16_t Board::timer_count()
{
	Impl &b = open_impl(impl_, "read the timer count");
	std::uint16_t w[1] = {};
	b.command("read the timer count", IOCTL_READ_TIMER_PORT, w);
	return w[0];
}

void Board::enable_interrupts()
{
	Impl &b = open_impl(impl_, "enable interrupts");
	b.check_no_scan("enable interrupts");
	if (!b.interrupts)
		b.interrupts = detail::open_interrupts(b.fd, b.node, Delivery::best);
}

void Board::enable_interrupts_by(Delivery how)
{
	Impl &b = open_impl(impl_, "enable interrupts");
	b.check_no_scan("enable interrupts");
	if (b.interrupts)
		b.interrupts.reset();	// again, perhaps another way
	b.interrupts = detail::open_interrupts(b.fd, b.node, how);
}

void Board::disable_interrupts()
{
	Impl &b = open_impl(impl_, "disable interrupts");
	if (!b.interrupts)
		return;
	b.command("disable interrupts", IOCTL_DISABLE_INTERRUPTS, nullptr);
	b.interrupts.reset();
}

bool Board::interrupts_enabled() const noexcept
{
	return impl_ && impl_->interrupts;
}

namespace {

detail::InterruptSource &source(Impl &b, const std::string &operation)
{
	if (!b.interrupts)
		detail::refuse(std::errc::invalid_argument, b.node, operation,
			       "interrupts are not enabled (call enable_interrupts first)");
	return *b.interrupts;
}

} // namespace

std::uint64_t Board::wait_interrupts(Duration timeout, std::uint64_t at_least)
{
	const std::string op = "wait for interrupts";
	Impl &b = open_impl(impl_, op.c_str());
	detail::InterruptSource &s = source(b, op);
	const auto deadline = detail::Clock::now() + timeout;
	s.collect(detail::Clock::time_point::min());
	while (s.pending() < at_least) {
		if (detail::Clock::now() >= deadline) {
			auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
			throw TimeoutError(b.node, op,
					   std::to_string(s.pending()) + " of " + std::to_string(at_least) +
						   " interrupts within " + std::to_string(ms.count()) + " ms");
		}
		s.collect(deadline);
	}
	return s.take();
}

std::uint64_t Board::count_interrupts(Duration window)
{
	const std::string op = "count interrupts";
	Impl &b = open_impl(impl_, op.c_str());
	detail::InterruptSource &s = source(b, op);
	const auto deadline = detail::Clock::now() + window;
	do
		s.collect(deadline);
	while (detail::Clock::now() < deadline);
	return s.take();
}

const char *Board::interrupt_source() const noexcept
{
	return impl_ && impl_->interrupts ? impl_->interrupts->name() : "";
}

// ---- Probe ----------------------------------------------------------------

namespace {

// One attribute of /sys/class/kyra/kyraPCI_<slot>, as a number; false when
// it cannot be read.
bool sysfs_number(unsigned slot, const char *name, unsigned long *value)
{
	std::string path = "/sys/class/kyra/" KYRA_CHRDEV_NAME + std::to_string(slot) + "/" + name;
	FILE *f = std::fopen(path.c_str(), "r");
	if (!f)
		return false;
	long v = -1;
	bool ok = std::fscanf(f, "%li", &v) == 1 && v >= 0;
	std::fclose(f);
	*value = static_cast<unsigned long>(v);
	return ok;
}

// Serial, ports and irq from sysfs; the open flag in *open.
bool read_sysfs(unsigned slot, Identity &id, bool *open)
{
	unsigned long serial, bridge, ports, irq, busy;
	if (!sysfs_number(slot, "serial", &serial) || !sysfs_number(slot, "port0base", &bridge) ||
	    !sysfs_number(slot, "port1base", &ports) || !sysfs_number(slot, "irq", &irq) ||
	    !sysfs_number(slot, "open", &busy))
		return false;
	id.serial = static_cast<std::uint16_t>(serial);
	id.bridge_port = static_cast<std::uint16_t>(bridge);
	id.board_port = static_cast<std::uint16_t>(ports);
	id.irq = static_cast<std::uint16_t>(irq);
	*open = busy != 0;
	return true;
}

} // namespace

SlotStatus probe(unsigned slot)
{
	SlotStatus st{ slot, node_path(slot), SlotStatus::State::no_node, {}, false };
	bool open = false;
	st.sysfs = read_sysfs(slot, st.identity, &open);
	if (st.sysfs && open) {
		st.state = SlotStatus::State::in_use;
		return st;
	}
	struct stat sb;
	if (::stat(st.node.c_str(), &sb) != 0)
		return st;
	try {
		Board b(st.node);
		st.identity = b.identity();
		st.state = SlotStatus::State::free;
	} catch (const Error &e) {
		switch (e.code().value()) {
		case ENODEV:
		case ENXIO:
			st.state = SlotStatus::State::no_board;
			break;
		case EPERM:
		case EBUSY:
			st.state = SlotStatus::State::in_use;
			break;
		case EACCES:
			st.state = SlotStatus::State::no_access;
			break;
		case ENOENT:
			break;
		default:
			throw;
		}
	}
	return st;
}

} // namespace kyra
