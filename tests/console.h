// SPDX-License-Identifier: GPL-2.0-only
/*
 * What the three test programs share at their edges: ending with standard
 * output flushed, printing a block of lines, and opening a board's node.
 */
#ifndef KYRA_CONSOLE_H
#define KYRA_CONSOLE_H

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>

#include "kyra_ioctl.h"

/*
 * Exit statuses: the two every program has; each program names its own
 * from 2 up the same way (kExit...).  A complete run ends with the result
 * of close().
 */
constexpr int kExitUsage = 0;	/* the usage (or call) text was printed */
constexpr int kExitOpen = 1;	/* the node could not be opened */

/* Every way out goes through here, so nothing printed is lost. */
[[noreturn]] inline void end_with(int status)
{
	std::fflush(stdout);
	std::exit(status);
}

template <std::size_t N>
inline void put_lines(const char *const (&lines)[N])
{
	for (const char *line : lines)
		std::puts(line);
}

/* Opens "/dev/kyraPCI_" followed by the one character sn, read-only. */
inline int open_node(char sn)
{
	char path[15] = KYRA_NODE_PREFIX "\0";

	path[sizeof(KYRA_NODE_PREFIX) - 1] = sn;
	return open(path, O_RDONLY);
}

/* The node of slot sn, open; when it cannot be opened, text and kExitOpen. */
inline int open_node_or_end(char sn, const char *text)
{
	int fd = open_node(sn);

	if (fd == -1) {
		std::puts(text);
		end_with(kExitOpen);
	}
	return fd;
}

#endif /* KYRA_CONSOLE_H */
