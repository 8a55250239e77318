// A small harness for the in-guest tests: named cases, checks that say
// what differed, and helpers for the device nodes and the board's debugfs
// counters.  Each program runs all its cases, or those named on its
// command line, and exits non-zero when one failed.
#ifndef KYRA_GUEST_CHECK_H
#define KYRA_GUEST_CHECK_H

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kyra_ioctl.h"

namespace guest {

struct Case {
	const char *name;
	bool (*run)();
};

inline std::string &failure()
{
	static std::string text;
	return text;
}

// Records why the running case failed; always returns false.
inline bool fail(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	failure() = buf;
	return false;
}

#define CHECK(cond, ...)                                                       \
	do {                                                                   \
		if (!(cond))                                                   \
			return ::guest::fail(__VA_ARGS__);                     \
	} while (0)

template <size_t N>
int run(const Case (&cases)[N], int argc, char **argv)
{
	int failed = 0;
	int ran = 0;
	for (const Case &c : cases) {
		bool wanted = argc < 2;
		for (int i = 1; i < argc; ++i)
			wanted = wanted || std::strcmp(argv[i], c.name) == 0;
		if (!wanted)
			continue;
		++ran;
		failure().clear();
		if (c.run()) {
			std::printf("  ok      %s\n", c.name);
		} else {
			std::printf("  FAILED  %s: %s\n", c.name, failure().c_str());
			++failed;
		}
		std::fflush(stdout);
	}
	if (ran == 0) {
		std::fprintf(stderr, "no such case\n");
		return 2;
	}
	return failed ? 1 : 0;
}

inline const char *node(unsigned minor)
{
	static char path[32];
	std::snprintf(path, sizeof(path), KYRA_NODE_PREFIX "%u", minor);
	return path;
}

// ioctl's result as 0 or the error number.
inline int command(int fd, unsigned long code, void *block)
{
	return ::ioctl(fd, code, block) == 0 ? 0 : errno;
}

inline uint16_t read_register(int fd, uint16_t reg)
{
	uint16_t block[2] = {reg, 0};
	command(fd, IOCTL_READ_REGISTER, block);
	return block[0];
}

inline int write_register(int fd, uint16_t reg, uint16_t value)
{
	uint16_t block[2] = {reg, value};
	return command(fd, IOCTL_WRITE_REGISTER, block);
}

// The board's timer at 1 kHz, set up as the timer test does it.
inline void timer_start_1khz(int fd)
{
	uint16_t w = 999;
	command(fd, IOCTL_WRITE_REG18, &w);
	w = 0xFFFF;
	command(fd, IOCTL_WRITE_REG2, &w);
	write_register(fd, 1, 0x6300);
}

inline void timer_stop(int fd)
{
	write_register(fd, 1, 0);
}

inline int register_process(int fd, unsigned pid)
{
	uint16_t w = static_cast<uint16_t>(pid);
	return command(fd, IOCTL_REGISTER_PROCESS, &w);
}

// A decimal or hexadecimal counter of board n in kyra_vboard's debugfs.
inline long long board_stat(unsigned board, const char *name)
{
	char path[96];
	std::snprintf(path, sizeof(path), "/sys/kernel/debug/kyra_vboard/%u/%s", board, name);
	FILE *f = std::fopen(path, "r");
	if (!f)
		return -1;
	char buf[64] = {0};
	const bool got = std::fgets(buf, sizeof(buf), f) != nullptr;
	std::fclose(f);
	return got ? std::strtoll(buf, nullptr, 0) : -1;
}

inline double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps for the given time even when signals cut the sleep short.
inline void pause_s(double seconds)
{
	const double end = now_s() + seconds;
	for (double left = seconds; left > 0; left = end - now_s()) {
		timespec ts;
		ts.tv_sec = static_cast<time_t>(left);
		ts.tv_nsec = static_cast<long>((left - ts.tv_sec) * 1e9);
		nanosleep(&ts, nullptr);
	}
}

} // namespace guest

#endif
