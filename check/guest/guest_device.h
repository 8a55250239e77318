// SPDX-License-Identifier: GPL-2.0-only
//
// Device access for the in-guest programs of the VM bench: the nodes, the
// driver's commands, the board's registers and timer, the virtual board's
// debugfs counters, and a clock and a sleep that signals do not cut short.
#ifndef KYRA_GUEST_DEVICE_H
#define KYRA_GUEST_DEVICE_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "kyra_ioctl.h"

namespace guest {

// The board's timer control register and the words written to it.
constexpr uint16_t kRegTimerCtrl = 1;
constexpr uint16_t kTimerRun = 0x6300;	// run, period (reg 18 + 1) us, interrupt
constexpr uint16_t kTimerStop = 0;

inline std::string node_path(int minor)
{
	return std::string(KYRA_NODE_PREFIX) + std::to_string(minor);
}

inline int open_node(int minor, int flags = O_RDWR)
{
	return open(node_path(minor).c_str(), flags);
}

// The errno of a failed command, 0 on success.
inline int command(int fd, unsigned long code, void *block)
{
	return ioctl(fd, code, block) == 0 ? 0 : errno;
}

inline int read_register(int fd, uint16_t reg, uint16_t *value)
{
	uint16_t w[1] = { reg };
	int err = command(fd, IOCTL_READ_REGISTER, w);

	*value = w[0];
	return err;
}

inline int write_register(int fd, uint16_t reg, uint16_t value)
{
	uint16_t w[2] = { reg, value };

	return command(fd, IOCTL_WRITE_REGISTER, w);
}

inline int register_process(int fd, pid_t pid)
{
	uint16_t w[1] = { static_cast<uint16_t>(pid) };

	return command(fd, IOCTL_REGISTER_PROCESS, w);
}

// Timer interrupts every period_us microseconds (1 kHz unless told):
// registers 18, 2 and 1.
inline int start_timer(int fd, unsigned int period_us = 1000)
{
	uint16_t div = static_cast<uint16_t>(period_us - 1), cmp = 0xFFFF;
	int err = command(fd, IOCTL_WRITE_REG18, &div);

	if (!err)
		err = command(fd, IOCTL_WRITE_REG2, &cmp);
	if (!err)
		err = write_register(fd, kRegTimerCtrl, kTimerRun);
	return err;
}

inline int stop_timer(int fd)
{
	return write_register(fd, kRegTimerCtrl, kTimerStop);
}

// Board 0's node, open for a scope; the timer is stopped before it closes,
// so that no case leaves interrupts running into the next.
struct Node {
	int fd;
	explicit Node(int flags = O_RDONLY) : fd(open_node(0, flags)) {}
	~Node()
	{
		if (fd >= 0) {
			stop_timer(fd);
			close(fd);
		}
	}
	Node(const Node &) = delete;
	Node &operator=(const Node &) = delete;
};

// A decimal or hexadecimal counter of a board in the virtual board's
// debugfs ("raised", "intcsr", ...); board -1 names the foreign device's
// "foreign_raised".  -1 if absent or unreadable.
inline long long board_stat(int board, const char *name)
{
	std::string path = "/sys/kernel/debug/kyra_vboard/";
	char buf[64] = { 0 };
	FILE *f;
	bool got;

	path += board < 0 ? std::string(name) : std::to_string(board) + "/" + name;
	f = std::fopen(path.c_str(), "r");
	if (!f)
		return -1;
	got = std::fgets(buf, sizeof(buf), f) != nullptr;
	std::fclose(f);
	return got ? std::strtoll(buf, nullptr, 0) : -1;
}

inline uint64_t now_ns()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
}

// Sleeps for ms milliseconds of wall time: signals that interrupt the
// sleep do not shorten or lengthen it.
inline void sleep_ms(unsigned int ms)
{
	struct timespec end;

	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += ms / 1000;
	end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
	if (end.tv_nsec >= 1000000000L) {
		end.tv_sec++;
		end.tv_nsec -= 1000000000L;
	}
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR)
		;
}

}  // namespace guest

#endif  // KYRA_GUEST_DEVICE_H
