// SPDX-License-Identifier: GPL-2.0-only
//
// Small helpers shared by the stress programs of the VM bench (fuzz_*,
// race_*, leak_*), beside the device access of guest_device.h: failure
// reports and counted checks, usage and arguments, memory shared between
// forked processes, signal counters, reaping and errno names.
#ifndef KYRA_FUZZ_GUEST_H
#define KYRA_FUZZ_GUEST_H

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_device.h"

namespace guest {

// One "FAIL: ..." line on stderr.
inline void report_failure(const char *fmt, va_list ap)
{
	std::fputs("FAIL: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
}

[[noreturn]] inline void die(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	report_failure(fmt, ap);
	va_end(ap);
	std::exit(1);
}

// Checks that report and count a failure and let the run go on; past
// failures_reported_max failures they only count.
inline int failures;
inline int failures_reported_max = INT_MAX;

inline void check(bool ok, const char *fmt, ...)
{
	va_list ap;

	if (ok)
		return;
	if (++failures > failures_reported_max)
		return;
	va_start(ap, fmt);
	report_failure(fmt, ap);
	va_end(ap);
}

[[noreturn]] inline void usage(const char *synopsis)
{
	std::fprintf(stderr, "usage: %s\n", synopsis);
	std::exit(2);
}

inline int open_or_die(int minor, int flags = O_RDWR)
{
	int fd = open_node(minor, flags);

	if (fd < 0)
		die("open %s: %s", node_path(minor).c_str(), std::strerror(errno));
	return fd;
}

// A list of node numbers: "0,1,3".
inline std::vector<int> parse_list(const char *s)
{
	std::vector<int> v;
	char *end;

	while (*s) {
		long n = std::strtol(s, &end, 10);

		if (end == s)
			die("bad node list '%s'", s);
		v.push_back(static_cast<int>(n));
		s = *end == ',' ? end + 1 : end;
	}
	return v;
}

// The first word of a program that does one of several things (argv[1]),
// with stdout line-buffered; the usage when there are fewer than min_argc
// words.
inline std::string subcommand(int argc, char **argv, int min_argc, const char *synopsis)
{
	if (argc < min_argc)
		usage(synopsis);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	return argv[1];
}

// Memory shared by a process and the children it forks afterwards.
template <typename T> T *shared_alloc(size_t n = 1)
{
	void *p = mmap(nullptr, sizeof(T) * n, PROT_READ | PROT_WRITE,
		       MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	if (p == MAP_FAILED)
		die("mmap of shared memory: %s", std::strerror(errno));
	return new (p) T[n]();
}

// SIGUSR1 counting: the handler adds one to *sigusr1_counter.
inline volatile uint64_t *sigusr1_counter;

inline void count_sigusr1(int)
{
	if (sigusr1_counter)
		__atomic_add_fetch(sigusr1_counter, 1, __ATOMIC_RELAXED);
}

inline void catch_sigusr1(volatile uint64_t *counter)
{
	struct sigaction sa;

	std::memset(&sa, 0, sizeof(sa));
	sigusr1_counter = counter;
	sa.sa_handler = count_sigusr1;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, nullptr);
}

inline uint64_t load(volatile uint64_t *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Waits for a child; true if it exited with status 0.
inline bool reap(pid_t pid, const char *what)
{
	int status;

	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return false;
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return true;
	if (WIFSIGNALED(status))
		std::fprintf(stderr, "FAIL: %s (pid %d) killed by signal %d\n", what,
			     static_cast<int>(pid), WTERMSIG(status));
	else
		std::fprintf(stderr, "FAIL: %s (pid %d) exited with status %d\n", what,
			     static_cast<int>(pid), WEXITSTATUS(status));
	return false;
}

inline const char *errno_name(int e)
{
	switch (e) {
	case 0: return "ok";
	case EFAULT: return "EFAULT";
	case EPERM: return "EPERM";
	case EIO: return "EIO";
	case ENODEV: return "ENODEV";
	case ENXIO: return "ENXIO";
	case ENOTTY: return "ENOTTY";
	case EINVAL: return "EINVAL";
	case EACCES: return "EACCES";
	case ESRCH: return "ESRCH";
	case EBUSY: return "EBUSY";
	case EINTR: return "EINTR";
	case ENOENT: return "ENOENT";
	case ENOMEM: return "ENOMEM";
	case EAGAIN: return "EAGAIN";
	case EEXIST: return "EEXIST";
	}
	return nullptr;
}

inline std::string errno_str(int e)
{
	const char *n = errno_name(e);

	return n ? n : "errno" + std::to_string(e);
}

}  // namespace guest

#endif  // KYRA_FUZZ_GUEST_H
