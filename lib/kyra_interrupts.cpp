// SPDX-License-Identifier: LGPL-2.1-or-later
//
// How the board's interrupts reach a kyra::Board: the driver's signal
// (SIGUSR1 to the registered process), read from a signal descriptor so
// that no handler and no global state is involved.
#include <cerrno>
#include <csignal>
#include <cstdint>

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

// SIGUSR1 blocked in this thread and read from a signal descriptor.  One
// signal is one interrupt; the kernel merges signals that are pending
// together, so a slow reader counts fewer.
class SignalSource : public InterruptSource {
public:
	SignalSource(int board_fd, const std::string &node) : board_fd_(board_fd)
	{
		const char *op = "enable interrupts";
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
		sfd_ = signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
		if (sfd_ < 0) {
			err = errno;
			::ioctl(board_fd_, IOCTL_DISABLE_INTERRUPTS, nullptr);
			discard_pending();
			restore_mask();
			fail(err, node, op, "signal descriptor");
		}
	}

	// The board's interrupts are disabled before the mask is restored, so
	// no SIGUSR1 of this board arrives unblocked afterwards.
	~SignalSource() override
	{
		::ioctl(board_fd_, IOCTL_DISABLE_INTERRUPTS, nullptr);
		::close(sfd_);
		discard_pending();
		restore_mask();
	}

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
	// A driver without the wide registration ignores its code (unknown
	// codes return 0); one with it refuses process id 0.
	bool has_wide_registration() const
	{
		std::uint16_t w[2] = { 0, 0 };
		return ::ioctl(board_fd_, IOCTL_REGISTER_PROCESS_WIDE, w) != 0;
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

	// Reads every signal waiting; returns how many.
	unsigned drain()
	{
		unsigned n = 0;
		struct signalfd_siginfo si[16];
		ssize_t got;
		while ((got = ::read(sfd_, si, sizeof(si))) > 0)
			n += static_cast<unsigned>(got / sizeof(si[0]));
		count_ += n;
		return n;
	}

	int board_fd_;
	int sfd_ = -1;
	sigset_t set_;
	bool was_blocked_ = false;
};

} // namespace

std::unique_ptr<InterruptSource> open_interrupts(int fd, const std::string &node)
{
	return std::make_unique<SignalSource>(fd, node);
}

} // namespace detail
} // namespace kyra
