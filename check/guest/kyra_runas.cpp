// SPDX-License-Identifier: GPL-2.0-only
// kyra_runas UID GID COMMAND [ARGS...]: runs COMMAND with the given user
// and group ids and no supplementary groups (the suites' unprivileged user).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: kyra_runas UID GID COMMAND [ARGS...]\n");
		return 2;
	}
	const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
	const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
	if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
		std::fprintf(stderr, "kyra_runas: %s\n", std::strerror(errno));
		return 126;
	}
	execvp(argv[3], argv + 3);
	std::fprintf(stderr, "kyra_runas: %s: %s\n", argv[3], std::strerror(errno));
	return 127;
}
