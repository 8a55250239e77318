// SPDX-License-Identifier: GPL-2.0
//
// Small helpers shared by the stress programs of the VM bench (fuzz_*,
// race_*, leak_*): nodes, commands, the virtual board's debugfs counters,
// clocks, signal counters and memory shared between forked processes.
#ifndef KYRA_FUZZ_GUEST_H
#define KYRA_FUZZ_GUEST_H

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kyra_ioctl.h"

namespace kyra {

// Registers of the board's timer: period from register 18 (0x6300) or 2.
constexpr uint16_t kRegTimerCtrl = 1;
constexpr uint16_t kRegTimerCmp = 2;
constexpr uint16_t kRegTimerDiv = 18;
constexpr uint16_t kTimerRunDiv = 0x6300;	// run, period (reg 18 + 1) us, interrupt
constexpr uint16_t kTimerStop = 0;

inline std::string node_path(int n)
{
	return std::string(KYRA_NODE_PREFIX) + std::to_string(n);
}

[[noreturn]] inline void die(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	std::fputs("FAIL: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
	std::exit(1);
}

// The errno of a failed call, 0 on success.
inline int call(int fd, unsigned long code, void *block)
{
	return ioctl(fd, code, block) == 0 ? 0 : errno;
}

inline int write_register(int fd, uint16_t reg, uint16_t value)
{
	uint16_t w[2] = { reg, value };

	return call(fd, IOCTL_WRITE_REGISTER, w);
}

inline int read_register(int fd, uint16_t reg, uint16_t *value)
{
	uint16_t w[1] = { reg };
	int err = call(fd, IOCTL_READ_REGISTER, w);

	*value = w[0];
	return err;
}

inline int register_pid(int fd, pid_t pid)
{
	uint16_t w[1] = { static_cast<uint16_t>(pid) };

	return call(fd, IOCTL_REGISTER_PROCESS, w);
}

// Timer interrupts every (period_us) microseconds: registers 18, 2 and 1.
inline int start_timer(int fd, unsigned int period_us)
{
	uint16_t div = static_cast<uint16_t>(period_us - 1), cmp = 0xFFFF;
	int err = call(fd, IOCTL_WRITE_REG18, &div);

	if (!err)
		err = call(fd, IOCTL_WRITE_REG2, &cmp);
	if (!err)
		err = write_register(fd, kRegTimerCtrl, kTimerRunDiv);
	return err;
}

inline int stop_timer(int fd)
{
	return write_register(fd, kRegTimerCtrl, kTimerStop);
}

inline int open_node(int n, int flags = O_RDWR)
{
	return open(node_path(n).c_str(), flags);
}

inline uint64_t now_ns()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
}

// Sleeps for ms milliseconds of wall time, through signal interruptions.
inline void sleep_ms(unsigned int ms)
{
	struct timespec ts = { static_cast<time_t>(ms / 1000),
			       static_cast<long>(ms % 1000) * 1000000L };

	while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
		;
}

// A counter of a board of the virtual board's debugfs ("raised", ...);
// board -1 names the foreign device's "foreign_raised".  -1 if absent.
inline long long board_stat(int board, const char *name)
{
	std::string path = "/sys/kernel/debug/kyra_vboard/";
	char buf[64] = { 0 };
	FILE *f;

	path += board < 0 ? std::string(name) : std::to_string(board) + "/" + name;
	f = std::fopen(path.c_str(), "r");
	if (!f)
		return -1;
	if (!std::fgets(buf, sizeof(buf), f))
		buf[0] = 0;
	std::fclose(f);
	return std::strtoll(buf, nullptr, 0);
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
	}
	return nullptr;
}

inline std::string errno_str(int e)
{
	const char *n = errno_name(e);

	return n ? n : "errno" + std::to_string(e);
}

}  // namespace kyra

#endif  // KYRA_FUZZ_GUEST_H
