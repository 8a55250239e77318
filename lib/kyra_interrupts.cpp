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
#include <sys/ioctl.h>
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
	auto now = Clock::now();
	if (deadline <= now)
		return 0;
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
	return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// The registration, which enables the board's interrupt.  Counted by the
// node's read, nobody is registered (process id 0): the driver sends no
// signal at all, so no thread of the process can be ended by one.
// Counted by the signal, SIGUSR1 is blocked in this thread first, then
// the process registered; undone in reverse: the interrupt disabled
// first, so that no SIGUSR1 of this board arrives unblocked afterwards,
// then what is pending taken, then the mask restored.
class Registration : public InterruptSource {
public:
	Registration(int board_fd, const std::string &node, bool signalled)
	    : board_fd_(board_fd), node_(node), signalled_(signalled)
	{
		const char *op = "enable interrupts";
		if (!signalled) {
			if (register_nobody() != 0)
				fail(errno, node, op, "register without a signal");
			return;
		}
		const pid_t pid = getpid();
		const bool wide = has_wide_registration();
		if (!wide && pid > kPidMax16)
			refuse(std::errc::value_too_large, node, op,
			       "process id " + std::to_string(pid) +
				       " does not fit the driver's 16-bit registration");

		sigemptyset(&set_);
		sigaddset(&set_, kSignal);
		sigset_t old;
		int err = pthread_sigmask(SIG_BLOCK, &set_, &old);
		if (err != 0)
			fail(err, node, op, "block SIGUSR1");
		was_blocked_ = sigismember(&old, kSignal) == 1;
		discard_pending();	/* a SIGUSR1 from before is not this board's */

		if (register_process(pid, wide) != 0) {
			err = errno;
			restore_mask();
			fail(err, node, op, "register the process");
		}
	}

	~Registration() override
	{
		::ioctl(board_fd_, IOCTL_DISABLE_INTERRUPTS, nullptr);
		if (signalled_) {
			discard_pending();
			restore_mask();
		}
	}

protected:
	// Undoes the registration from a derived constructor that failed.
	[[noreturn]] void unwind(int err, const char *detail)
	{
		::ioctl(board_fd_, IOCTL_DISABLE_INTERRUPTS, nullptr);
		if (signalled_) {
			discard_pending();
			restore_mask();
		}
		fail(err, node_, "enable interrupts", detail);
	}

	const sigset_t &set() const { return set_; }

	int board_fd_;
	std::string node_;

private:
	// A driver without the wide registration ignores its code (unknown
	// codes return 0); one with it refuses process id 0.
	bool has_wide_registration() const
	{
		std::uint16_t w[2] = { 0, 0 };
		return ::ioctl(board_fd_, IOCTL_REGISTER_PROCESS_WIDE, w) != 0;
	}

	// Process id 0 is nobody: the interrupt enabled, no signal sent.
	int register_nobody() const
	{
		std::uint16_t w[1] = { 0 };
		return ::ioctl(board_fd_, IOCTL_REGISTER_PROCESS, w);
	}

	int register_process(pid_t pid, bool wide) const
	{
		const auto id = static_cast<std::uint32_t>(pid);
		std::uint16_t w[2] = { static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(id >> 16) };
		return ::ioctl(board_fd_, wide ? IOCTL_REGISTER_PROCESS_WIDE : IOCTL_REGISTER_PROCESS, w);
	}

	void discard_pending()
	{
		const struct timespec now = { 0, 0 };
		while (sigtimedwait(&set_, nullptr, &now) == kSignal)
			;
	}

	void restore_mask()
	{
		if (!was_blocked_)
			pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
	}

	bool signalled_;
	sigset_t set_;
	bool was_blocked_ = false;
};

// Counts by the node's counting read: one record per read, the interrupts
// the driver handled since the previous one; none is lost.
class ReadSource : public Registration {
public:
	ReadSource(int board_fd, const std::string &node) : Registration(board_fd, node, false) {}

	void collect(Clock::time_point deadline) override
	{
		struct pollfd p = { board_fd_, POLLIN, 0 };
		int ready = ::poll(&p, 1, timeout_ms(deadline));
		if (ready < 0 && errno != EINTR)
			fail(errno, node_, "count interrupts", "poll");
		if (ready <= 0)
			return;
		// Readable, or an error the read names (ENODEV: the board is gone).
		struct kyra_irq_count rec;
		ssize_t got = ::read(board_fd_, &rec, sizeof(rec));
		if (got < 0 && errno != EAGAIN && errno != EINTR)
			fail(errno, node_, "count interrupts");
		if (got < 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
			fail(EIO, node_, "count interrupts", "the node reports an error");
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
	SignalSource(int board_fd, const std::string &node) : Registration(board_fd, node, true)
	{
		sfd_ = signalfd(-1, &set(), SFD_NONBLOCK | SFD_CLOEXEC);
		if (sfd_ < 0)
			unwind(errno, "signal descriptor");
	}

	~SignalSource() override { ::close(sfd_); }

	void collect(Clock::time_point deadline) override
	{
		if (drain() > 0)
			return;
		struct pollfd p = { sfd_, POLLIN, 0 };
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
		while ((got = ::read(sfd_, si, sizeof(si))) > 0)
			n += static_cast<unsigned>(got / sizeof(si[0]));
		count_ += n;
		if (n)
			latest_ = Clock::now();	// the signal carries no time: when it was taken
		return n;
	}

	int sfd_ = -1;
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

std::unique_ptr<InterruptSource> open_interrupts(int fd, const std::string &node, Delivery how)
{
	if (how != Delivery::signal && has_counting_read(fd))
		return std::make_unique<ReadSource>(fd, node);
	if (how == Delivery::read)
		refuse(std::errc::function_not_supported, node, "enable interrupts",
		       "the driver has no counting read");
	return std::make_unique<SignalSource>(fd, node);
}

} // namespace detail
} // namespace kyra
