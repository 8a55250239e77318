// SPDX-License-Identifier: LGPL-2.1-or-later
//
// How the board's interrupts reach a kyra::Board: the node's counting read
// where the driver has it, else the driver's signal (SIGUSR1 to the
// registered process) read from a signal descriptor; no handler and no
// global state either way.
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "kyra_internal.h"
#include "kyra_ioctl.h"

namespace kyra {
namespace detail {

namespace {

constexpr int kSignal = SIGUSR1;	/* what the driver sends per interrupt */
constexpr pid_t kPidMax16 = 0xFFFF;	/* what IOCTL_REGISTER_PROCESS carries */

int timeout_ms(Clock::time_point deadline)
{
	return poll_ms(Clock::now(), deadline);
}

// The registration, which enables the board's interrupt.  Counted by the
// node's read, nobody is registered (process id 0): the driver sends no
// signal at all, so no thread of the process can be ended by one.
// Counted by the signal, SIGUSR1 is blocked in this thread first, then
// the process registered.  teardown() undoes it in reverse, once, whether
// the constructor failed half-way, disable() ran or the destructor runs:
// the interrupt disabled first, so that no SIGUSR1 of this board arrives
// unblocked afterwards, then what is pending taken, then the mask restored.
class Registration : public InterruptSource {
public:
	Registration(const Board::Impl &board, bool signalled) : board_(board)
	{
		const char *op = "enable interrupts";
		if (!signalled) {
			std::uint16_t nobody[1] = { 0 };	// process id 0: the interrupt enabled, no signal sent
			board.command(op, IOCTL_REGISTER_PROCESS, nobody, "register without a signal");
			registered_ = true;
			return;
		}
		const pid_t pid = getpid();
		const bool wide = has_wide_registration();
		if (!wide && pid > kPidMax16)
			refuse(std::errc::value_too_large, board.node, op,
			       "process id " + std::to_string(pid) +
				       " does not fit the driver's 16-bit registration");

		sigemptyset(&set_);
		sigaddset(&set_, kSignal);
		sigset_t old;
		int err = pthread_sigmask(SIG_BLOCK, &set_, &old);
		if (err != 0)
			fail(err, board.node, op, "block SIGUSR1");
		masked_ = true;
		was_blocked_ = sigismember(&old, kSignal) == 1;
		discard_pending();	/* a SIGUSR1 from before is not this board's */

		const auto id = static_cast<std::uint32_t>(pid);
		std::uint16_t w[2] = { static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(id >> 16) };
		err = board.try_command(wide ? IOCTL_REGISTER_PROCESS_WIDE : IOCTL_REGISTER_PROCESS, w);
		if (err != 0) {
			teardown();
			fail(err, board.node, op, "register the process");
		}
		registered_ = true;
	}

	~Registration() override { teardown(); }

	void disable() override
	{
		if (int err = teardown())
			fail(err, board_.node, "disable interrupts");
	}

protected:
	const sigset_t &set() const { return set_; }

	const Board::Impl &board_;

private:
	// A driver without the wide registration ignores its code (unknown
	// codes return 0); one with it refuses process id 0.
	bool has_wide_registration() const
	{
		std::uint16_t w[2] = { 0, 0 };
		return board_.try_command(IOCTL_REGISTER_PROCESS_WIDE, w) != 0;
	}

	// Undoes what was set up, once; the errno of the disable, or 0.
	int teardown() noexcept
	{
		int err = 0;
		if (registered_)
			err = board_.try_command(IOCTL_DISABLE_INTERRUPTS, nullptr);
		registered_ = false;
		if (masked_) {
			discard_pending();
			if (!was_blocked_)
				pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
		}
		masked_ = false;
		return err;
	}

	void discard_pending() noexcept
	{
		const struct timespec now = { 0, 0 };
		while (sigtimedwait(&set_, nullptr, &now) == kSignal)
			;
	}

	bool registered_ = false;	// the driver has the registration
	bool masked_ = false;		// SIGUSR1 blocked here
	sigset_t set_;
	bool was_blocked_ = false;
};

// Counts by the node's counting read: one record per read, the interrupts
// the driver handled since the previous one; none is lost.
class ReadSource : public Registration {
public:
	explicit ReadSource(const Board::Impl &board) : Registration(board, false) {}

	void collect(Clock::time_point deadline) override
	{
		const std::string &node = board_.node;
		struct pollfd p = { board_.fd.get(), POLLIN, 0 };
		int ready = ::poll(&p, 1, timeout_ms(deadline));
		if (ready < 0 && errno != EINTR)
			fail(errno, node, "count interrupts", "poll");
		if (ready <= 0)
			return;
		// Readable, or an error the read names (ENODEV: the board is gone).
		struct kyra_irq_count rec;
		ssize_t got = ::read(board_.fd.get(), &rec, sizeof(rec));
		if (got < 0 && errno != EAGAIN && errno != EINTR)
			fail(errno, node, "count interrupts");
		if (got < 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
			fail(EIO, node, "count interrupts", "the node reports an error");
		if (got == static_cast<ssize_t>(sizeof(rec))) {
			count_ += rec.count;
			// The driver's CLOCK_MONOTONIC time, steady_clock's here.
			if (rec.count && rec.time_ns)
				latest_ = Clock::time_point(std::chrono::nanoseconds(rec.time_ns));
		}
	}

	const char *name() const noexcept override { return "read"; }
};

// Counts SIGUSR1 through a signal descriptor: one signal is one interrupt,
// and the kernel merges signals pending together, so a slow reader counts
// fewer.  For a driver without the counting read.
class SignalSource : public Registration {
public:
	// A failure here ends the registration by ~Registration.
	explicit SignalSource(const Board::Impl &board)
	    : Registration(board, true), sfd_(signalfd(-1, &set(), SFD_NONBLOCK | SFD_CLOEXEC))
	{
		if (!sfd_.is_open())
			fail(errno, board.node, "enable interrupts", "signal descriptor");
	}

	void collect(Clock::time_point deadline) override
	{
		if (drain() > 0)
			return;
		struct pollfd p = { sfd_.get(), POLLIN, 0 };
		int ms = timeout_ms(deadline);
		if (ms > 0 && ::poll(&p, 1, ms) > 0)
			drain();
	}

	const char *name() const noexcept override { return "signal"; }

private:
	// Reads every signal waiting; returns how many.
	unsigned drain()
	{
		unsigned n = 0;
		struct signalfd_siginfo si[16];
		ssize_t got;
		while ((got = ::read(sfd_.get(), si, sizeof(si))) > 0)
			n += static_cast<unsigned>(got / sizeof(si[0]));
		count_ += n;
		if (n)
			latest_ = Clock::now();	// the signal carries no time: when it was taken
		return n;
	}

	Fd sfd_;
};

// Whether the node counts by read: a read that does not wait either gets a
// record or finds none yet (EAGAIN); a driver without it refuses the read
// (EINVAL).  A record read here is from before counting starts.
bool has_counting_read(int fd)
{
	int flags = ::fcntl(fd, F_GETFL);
	if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
		return false;
	struct kyra_irq_count rec;
	ssize_t got = ::read(fd, &rec, sizeof(rec));
	int err = errno;
	::fcntl(fd, F_SETFL, flags);
	return got == static_cast<ssize_t>(sizeof(rec)) || (got < 0 && err == EAGAIN);
}

} // namespace

std::unique_ptr<InterruptSource> open_interrupts(const Board::Impl &board, Delivery how)
{
	if (how != Delivery::signal && has_counting_read(board.fd.get()))
		return std::make_unique<ReadSource>(board);
	if (how == Delivery::read)
		refuse(std::errc::function_not_supported, board.node, "enable interrupts",
		       "the driver has no counting read");
	return std::make_unique<SignalSource>(board);
}

} // namespace detail
} // namespace kyra
