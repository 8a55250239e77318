// SPDX-License-Identifier: GPL-2.0
// What the kyra tool's subcommands in files of their own share.
#include "kyra_tool.hpp"

#include <cstdio>

namespace kyra_tool {

int usage_error(const std::string &message)
{
	std::fflush(stdout);
	std::fprintf(stderr, "kyra: %s\nRun with --help for more information.\n", message.c_str());
	return exit_usage;
}

} // namespace kyra_tool
