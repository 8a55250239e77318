// SPDX-License-Identifier: GPL-2.0
//
// The kyra tool's subcommands that live in source files of their own: each
// adds itself to the application and returns what runs it once parsed.
// main() (kyra.cpp) only registers them; a run returns the exit status and
// may throw kyra::Error, which main() reports as it reports its own.
#ifndef KYRA_TOOL_HPP
#define KYRA_TOOL_HPP

#include <atomic>
#include <cstdint>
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

// ADC ranges by number or name (0|pm10, 1|pm5, 2|pm2.5, 3|0-10), DAC
// ranges (0|pm10, 1|pm5, 2|0-10), and the name of each: the one table of
// the commands' options, the panel's page and the recordings.
extern const std::map<std::string, kyra::AdcRange> adc_ranges;
extern const std::map<std::string, kyra::DacRange> dac_ranges;
const char *range_name(kyra::AdcRange range);
const char *range_name(kyra::DacRange range);

// One channel of a scan as kyra scan and kyra record name it: ADC.CHANNEL
// or ADC.FIRST-LAST (1.0, 2.0-7), each with an optional :RANGE (else
// range), di1 to di4, or timer; appended to out.  BadArgument otherwise.
void parse_channel(const std::string &arg, kyra::AdcRange range, std::vector<kyra::ScanChannel> &out);

// The buffers of one read of a scan: rows scans of channels samples, as
// volts (unless codes only) and codes, with their sequence numbers, times
// and flags; data points into them.
class ScanRows {
public:
	ScanRows(std::size_t rows, std::size_t channels, bool volts);
	std::size_t rows() const { return rows_; }
	kyra::ScanData data;

private:
	std::size_t rows_;
	std::vector<double> volts_;
	std::vector<std::uint16_t> codes_;
	std::vector<std::uint64_t> seq_;
	std::vector<std::int64_t> times_;
	std::vector<std::uint32_t> flags_;
};

// Reads a started scan until it ends: a read of up to r.rows() scans that
// waits at most 200 ms, each handed to block (an empty one when the wait
// ran out: armed, or slower than 5 scans a second).  Once stop is set (a
// signal handler's flag) the scan is stopped, and what it buffered still
// comes.
void read_scan(kyra::Scan &scan, ScanRows &r, const std::atomic<bool> &stop,
	       const std::function<void(const kyra::ScanBlock &)> &block);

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
