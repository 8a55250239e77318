// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra::Board's life (open, identity, move, close) and Board::Impl, the
// state behind it with the helpers every operation shares: the one command
// path, register 1, the bounded busy wait, the argument checks and the
// line maps.  The operations themselves are in kyra_analog.cpp,
// kyra_digital.cpp and kyra_timer.cpp.
#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kyra_internal.h"
#include "kyra_ioctl.h"
#include "kyra_protocol.h"
#include "kyra_regs.h"

namespace kyra {

namespace {

constexpr unsigned kLines = 64;
constexpr std::uint16_t kControlInputs = KYRA_CTL_DI_ENABLE | KYRA_CTL_DI_GROUPS;

std::string node_path(unsigned slot)
{
	return KYRA_NODE_PREFIX + std::to_string(slot);
}

Identity read_identity(const Board::Impl &b)
{
	Identity id{};
	std::uint16_t w[3] = {};

	id.id_word = b.read_register(KYRA_REG_ID, "read the identification word");
	b.command("read the serial number", IOCTL_READ_SERIAL_NUMBER, w);
	id.serial = w[0];
	b.command("read the resources", IOCTL_READ_RESOURCES, w);
	id.bridge_port = w[0];
	id.board_port = w[1];
	id.irq = w[2];
	id.adc_config = kyra_protocol::read_word(b.issue("read the ADC configuration"), IOCTL_READ_ADC_CONFIG);
	id.dac_config = kyra_protocol::read_word(b.issue("read the DAC configuration"), IOCTL_READ_DAC_CONFIG);
	return id;
}

LineMap read_map(const Board::Impl &b, unsigned long code, const std::string &operation)
{
	std::uint16_t w[kLines] = {};
	b.command(operation, code, w);
	LineMap map{};
	for (unsigned i = 0; i < kLines; i++)
		map[i] = w[i] != 0;
	return map;
}

} // namespace

// ---- Fd -------------------------------------------------------------------

int detail::Fd::close() noexcept
{
	if (fd_ < 0)
		return 0;
	const int fd = std::exchange(fd_, -1);
	return ::close(fd) == 0 ? 0 : errno;
}

// ---- Board::Impl ----------------------------------------------------------

Board::Impl &Board::Impl::of(const std::unique_ptr<Impl> &impl, const std::string &operation)
{
	if (!impl)
		detail::fail(EBADF, "(moved-from board)", operation, "the board is closed");
	impl->check_open(operation);
	return *impl;
}

int Board::Impl::shut() noexcept
{
	if (!fd.is_open())
		return 0;
	detach_scan();
	interrupts.reset();
	return fd.close();
}

void Board::Impl::check_open(const std::string &operation) const
{
	if (!fd.is_open())
		detail::fail(EBADF, node, operation, "the board is closed");
}

int Board::Impl::try_command(unsigned long code, std::uint16_t *block) const noexcept
{
	return ::ioctl(fd.get(), code, block) == 0 ? 0 : errno;
}

void Board::Impl::command(const std::string &operation, unsigned long code, std::uint16_t *block,
			  const std::string &detail) const
{
	if (int err = try_command(code, block))
		detail::fail(err, node, operation, detail);
}

std::uint16_t Board::Impl::read_register(std::uint16_t reg, const std::string &operation) const
{
	std::uint16_t w[1] = { reg };
	command(operation, IOCTL_READ_REGISTER, w);
	return w[0];
}

void Board::Impl::write_register(std::uint16_t reg, std::uint16_t value, const std::string &operation) const
{
	std::uint16_t w[2] = { reg, value };
	command(operation, IOCTL_WRITE_REGISTER, w);
}

void Board::Impl::update_control(std::uint16_t keep, std::uint16_t set, const std::string &operation) const
{
	std::uint16_t v = read_register(KYRA_REG_CONTROL, operation);
	write_register(KYRA_REG_CONTROL, static_cast<std::uint16_t>((v & keep) | set), operation);
}

void Board::Impl::timed_out(const std::string &operation) const
{
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout);
	throw TimeoutError(node, operation, "still busy after " + std::to_string(ms.count()) + " ms");
}

void Board::Impl::check_channel(bool fitted, unsigned channel, const char *what, const std::string &operation) const
{
	const std::string name = std::string(what) + " channel " + std::to_string(channel);
	if (channel > 7)
		detail::refuse(std::errc::invalid_argument, node, operation, name + " does not exist (0-7)");
	if (!fitted)
		detail::refuse(std::errc::no_such_device, node, operation, name + " is not fitted on this board");
}

void Board::Impl::check_number(unsigned n, unsigned last, const char *what, const std::string &operation) const
{
	if (n < 1 || n > last)
		detail::refuse(std::errc::invalid_argument, node, operation,
			       std::string(what) + " " + std::to_string(n) + " does not exist (1-" +
				       std::to_string(last) + ")");
}

const LineMap &Board::Impl::outputs()
{
	if (!output_map)
		output_map = read_map(*this, IOCTL_READ_DO_MAP, "read the output map");
	return *output_map;
}

const LineMap &Board::Impl::inputs()
{
	if (!input_map)
		input_map = read_map(*this, IOCTL_READ_DI_MAP, "read the input map");
	return *input_map;
}

void Board::Impl::enable_inputs()
{
	if (inputs_enabled)
		return;
	const LineMap &in = inputs();
	std::uint16_t groups = KYRA_CTL_DI_ENABLE;
	for (unsigned line = 0; line < kLines; line++)
		if (in[line])
			groups |= static_cast<std::uint16_t>(1u << (line / 16));
	update_control(static_cast<std::uint16_t>(~kControlInputs), groups, "enable the inputs");
	inputs_enabled = true;
}

// ---- Board ----------------------------------------------------------------

Board::Board(unsigned slot) : Board(node_path(slot))
{
}

Board::Board(const std::string &path) : impl_(std::make_unique<Impl>())
{
	impl_->node = path;
	impl_->fd = detail::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!impl_->fd.is_open()) {
		const int err = errno;
		const detail::OpenMeaning *m = detail::open_meaning(err);
		detail::fail(err, path, "open", m ? m->detail : "");
	}
	impl_->identity = read_identity(*impl_);	// a failure closes the node with impl_
}

Board::Board(Board &&other) noexcept = default;
Board &Board::operator=(Board &&other) noexcept = default;

Board::~Board()
{
	if (impl_)
		impl_->shut();
}

void Board::close()
{
	if (!impl_)
		return;
	if (int err = impl_->shut())
		detail::fail(err, impl_->node, "close");
}

bool Board::is_open() const noexcept
{
	return impl_ && impl_->fd.is_open();
}

const std::string &Board::node() const noexcept
{
	static const std::string moved = "(moved-from board)";
	return impl_ ? impl_->node : moved;
}

int Board::fd() const noexcept
{
	return impl_ ? impl_->fd.get() : -1;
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

const Identity &Board::identity() const
{
	return Impl::of(impl_, "identity").identity;
}

} // namespace kyra
