// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra::Error and kyra::TimeoutError, and what an errno means for this
// driver: detail::fail() is where every failed call's errno becomes an
// exception, detail::open_meaning() the one table that says what the
// errno of an open means, for Board's constructor and for probe() alike.
#include <cerrno>

#include "kyra_internal.h"

namespace kyra {

namespace {

std::string error_text(const std::string &node, const std::string &operation,
		       const std::string &detail)
{
	std::string text = node.empty() ? operation : node + ": " + operation;
	if (!detail.empty())
		text += ": " + detail;
	return text;
}

using State = SlotStatus::State;

constexpr detail::OpenMeaning kOpenMeanings[] = {
	{ EPERM, State::in_use, "in use by another process" },	// the driver's one opener
	{ EBUSY, State::in_use, "in use by another process" },
	{ ENOENT, State::no_node, "no such node (driver not loaded? see kyra-load(8))" },
	{ ENODEV, State::no_board, "no board behind this node" },
	{ ENXIO, State::no_board, "no board behind this node" },
	{ EACCES, State::no_access, "no permission (is the user in the node's group?)" },
};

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

const OpenMeaning *open_meaning(int err) noexcept
{
	for (const OpenMeaning &m : kOpenMeanings)
		if (m.err == err)
			return &m;
	return nullptr;
}

} // namespace detail

} // namespace kyra
