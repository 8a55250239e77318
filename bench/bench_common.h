// SPDX-License-Identifier: GPL-2.0-only
//
// What the benches (bench.cpp, bench_scan.cpp) share: a fatal error named
// after the program, the monotonic clock in ns, and their name=value
// arguments after the section name.
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <errno.h>

namespace {

[[noreturn]] void die(const char *what)
{
	std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, std::strerror(errno));
	std::exit(1);
}

[[noreturn]] void die_msg(const char *what)
{
	std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
	std::exit(1);
}

int64_t now_ns()
{
	timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Args {
	std::vector<std::string> items;

	// The name=value words after the subcommand (argv[2] on).
	static Args after_subcommand(int argc, char **argv)
	{
		Args a;

		for (int i = 2; i < argc; i++)
			a.items.push_back(argv[i]);
		return a;
	}

	std::string get(const char *name, const char *fallback) const
	{
		const std::string prefix = std::string(name) + "=";

		for (const auto &s : items)
			if (s.compare(0, prefix.size(), prefix) == 0)
				return s.substr(prefix.size());
		return fallback;
	}

	long num(const char *name, long fallback) const
	{
		const std::string v = get(name, "");

		return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 0);
	}

	// A comma-separated list of numbers.
	std::vector<long> list(const char *name, const char *fallback) const
	{
		std::vector<long> out;
		const std::string v = get(name, fallback);

		for (const char *p = v.c_str(); *p;) {
			char *end;
			out.push_back(std::strtol(p, &end, 0));
			p = *end == ',' ? end + 1 : end;
			if (end == p && *p)
				die_msg("bad list");
		}
		return out;
	}
};

} // namespace

#endif // BENCH_COMMON_H
