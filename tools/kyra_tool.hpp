// SPDX-License-Identifier: GPL-2.0
//
// The kyra tool's subcommands that live in source files of their own: each
// adds itself to the application and returns what runs it once parsed.
// main() (kyra.cpp) only registers them; a run returns the exit status and
// may throw kyra::Error, which main() reports as it reports its own.
#ifndef KYRA_TOOL_HPP
#define KYRA_TOOL_HPP

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "kyra/kyra.hpp"

namespace kyra_tool {

// A usage error in an argument, found after parsing: what() says which
// argument and why; the subcommand reports it with usage_error().
struct BadArgument : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// ADC ranges by number or name (0|pm10, 1|pm5, 2|pm2.5, 3|0-10), and the
// name of each.
extern const std::map<std::string, kyra::AdcRange> adc_ranges;
const char *range_name(kyra::AdcRange range);

// One channel of a scan as kyra scan and kyra record name it: ADC.CHANNEL
// or ADC.FIRST-LAST (1.0, 2.0-7), each with an optional :RANGE (else
// range), di1 to di4, or timer; appended to out.  BadArgument otherwise.
void parse_channel(const std::string &arg, kyra::AdcRange range, std::vector<kyra::ScanChannel> &out);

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
