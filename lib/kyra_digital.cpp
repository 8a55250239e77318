// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra::Board's digital lines: the kinds and maps the driver keeps, the
// output lines and groups, the input lines and groups (their groups
// enabled in register 1 before the first read, as the digital test does).
#include "kyra_internal.h"
#include "kyra_ioctl.h"

namespace kyra {

namespace {

using Impl = Board::Impl;

constexpr unsigned kLines = 64;
constexpr unsigned kOutputGroups = 8;
constexpr unsigned kInputGroups = 4;
constexpr std::uint16_t kGroupKeep = 2;	// a group write's "leave this line"

} // namespace

LineKind Board::line_kind(unsigned line)
{
	const std::string op = "kind of line " + std::to_string(line);
	Impl &b = Impl::of(impl_, op);
	b.check_number(line, kLines, "line", op);
	std::uint16_t w[1] = { static_cast<std::uint16_t>(line) };
	b.command(op, IOCTL_READ_CHANNEL_KIND, w);
	if (w[0] > 2)
		detail::refuse(std::errc::protocol_error, b.node, op,
			       "the driver returned kind " + std::to_string(w[0]));
	return static_cast<LineKind>(w[0]);
}

LineMap Board::output_map()
{
	return Impl::of(impl_, "read the output map").outputs();
}

LineMap Board::input_map()
{
	return Impl::of(impl_, "read the input map").inputs();
}

void Board::write_line(unsigned line, bool level)
{
	const std::string op = "write line " + std::to_string(line);
	Impl &b = Impl::of(impl_, op);
	b.check_number(line, kLines, "line", op);
	if (!b.outputs()[line - 1])
		detail::refuse(std::errc::invalid_argument, b.node, op, "not an output line");
	std::uint16_t w[1] = { static_cast<std::uint16_t>(line) };
	b.command(op, level ? IOCTL_SET_DO : IOCTL_CLEAR_DO, w);
}

void Board::write_group(unsigned group, std::uint8_t levels, std::uint8_t mask)
{
	const std::string op = "write output group " + std::to_string(group);
	Impl &b = Impl::of(impl_, op);
	b.check_number(group, kOutputGroups, "output group", op);
	const LineMap &out = b.outputs();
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
	Impl &b = Impl::of(impl_, op);
	b.check_number(line, kLines, "line", op);
	if (!b.inputs()[line - 1])
		detail::refuse(std::errc::invalid_argument, b.node, op, "not an input line");
	b.enable_inputs();
	std::uint16_t w[1] = { static_cast<std::uint16_t>(line) };
	b.command(op, IOCTL_READ_DI, w);
	return w[0] != 0;
}

std::uint16_t Board::read_group(unsigned group)
{
	const std::string op = "read input group " + std::to_string(group);
	Impl &b = Impl::of(impl_, op);
	b.check_number(group, kInputGroups, "input group", op);
	b.enable_inputs();
	std::uint16_t w[16] = { static_cast<std::uint16_t>(group) };
	b.command(op, IOCTL_READ_DI_GROUP, w);
	std::uint16_t bits = 0;
	for (unsigned i = 0; i < 16; i++)
		bits |= static_cast<std::uint16_t>((w[i] & 1u) << i);
	return bits;
}

} // namespace kyra
