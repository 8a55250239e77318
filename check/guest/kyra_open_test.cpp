// SPDX-License-Identifier: GPL-2.0-only
// Exclusive open across processes and opens of minors without a board,
// against the driver with one virtual board (kyra_vboard boards=1).
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "guest_check.h"

namespace {

int chrdev_major()
{
	FILE *f = std::fopen("/proc/devices", "r");
	if (!f)
		return -1;
	char line[128];
	int major = -1;
	while (major < 0 && std::fgets(line, sizeof(line), f)) {
		int m;
		char name[64];
		if (std::sscanf(line, "%d %63s", &m, name) == 2 &&
		    std::strcmp(name, KYRA_CHRDEV_NAME) == 0)
			major = m;
	}
	std::fclose(f);
	return major;
}

// Two processes released at once open /dev/kyraPCI_0: one must win, the
// other must see EPERM; the winner holds the node until both have tried.
bool race_round(int round)
{
	int go[2], result[2], release[2];
	if (pipe(go) || pipe(result) || pipe(release))
		return guest::fail("pipe: %s", std::strerror(errno));
	pid_t child[2];
	for (pid_t &pid : child) {
		pid = fork();
		if (pid == 0) {
			char c;
			close(release[1]); // the winner waits for its end of file
			if (read(go[0], &c, 1) != 1)
				_exit(3);
			const int fd = guest::open_node(0, O_RDONLY);
			const int err = fd < 0 ? errno : 0;
			if (write(result[1], &err, sizeof(err)) != sizeof(err))
				_exit(3);
			if (fd >= 0 && read(release[0], &c, 1) != 1)
				_exit(3);
			_exit(0);
		}
	}
	if (write(go[1], "gg", 2) != 2)
		return guest::fail("write: %s", std::strerror(errno));
	int err[2] = {-1, -1};
	for (int &e : err)
		if (read(result[0], &e, sizeof(e)) != sizeof(e))
			return guest::fail("a child did not report");
	close(release[1]);
	for (pid_t pid : child)
		waitpid(pid, nullptr, 0);
	for (int fd : {go[0], go[1], result[0], result[1], release[0]})
		close(fd);
	const int winners = (err[0] == 0) + (err[1] == 0);
	CHECK(winners == 1, "round %d: %d processes opened the node (errors %d, %d)",
	      round, winners, err[0], err[1]);
	CHECK(err[0] == EPERM || err[1] == EPERM,
	      "round %d: the loser saw %s, want EPERM", round,
	      std::strerror(err[0] ? err[0] : err[1]));
	return true;
}

bool open_race()
{
	for (int round = 0; round < 100; ++round)
		if (!race_round(round))
			return false;
	return true;
}

bool second_open_same_process()
{
	const int fd = guest::open_node(0, O_RDONLY);
	CHECK(fd >= 0, "first open: %s", std::strerror(errno));
	uint16_t sn = 0;
	CHECK(guest::command(fd, IOCTL_READ_SERIAL_NUMBER, &sn) == 0, "serial number");
	const int again = guest::open_node(0, O_RDONLY);
	const int err = errno;
	if (again >= 0)
		close(again);
	CHECK(again < 0 && err == EPERM, "second open: %s, want EPERM",
	      again >= 0 ? "success" : std::strerror(err));
	uint16_t sn2 = 0;
	CHECK(guest::command(fd, IOCTL_READ_SERIAL_NUMBER, &sn2) == 0 && sn2 == sn,
	      "the first open stopped working (serial %u, was %u)", sn2, sn);
	close(fd);
	const int reopened = guest::open_node(0, O_RDONLY);
	CHECK(reopened >= 0, "open after close: %s", std::strerror(errno));
	close(reopened);
	return true;
}

// Minors that hold no board: 3 (a made node of an empty slot), and 8 and
// 255 (beyond the table; their nodes are made here).
bool open_minor(unsigned minor)
{
	const int major = chrdev_major();
	CHECK(major > 0, "no " KYRA_CHRDEV_NAME " in /proc/devices");
	char path[64];
	std::snprintf(path, sizeof(path), "/tmp/kyra_minor_%u", minor);
	unlink(path);
	CHECK(mknod(path, S_IFCHR | 0600, makedev(major, minor)) == 0, "mknod: %s",
	      std::strerror(errno));
	const int fd = open(path, O_RDONLY);
	const int err = errno;
	if (fd >= 0)
		close(fd);
	unlink(path);
	CHECK(fd < 0 && err == ENODEV, "open of minor %u: %s, want ENODEV", minor,
	      fd >= 0 ? "success" : std::strerror(err));
	return true;
}

bool minor_3() { return open_minor(3); }
bool minor_8() { return open_minor(8); }
bool minor_255() { return open_minor(255); }

const guest::Case cases[] = {
	{"open-race", open_race},
	{"second-open-same-process", second_open_same_process},
	{"minor-3-without-board", minor_3},
	{"minor-8-beyond-table", minor_8},
	{"minor-255-beyond-table", minor_255},
};

} // namespace

GUEST_TEST_MAIN(cases)
