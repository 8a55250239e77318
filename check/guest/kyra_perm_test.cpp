// SPDX-License-Identifier: GPL-2.0-only
// IOCTL_REGISTER_PROCESS as an unprivileged user: only processes the
// caller may signal can be registered.  Run as the user kyra, on a node
// that user may open (kyra-load -g kyra).
#include <csignal>
#include <sys/wait.h>

#include "guest_check.h"

namespace {

volatile sig_atomic_t signals;

void count_signal(int)
{
	signals = signals + 1;
}

using guest::Node;

bool unprivileged()
{
	CHECK(getuid() != 0 && geteuid() != 0, "must run as an unprivileged user");
	return true;
}

int signals_in(int fd, unsigned int ms)
{
	struct sigaction sa {};
	sa.sa_handler = count_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, nullptr);
	signals = 0;
	guest::start_timer(fd);
	guest::sleep_ms(ms);
	guest::stop_timer(fd);
	guest::sleep_ms(50);
	return signals;
}

// Registering root's init is refused; the registration made before stays
// in force and keeps delivering to this process.
bool other_users_process_eperm()
{
	if (!unprivileged())
		return false;
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register own pid: %s",
	      std::strerror(errno));
	const int err = guest::register_process(n.fd, 1);
	CHECK(err == EPERM, "register pid 1 (root's): %s, want EPERM",
	      err ? std::strerror(err) : "success");
	const int got = signals_in(n.fd, 200);
	CHECK(got > 100, "after the refused registration only %d signals reached the "
	      "earlier registered process", got);
	return true;
}

bool own_child_allowed()
{
	if (!unprivileged())
		return false;
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	guest::HeldChild child;
	CHECK(child.pid > 0, "pipe or fork: %s", std::strerror(errno));
	const int err = guest::register_process(n.fd, child.pid);
	child.release();
	CHECK(err == 0, "register own child: %s", std::strerror(err));
	return true;
}

bool pid_without_process_allowed()
{
	if (!unprivileged())
		return false;
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	const pid_t p = guest::unused_pid();
	const int err = guest::register_process(n.fd, p);
	CHECK(err == 0, "register pid %d without a process: %s", p, std::strerror(err));
	return true;
}

const guest::Case cases[] = {
	{"other-users-process-eperm", other_users_process_eperm},
	{"own-child-allowed", own_child_allowed},
	{"pid-without-process-allowed", pid_without_process_allowed},
};

} // namespace

GUEST_TEST_MAIN(cases)
