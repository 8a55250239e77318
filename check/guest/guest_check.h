/* SPDX-License-Identifier: GPL-2.0-only */
// A small harness for the in-guest tests: named cases, checks that say
// what differed, and processes to register.  The device access is in
// guest_device.h.  Each program runs all its cases, or those named on its
// command line, and exits non-zero when one failed.
#ifndef KYRA_GUEST_CHECK_H
#define KYRA_GUEST_CHECK_H

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_device.h"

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

// A process id with no process behind it (0 if none was found).
inline pid_t unused_pid()
{
	for (pid_t p = 32000; p > 1000; --p)
		if (kill(p, 0) != 0 && errno == ESRCH)
			return p;
	return 0;
}

// A child of this process that lives until release(): a process id to
// register.  pid is -1 when the pipe or the fork failed.
struct HeldChild {
	pid_t pid = -1;
	int release_fd = -1;

	HeldChild()
	{
		int hold[2];
		if (pipe(hold) != 0)
			return;
		pid = fork();
		if (pid < 0) {
			close(hold[0]);
			close(hold[1]);
			return;
		}
		if (pid == 0) {
			char c;
			close(hold[1]);
			_exit(read(hold[0], &c, 1) < 0);
		}
		close(hold[0]);
		release_fd = hold[1];
	}
	HeldChild(const HeldChild &) = delete;
	HeldChild &operator=(const HeldChild &) = delete;
	~HeldChild() { release(); }

	// Lets the child exit and reaps it.
	void release()
	{
		if (release_fd < 0)
			return;
		close(release_fd);
		release_fd = -1;
		waitpid(pid, nullptr, 0);
	}
};

} // namespace guest

// The program's main(): runs the table's cases, or those named.
#define GUEST_TEST_MAIN(cases)                                                 \
	int main(int argc, char **argv)                                        \
	{                                                                      \
		return ::guest::run(cases, argc, argv);                        \
	}

#endif
