// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Inside the C++ layer: the board's state behind kyra::Board, the one
// helper that issues a command and throws on failure, and the interface
// through which interrupts reach the process.  Not installed.
#ifndef KYRA_INTERNAL_H
#define KYRA_INTERNAL_H

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kyra/kyra.hpp"

namespace kyra {
namespace detail {

using Clock = std::chrono::steady_clock;

// Throws kyra::Error for errno err.
[[noreturn]] void fail(int err, const std::string &node, const std::string &operation,
		       const std::string &detail = std::string());
// Throws kyra::Error for a refused argument (no command was issued).
[[noreturn]] void refuse(std::errc code, const std::string &node, const std::string &operation,
			 const std::string &detail);

// How interrupts reach the process: counted since the last take().
class InterruptSource {
public:
	virtual ~InterruptSource() = default;
	// Waits at most until deadline for interrupts and adds those that
	// came to the count; returns at once when some are already there.
	virtual void collect(Clock::time_point deadline) = 0;
	// The interrupts counted so far; the count starts again at 0.
	std::uint64_t take() noexcept
	{
		std::uint64_t n = count_;
		count_ = 0;
		return n;
	}
	std::uint64_t pending() const noexcept { return count_; }
	virtual const char *name() const noexcept = 0;

protected:
	std::uint64_t count_ = 0;
};

// Enables the board's interrupts on fd and returns the source that counts
// them: the node's counting read where the driver offers it, else SIGUSR1
// through a signal descriptor.
std::unique_ptr<InterruptSource> open_interrupts(int fd, const std::string &node, Delivery how);

} // namespace detail

class Board::Impl {
public:
	int fd = -1;
	std::string node;
	Board::Duration busy_timeout = std::chrono::seconds(1);
	Identity identity{};
	std::optional<DacRange> dac_range;
	bool dac_started = false;
	bool inputs_enabled = false;
	bool has_list = true;			// until the driver shows it has none
	std::optional<LineMap> outputs;		// read once, on first use
	std::optional<LineMap> inputs;
	std::unique_ptr<detail::InterruptSource> interrupts;
	Scan::State *scan = nullptr;		// the scan running on this file, if any

	// Throws kyra::Error (EBUSY) while a scan runs: operation would take
	// its timer or its read.
	void check_no_scan(const char *operation) const;
	// Tells a running scan that the file is about to close.
	void detach_scan() noexcept;

	// Throws kyra::Error (EBADF) when the board was closed.
	void check_open(const char *operation) const;
	// One driver command on block; throws kyra::Error with its errno.
	void command(const std::string &operation, unsigned long code, std::uint16_t *block) const;
	// A libKYRA-PCI_LNX function of fd under the errno rule: errno is
	// cleared before it and set after it when one of its commands failed.
	template <typename F>
	auto call(const std::string &operation, F f) const
	{
		errno = 0;
		auto result = f(fd);
		if (errno != 0)
			detail::fail(errno, node, operation);
		return result;
	}
};

namespace detail {

// The input map, read once, and the input groups enabled in register 1 as
// Board::read_line() does before its first read.
const LineMap &input_lines(Board::Impl &b);
void enable_inputs(Board::Impl &b);

} // namespace detail

} // namespace kyra

#endif // KYRA_INTERNAL_H
