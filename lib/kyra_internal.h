// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Inside the C++ layer: the board's state behind kyra::Board, the one way a
// command goes down (Board::Impl::command(), over the sequences of
// kyra_protocol.h), the one way an errno comes back up (detail::fail()),
// and the interface through which interrupts reach the process.  Not
// installed.
#ifndef KYRA_INTERNAL_H
#define KYRA_INTERNAL_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kyra/kyra.hpp"

namespace kyra {
namespace detail {

using Clock = std::chrono::steady_clock;

// Throws kyra::Error for errno err: the one place an errno becomes an
// exception.
[[noreturn]] void fail(int err, const std::string &node, const std::string &operation,
		       const std::string &detail = std::string());
// Throws kyra::Error for a refused argument (no command was issued).
[[noreturn]] void refuse(std::errc code, const std::string &node, const std::string &operation,
			 const std::string &detail);

// What an errno from opening a node (or from the first commands on it)
// means for this driver: the state probe() reports, and the detail the
// Error of Board's constructor gives.  nullptr for an errno that says no
// more than its message.
struct OpenMeaning {
	int err;
	SlotStatus::State state;
	const char *detail;
};
const OpenMeaning *open_meaning(int err) noexcept;

// The code of volts in range (truncated, or the nearest); refuses a
// voltage outside the range, naming node and operation.
std::uint16_t dac_code_of(DacRange range, double volts, const std::string &node, const std::string &operation,
			  bool nearest);

// poll()'s timeout for a wait from now to deadline (any two points of one
// clock, compared before they are subtracted: a deadline of the clock's
// minimum means "do not wait"): the whole milliseconds left and one more,
// so that the wait does not end early; 0 when the deadline has passed; at
// most kPollMsMax, after which the caller polls again.
constexpr int kPollMsMax = 60000;
template <typename TimePoint>
int poll_ms(TimePoint now, TimePoint deadline)
{
	if (deadline <= now)
		return 0;
	const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
	return ms > kPollMsMax ? kPollMsMax : static_cast<int>(ms);
}

// A descriptor with one owner: closed with it, moved, never copied.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) noexcept : fd_(fd) {}
	Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	Fd &operator=(Fd &&other) noexcept
	{
		if (this != &other) {
			close();
			fd_ = std::exchange(other.fd_, -1);
		}
		return *this;
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd() { close(); }

	int get() const noexcept { return fd_; }
	bool is_open() const noexcept { return fd_ >= 0; }
	// Closes now: 0, or the errno of close() (the descriptor is gone
	// either way).  Nothing to do when none is open.
	int close() noexcept;

private:
	int fd_ = -1;
};

// How interrupts reach the process: counted since the last take().  One
// owner (the Board), never copied: its teardown runs once.
class InterruptSource {
public:
	InterruptSource() = default;
	InterruptSource(const InterruptSource &) = delete;
	InterruptSource &operator=(const InterruptSource &) = delete;
	virtual ~InterruptSource() = default;

	// Waits at most until deadline for interrupts and adds those that
	// came to the count; returns at once when some are already there.
	virtual void collect(Clock::time_point deadline) = 0;
	// Disables the board's interrupt and undoes what enabling set up,
	// then throws if the driver refused the disable.  The destructor
	// does the same, ignoring errors, unless this ran.
	virtual void disable() = 0;
	// The interrupts counted so far; the count starts again at 0.
	std::uint64_t take() noexcept
	{
		std::uint64_t n = count_;
		count_ = 0;
		return n;
	}
	std::uint64_t pending() const noexcept { return count_; }
	// When the latest interrupt counted came (kept across take(); the
	// epoch until the first).
	Clock::time_point latest() const noexcept { return latest_; }
	virtual const char *name() const noexcept = 0;

protected:
	std::uint64_t count_ = 0;
	Clock::time_point latest_{};
};

// Enables the board's interrupts and returns the source that counts them:
// the node's counting read where the driver offers it, else SIGUSR1
// through a signal descriptor.
std::unique_ptr<InterruptSource> open_interrupts(const Board::Impl &board, Delivery how);

} // namespace detail

class Board::Impl {
public:
	detail::Fd fd;
	std::string node;
	Board::Duration busy_timeout = std::chrono::seconds(1);
	Identity identity{};
	std::optional<DacRange> dac_range;
	bool dac_started = false;
	bool inputs_enabled = false;
	bool has_list = true;			// until the driver shows it has none
	std::optional<LineMap> output_map;	// read once, on first use
	std::optional<LineMap> input_map;
	std::unique_ptr<detail::InterruptSource> interrupts;
	Scan::State *scan = nullptr;		// the scan running on this file, if any

	// The open board behind impl; throws kyra::Error (EBADF) for a
	// moved-from or closed Board.
	static Impl &of(const std::unique_ptr<Impl> &impl, const std::string &operation);
	// Ends a running scan, the interrupt counting, then closes the node:
	// 0, or the errno of the close.  Nothing to do once closed.
	int shut() noexcept;
	// Throws kyra::Error (EBADF) when the board was closed.
	void check_open(const std::string &operation) const;

	// Throws kyra::Error (EBUSY) while a scan runs: operation would take
	// its timer or its read.
	void check_no_scan(const char *operation) const;
	// Tells a running scan that the file is about to close.
	void detach_scan() noexcept;

	// One driver command on block: 0, or the errno it failed with.
	int try_command(unsigned long code, std::uint16_t *block) const noexcept;
	// The same, throwing kyra::Error with the errno (and detail, if any).
	void command(const std::string &operation, unsigned long code, std::uint16_t *block,
		     const std::string &detail = std::string()) const;
	// The issuer of kyra_protocol's sequences for operation: every
	// command through command(), so a sequence stops at its first failure.
	auto issue(const std::string &operation) const
	{
		return [this, &operation](unsigned long code, std::uint16_t *block) {
			command(operation, code, block);
			return 0;
		};
	}

	std::uint16_t read_register(std::uint16_t reg, const std::string &operation) const;
	void write_register(std::uint16_t reg, std::uint16_t value, const std::string &operation) const;
	// Register 1 with the bits outside keep replaced by set.
	void update_control(std::uint16_t keep, std::uint16_t set, const std::string &operation) const;

	// Polls busy_now() while busy, bounded by busy_timeout; one more poll
	// after the limit, so a process held off the processor does not time
	// out a ready converter.  TimeoutError naming operation.
	template <typename Poll>
	void wait_ready(Poll busy_now, int busy, const std::string &operation) const
	{
		const auto deadline = detail::Clock::now() + busy_timeout;
		while (busy) {
			bool late = detail::Clock::now() > deadline;
			busy = busy_now();
			if (busy && late)
				timed_out(operation);
		}
	}
	[[noreturn]] void timed_out(const std::string &operation) const;

	// Argument checks: a channel 0-7 that is fitted, a number 1-last.
	void check_channel(bool fitted, unsigned channel, const char *what, const std::string &operation) const;
	void check_number(unsigned n, unsigned last, const char *what, const std::string &operation) const;
	// The output and input maps, read once.
	const LineMap &outputs();
	const LineMap &inputs();
	// Input group k (lines 16k+1 .. 16k+16) enabled in register 1 when it
	// holds an input, with the inputs' enable bit, once: what the digital
	// test writes before its first read.
	void enable_inputs();
};

} // namespace kyra

#endif // KYRA_INTERNAL_H
