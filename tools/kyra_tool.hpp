// SPDX-License-Identifier: GPL-2.0
//
// The kyra tool's subcommands that live in source files of their own: each
// adds itself to the application and returns what runs it once parsed.
// main() (kyra.cpp) only registers them; a run returns the exit status and
// may throw kyra::Error, which main() reports as it reports its own.
#ifndef KYRA_TOOL_HPP
#define KYRA_TOOL_HPP

#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace kyra_tool {

constexpr int exit_error = 1;
constexpr int exit_usage = 2;

// A subcommand and what runs it.
struct Subcommand {
	CLI::App *cmd;
	std::function<int()> run;
};

// A usage error found after parsing: status 2, "kyra: MESSAGE" and the
// hint to --help on standard error.
int usage_error(const std::string &message);

Subcommand add_panel(CLI::App &app);
Subcommand add_record(CLI::App &app);

} // namespace kyra_tool

#endif // KYRA_TOOL_HPP
