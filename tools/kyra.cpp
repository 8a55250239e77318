// SPDX-License-Identifier: GPL-2.0
//
// kyra: the KYRA-PCI board from the command line, over the C++ API.
//
//   kyra info                      every slot: board, serial, resources, in use
//   kyra adc -a 1 -c 0,1 -n 10     conversions, in volts or codes, table or CSV
//   kyra dac -r 0 0=5.0            DAC channels to volts (or codes)
//   kyra dio get|set|get-group|set-group|map
//   kyra irq -f 1000 -t 2          interrupts counted against the board's count
//   kyra scan -c 1.0-7 -f 1000 -t 10   timed acquisition, CSV (or raw records) out
//
// Exit status: 0 done; 1 a board error (its message on standard error);
// 2 a usage error; 3 more interrupts lost than --max-lost allows, or a
// scan dropped or missed.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <kyra/kyra.hpp>

#include "kyra_ioctl.h"
#include "kyra_tool.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLost = 3;

// Range names and numbers (the numbers are the commands' and the programs').
const std::map<std::string, kyra::AdcRange> &kAdcRanges = kyra_tool::adc_ranges;
const std::map<std::string, kyra::DacRange> &kDacRanges = kyra_tool::dac_ranges;
const std::map<std::string, kyra::Delivery> kDeliveries = {
	{ "best", kyra::Delivery::best },
	{ "read", kyra::Delivery::read },
	{ "signal", kyra::Delivery::signal },
};
const std::map<std::string, kyra::TimerMode> kTimerModes = {
	{ "divider", kyra::TimerMode::divider },
	{ "compare", kyra::TimerMode::compare },
};

// A usage error found after parsing (CLI11 reports its own the same way).
using Usage = kyra_tool::BadArgument;

// "N=VALUE" split at the '='.
std::pair<unsigned, std::string> assignment(const std::string &arg, const char *what)
{
	auto eq = arg.find('=');
	char *end = nullptr;
	unsigned long n = eq == std::string::npos ? 0 : std::strtoul(arg.c_str(), &end, 10);
	if (eq == std::string::npos || eq == 0 || end != arg.c_str() + eq || eq + 1 == arg.size())
		throw Usage("'" + arg + "': want " + what + "=VALUE");
	return { static_cast<unsigned>(n), arg.substr(eq + 1) };
}

double number(const std::string &text, const std::string &arg)
{
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(text.c_str(), &end);
	if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
		throw Usage("'" + arg + "': '" + text + "' is not a number");
	return v;
}

unsigned long integer(const std::string &text, const std::string &arg, unsigned long max)
{
	char *end = nullptr;
	errno = 0;
	unsigned long v = std::strtoul(text.c_str(), &end, 0);
	if (end == text.c_str() || *end != '\0' || errno == ERANGE || v > max || text[0] == '-')
		throw Usage("'" + arg + "': '" + text + "' is not a number from 0 to " + std::to_string(max));
	return v;
}

// ---- info -----------------------------------------------------------------

const char *state_name(kyra::SlotStatus::State s)
{
	switch (s) {
	case kyra::SlotStatus::State::no_node: return "no node";
	case kyra::SlotStatus::State::no_board: return "no board";
	case kyra::SlotStatus::State::in_use: return "in use";
	case kyra::SlotStatus::State::no_access: return "no access";
	case kyra::SlotStatus::State::free: return "free";
	}
	return "?";
}

int info(int board)
{
	std::printf("%-4s %-15s %-9s %6s %7s %7s %4s %7s %7s %7s\n", "slot", "node", "state", "serial",
		    "bridge", "ports", "irq", "id", "adc", "dac");
	for (unsigned slot = 0; slot < kyra::max_boards; slot++) {
		if (board >= 0 && slot != static_cast<unsigned>(board))
			continue;
		kyra::SlotStatus st = kyra::probe(slot);
		const kyra::Identity &id = st.identity;
		char line[160];
		int n = std::snprintf(line, sizeof(line), "%-4u %-15s %-9s", slot, st.node.c_str(),
				      state_name(st.state));
		if (st.state == kyra::SlotStatus::State::free)
			std::snprintf(line + n, sizeof(line) - n, " %06u  0x%04x  0x%04x %4u  0x%04x  0x%04x  0x%04x",
				      id.serial, id.bridge_port, id.board_port, id.irq, id.id_word, id.adc_config,
				      id.dac_config);
		else if (st.sysfs)	// the rest needs the node open
			std::snprintf(line + n, sizeof(line) - n, " %06u  0x%04x  0x%04x %4u", id.serial,
				      id.bridge_port, id.board_port, id.irq);
		std::string text = line;
		text.erase(text.find_last_not_of(' ') + 1);
		std::printf("%s\n", text.c_str());
	}
	return 0;
}

// ---- adc ------------------------------------------------------------------

struct AdcArgs {
	int board = 0;
	std::vector<int> adcs;
	std::vector<unsigned> channels;
	kyra::AdcRange range = kyra::AdcRange::bipolar_10v;
	unsigned count = 1;
	double rate = 0;
	bool codes = false;
	bool csv = false;
};

int adc(const AdcArgs &a)
{
	kyra::Board b(static_cast<unsigned>(a.board));
	std::vector<std::pair<kyra::Adc, unsigned>> columns;
	std::vector<int> adcs = a.adcs.empty() ? std::vector<int>{ 1 } : a.adcs;
	for (int n : adcs) {
		kyra::Adc which = n == 2 ? kyra::Adc::adc2 : kyra::Adc::adc1;
		if (a.channels.empty()) {
			for (unsigned ch = 0; ch < 8; ch++)
				if (b.identity().adc_fitted(which, ch))
					columns.emplace_back(which, ch);
		} else {
			for (unsigned ch : a.channels)
				columns.emplace_back(which, ch);
		}
	}
	if (columns.empty())
		throw Usage("no fitted ADC channel to read");

	const char *sep = a.csv ? "," : " ";
	std::printf(a.csv ? "time_s" : "%-9s", "time_s");
	for (auto &c : columns) {
		std::string name = "ADC" + std::to_string(static_cast<int>(c.first)) + "." + std::to_string(c.second);
		std::printf(a.csv ? "%s%s" : "%s%10s", sep, name.c_str());
	}
	std::printf("\n");

	const auto start = Clock::now();
	for (unsigned i = 0; i < a.count; i++) {
		if (a.rate > 0)
			std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
								      std::chrono::duration<double>(i / a.rate)));
		double t = std::chrono::duration<double>(Clock::now() - start).count();
		std::printf(a.csv ? "%.6f" : "%-9.6f", t);
		for (auto &c : columns) {
			if (a.codes)
				std::printf(a.csv ? "%s%u" : "%s%10u", sep, b.adc_read_code(c.first, c.second, a.range));
			else
				std::printf(a.csv ? "%s%.6f" : "%s%10.6f", sep, b.adc_read(c.first, c.second, a.range));
		}
		std::printf("\n");
		std::fflush(stdout);
	}
	return 0;
}

// ---- dac ------------------------------------------------------------------

struct DacArgs {
	int board = 0;
	kyra::DacRange range = kyra::DacRange::bipolar_10v;
	bool keep = false;
	bool codes = false;
	bool nearest = false;
	std::vector<std::string> settings;
};

int dac(const DacArgs &a)
{
	std::vector<std::pair<unsigned, double>> values;
	for (const std::string &s : a.settings) {
		auto [channel, text] = assignment(s, "CHANNEL");
		values.emplace_back(channel, a.codes ? static_cast<double>(integer(text, s, 16383)) : number(text, s));
	}
	kyra::Board b(static_cast<unsigned>(a.board));
	b.dac_set_range(a.range, a.keep ? kyra::DacSetup::ranges_only : kyra::DacSetup::start_up);
	for (auto [channel, v] : values) {
		if (a.codes)
			b.dac_write_code(channel, static_cast<std::uint16_t>(v));
		else if (a.nearest)
			b.dac_write_nearest(channel, v);
		else
			b.dac_write(channel, v);
		const std::uint16_t code = a.codes     ? static_cast<std::uint16_t>(v)
					   : a.nearest ? kyra::dac_code_nearest(a.range, v)
						       : kyra::dac_code(a.range, v);
		kyra::Span s = kyra::span(a.range);
		std::printf("DAC channel %u: %.6f V (code %u)\n", channel, s.low + code * s.step, code);
	}
	return 0;
}

// ---- dio ------------------------------------------------------------------

struct DioArgs {
	int board = 0;
	std::vector<unsigned> lines;
	std::vector<std::string> settings;
	unsigned group = 0;
	std::string levels;
	std::string mask = "0xff";
};

int dio_get(const DioArgs &a)
{
	kyra::Board b(static_cast<unsigned>(a.board));
	const char *sep = "";
	for (unsigned line : a.lines) {
		std::printf("%s%d", sep, b.read_line(line) ? 1 : 0);
		sep = " ";
	}
	std::printf("\n");
	return 0;
}

int dio_set(const DioArgs &a)
{
	std::vector<std::pair<unsigned, bool>> values;
	for (const std::string &s : a.settings) {
		auto [line, text] = assignment(s, "LINE");
		if (text != "0" && text != "1")
			throw Usage("'" + s + "': a level is 0 or 1");
		values.emplace_back(line, text == "1");
	}
	kyra::Board b(static_cast<unsigned>(a.board));
	for (auto [line, level] : values)
		b.write_line(line, level);
	return 0;
}

int dio_get_group(const DioArgs &a)
{
	kyra::Board b(static_cast<unsigned>(a.board));
	std::printf("0x%04x\n", b.read_group(a.group));
	return 0;
}

int dio_set_group(const DioArgs &a)
{
	auto levels = static_cast<std::uint8_t>(integer(a.levels, a.levels, 0xFF));
	auto mask = static_cast<std::uint8_t>(integer(a.mask, a.mask, 0xFF));
	kyra::Board b(static_cast<unsigned>(a.board));
	b.write_group(a.group, levels, mask);
	return 0;
}

const char *kind_name(kyra::LineKind k)
{
	switch (k) {
	case kyra::LineKind::input: return "input";
	case kyra::LineKind::output: return "output";
	case kyra::LineKind::none: return "none";
	}
	return "?";
}

// Runs of lines of one kind: "lines 1-32: input".
int dio_map(const DioArgs &a)
{
	kyra::Board b(static_cast<unsigned>(a.board));
	kyra::LineMap out = b.output_map(), in = b.input_map();
	auto kind = [&](unsigned line) {
		return out[line - 1] ? kyra::LineKind::output : in[line - 1] ? kyra::LineKind::input : kyra::LineKind::none;
	};
	for (unsigned first = 1; first <= 64;) {
		unsigned last = first;
		while (last < 64 && kind(last + 1) == kind(first))
			last++;
		if (first == last)
			std::printf("line %u: %s\n", first, kind_name(kind(first)));
		else
			std::printf("lines %u-%u: %s\n", first, last, kind_name(kind(first)));
		first = last + 1;
	}
	return 0;
}

// ---- irq ------------------------------------------------------------------

struct IrqArgs {
	int board = 0;
	double hz = 1000;
	double seconds = 2;
	kyra::TimerMode mode = kyra::TimerMode::divider;
	kyra::Delivery delivery = kyra::Delivery::best;
	long max_lost = -1;
};

int irq(const IrqArgs &a)
{
	kyra::Board b(static_cast<unsigned>(a.board));
	b.enable_interrupts_by(a.delivery);
	auto window = std::chrono::duration_cast<kyra::Board::Duration>(std::chrono::duration<double>(a.seconds));
	double hz = b.start_timer(a.hz, a.mode);
	std::uint64_t counted = b.count_interrupts(window);
	b.stop_timer();
	counted += b.count_interrupts(100ms);	// those still on their way
	unsigned raised = b.timer_count();
	const std::string via = b.interrupt_source();
	b.disable_interrupts();

	long long lost = static_cast<long long>(raised) - static_cast<long long>(counted);
	std::printf("frequency  %g Hz (%s)\n", hz, a.mode == kyra::TimerMode::divider ? "divider" : "compare");
	std::printf("time       %g s\n", a.seconds);
	std::printf("expected   %.0f\n", std::floor(hz * a.seconds));
	std::printf("raised     %u\n", raised);
	std::printf("counted    %llu (%s)\n", static_cast<unsigned long long>(counted), via.c_str());
	std::printf("lost       %lld\n", lost);
	if (raised == 0xFFFF)
		std::printf("note: the board's count is 16 bits; raised may have wrapped\n");
	return a.max_lost >= 0 && lost > a.max_lost ? kExitLost : 0;
}

// The first word that is no option names a subcommand where one is due
// (kyra's own and dio's options take no value): an unknown one is a usage
// error naming it, also beside --help, which CLI11 would otherwise take
// for the tool's.  Returns "PATH: unknown subcommand 'WORD'", or "".
std::string unknown_subcommand(const CLI::App &app, int argc, char **argv)
{
	const CLI::App *at = &app;
	std::string path = "kyra";
	for (int i = 1; i < argc; i++) {
		const std::string word = argv[i];
		if (word == "--")
			break;
		if (word.empty() || word[0] == '-')
			continue;
		const auto subs = at->get_subcommands([](const CLI::App *) { return true; });
		if (subs.empty())
			break;
		const auto it = std::find_if(subs.begin(), subs.end(),
					     [&](const CLI::App *sub) { return sub->check_name(word); });
		if (it == subs.end())
			return path + ": unknown subcommand '" + word + "'";
		at = *it;
		path += " " + word;
	}
	return "";
}

// ---- scan -----------------------------------------------------------------

struct ScanArgs {
	int board = 0;
	std::vector<std::string> channels;
	kyra::AdcRange range = kyra::AdcRange::bipolar_10v;
	double rate = 1000;
	std::uint64_t count = 0;
	double seconds = 0;
	std::string trigger = "now";
	std::uint64_t pre_trigger = 0;
	std::uint64_t buffer = 0;
	bool drop_oldest = false;
	bool codes = false;
	std::string format = "csv";
};

// Set by SIGINT and SIGTERM: the scan stops, what it took is written.
std::atomic<bool> g_interrupted{ false };

void on_interrupt(int)
{
	g_interrupted = true;
}

// --trigger KIND[:SOURCE[:LEVEL]]: now; di-high, di-low, di-rising,
// di-falling with an input line; ai-rising, ai-falling with the index of
// an ADC channel in the list and a level in volts.
kyra::ScanTrigger parse_trigger(const std::string &arg)
{
	using Kind = kyra::ScanTrigger::Kind;
	const std::map<std::string, Kind> kinds = {
		{ "now", Kind::now },
		{ "di-high", Kind::input_high },       { "di-low", Kind::input_low },
		{ "di-rising", Kind::input_rising },   { "di-falling", Kind::input_falling },
		{ "ai-rising", Kind::analog_rising },  { "ai-falling", Kind::analog_falling },
	};
	std::vector<std::string> parts;
	for (size_t at = 0;;) {
		size_t colon = arg.find(':', at);
		parts.push_back(arg.substr(at, colon - at));
		if (colon == std::string::npos)
			break;
		at = colon + 1;
	}
	auto k = kinds.find(parts[0]);
	if (k == kinds.end())
		throw Usage("'" + arg + "': no trigger '" + parts[0] +
			    "' (now, di-high, di-low, di-rising, di-falling, ai-rising, ai-falling)");
	kyra::ScanTrigger t;
	t.kind = k->second;
	const bool analog = t.kind == Kind::analog_rising || t.kind == Kind::analog_falling;
	const size_t want = t.kind == Kind::now ? 1 : analog ? 3 : 2;
	if (parts.size() != want)
		throw Usage("'" + arg + "': want " +
			    (t.kind == Kind::now ? std::string("now") :
			     analog		 ? parts[0] + ":CHANNEL-INDEX:VOLTS" :
						   parts[0] + ":LINE"));
	if (analog) {
		t.channel = static_cast<unsigned>(integer(parts[1], arg, 15));
		t.level = number(parts[2], arg);
	} else if (want == 2) {
		t.line = static_cast<unsigned>(integer(parts[1], arg, 64));
	}
	return t;
}

// "\r...": one line on a terminal, rewritten in place.
void progress(const kyra::ScanBlock &b, std::uint64_t taken, std::uint64_t count)
{
	if (count)
		std::fprintf(stderr, "\rscan: %llu of %llu scans, %llu dropped, %llu missed ",
			     static_cast<unsigned long long>(taken), static_cast<unsigned long long>(count),
			     static_cast<unsigned long long>(b.dropped), static_cast<unsigned long long>(b.missed));
	else
		std::fprintf(stderr, "\rscan: %llu scans, %llu dropped, %llu missed ",
			     static_cast<unsigned long long>(taken), static_cast<unsigned long long>(b.dropped),
			     static_cast<unsigned long long>(b.missed));
}

// Rows as CSV: seq, seconds from the first scan, one column per channel;
// a conversion that did not complete is an empty field.
void write_csv(const std::vector<kyra::ScanChannel> &channels, const kyra::ScanData &d, size_t rows,
	       bool codes, std::int64_t t0)
{
	const size_t n = channels.size();
	for (size_t r = 0; r < rows; r++) {
		std::printf("%llu,%.6f", static_cast<unsigned long long>(d.seq[r]), (d.time_ns[r] - t0) * 1e-9);
		for (size_t c = 0; c < n; c++) {
			const bool missing = channels[c].is_adc() && (d.flags[r] >> c & 1u);
			if (missing)
				std::printf(",");
			else if (codes || !channels[c].is_adc())
				std::printf(",%u", d.codes[r * n + c]);
			else
				std::printf(",%.6f", d.volts[r * n + c]);
		}
		std::printf("\n");
	}
}

// Rows as the driver's records (struct kyra_scan_record), byte for byte.
void write_raw(size_t channels, const kyra::ScanData &d, size_t rows)
{
	const size_t bytes = KYRA_SCAN_RECORD_BYTES(channels);
	std::vector<unsigned char> rec(bytes);
	for (size_t r = 0; r < rows; r++) {
		std::fill(rec.begin(), rec.end(), 0);
		struct kyra_scan_record h = {};
		h.seq = d.seq[r];
		h.time_ns = static_cast<std::uint64_t>(d.time_ns[r]);
		h.flags = d.flags[r];
		h.channels = static_cast<std::uint16_t>(channels);
		std::memcpy(rec.data(), &h, sizeof(h));
		std::memcpy(rec.data() + sizeof(h), d.codes + r * channels, 2 * channels);
		std::fwrite(rec.data(), 1, bytes, stdout);
	}
}

int scan(const ScanArgs &a)
{
	if (a.format != "csv" && a.format != "raw")
		throw Usage("--format: 'csv' or 'raw', not '" + a.format + "'");
	if (a.format == "raw" && isatty(STDOUT_FILENO))
		throw Usage("--format raw writes binary records: redirect standard output to a file or a pipe");
	kyra::ScanSettings s;
	for (const std::string &c : a.channels)
		kyra_tool::parse_channel(c, a.range, s.channels);
	s.rate_hz = a.rate;
	s.buffer = a.buffer;
	s.overflow = a.drop_oldest ? kyra::Overflow::drop_oldest : kyra::Overflow::stop;
	s.trigger = parse_trigger(a.trigger);
	s.trigger.pre_trigger = a.pre_trigger;

	kyra::Board b(static_cast<unsigned>(a.board));
	if (s.channels.empty())
		for (unsigned ch = 0; ch < 8; ch++)
			if (b.identity().adc_fitted(kyra::Adc::adc1, ch))
				s.channels.push_back(kyra::ScanChannel::adc(kyra::Adc::adc1, ch, a.range));
	if (s.channels.empty())
		throw Usage("no fitted ADC1 channel to scan; name the channels with -c");
	// The count, or the scans of the duration at the rate the timer runs.
	s.count = a.count;
	if (a.seconds > 0) {
		const double period_us = std::round(1e6 / a.rate);
		s.count = static_cast<std::uint64_t>(std::llround(a.seconds * 1e6 / std::max(period_us, 1.0)));
		if (s.count == 0)
			s.count = 1;
	}
	const std::uint64_t total = s.count + (s.count ? a.pre_trigger : 0);

	struct sigaction sa = {};
	sa.sa_handler = on_interrupt;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	kyra::Scan scan = b.scan(s);
	const size_t n = s.channels.size();
	const size_t rows = std::max<size_t>(1, std::min<size_t>(4096, static_cast<size_t>(scan.rate() / 10)));
	kyra_tool::ScanRows r(rows, n, !a.codes && a.format != "raw");
	const kyra::ScanData &d = r.data;

	const bool csv = a.format == "csv";
	if (csv) {
		std::printf("seq,time_s");
		for (const kyra::ScanChannel &c : s.channels)
			std::printf(",%s", c.name().c_str());
		std::printf("\n");
	}
	const bool tty = isatty(STDERR_FILENO);
	auto shown = Clock::now();
	std::uint64_t taken = 0;
	std::int64_t t0 = 0;
	kyra_tool::read_scan(scan, r, g_interrupted, [&](const kyra::ScanBlock &got) {
		if (got.scans && taken == 0)
			t0 = d.time_ns[0];
		if (csv)
			write_csv(s.channels, d, got.scans, a.codes, t0);
		else
			write_raw(n, d, got.scans);
		taken += got.scans;
		if (tty && (got.scans || got.ended) && (Clock::now() - shown >= 250ms || got.ended)) {
			progress(got, taken, total);
			shown = Clock::now();
		}
	});
	std::fflush(stdout);
	if (tty)
		std::fprintf(stderr, "\n");

	const kyra::ScanStatus st = scan.status();
	const std::uint64_t lost = std::max(scan.lost(), st.dropped + st.missed);
	if (st.state == kyra::ScanStatus::State::overflow)
		std::fprintf(stderr,
			     "kyra: %s: scan: the buffer of %llu scans filled and the scan stopped after %llu scans "
			     "(a larger --buffer, or --drop-oldest)\n",
			     b.node().c_str(), static_cast<unsigned long long>(st.buffer),
			     static_cast<unsigned long long>(st.taken));
	if (lost > 0) {
		std::fprintf(stderr, "kyra: %s: scan: %llu scans dropped, %llu ticks missed, %llu lost in all\n",
			     b.node().c_str(), static_cast<unsigned long long>(st.dropped),
			     static_cast<unsigned long long>(st.missed), static_cast<unsigned long long>(lost));
		return kExitLost;
	}
	return st.state == kyra::ScanStatus::State::overflow ? kExitLost : 0;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{ "Drive a KYRA-PCI board: its identity, ADCs, DAC, digital lines and timer interrupts.\n"
		      "See kyra(1).",
		      "kyra" };
	app.set_version_flag("--version", std::string("kyra ") + kyra::version());
	app.require_subcommand(1);

	auto board_option = [](CLI::App *sub, int &board) {
		sub->add_option("-b,--board", board, "board slot (/dev/kyraPCI_N)")
			->check(CLI::Range(0, static_cast<int>(kyra::max_boards) - 1))
			->capture_default_str();
	};

	int info_board = -1;
	auto *info_cmd = app.add_subcommand("info", "every slot: board present, serial, resources, in use");
	info_cmd->add_option("-b,--board", info_board, "one slot only")
		->check(CLI::Range(0, static_cast<int>(kyra::max_boards) - 1));

	AdcArgs adc_args;
	auto *adc_cmd = app.add_subcommand("adc", "read ADC channels, in volts or codes");
	board_option(adc_cmd, adc_args.board);
	adc_cmd->add_option("-a,--adc", adc_args.adcs, "converter 1 or 2 (repeat or list: 1,2; default 1)")
		->check(CLI::Range(1, 2))
		->delimiter(',');
	adc_cmd->add_option("-c,--channel", adc_args.channels, "channels 0-7 (list; default every fitted one)")
		->check(CLI::Range(0, 7))
		->delimiter(',');
	adc_cmd->add_option("-r,--range", adc_args.range, "input range: 0|pm10, 1|pm5, 2|pm2.5, 3|0-10")
		->transform(CLI::CheckedTransformer(kAdcRanges))
		->option_text("RANGE (default 0)");
	adc_cmd->add_option("-n,--count", adc_args.count, "rows to take")->check(CLI::Range(1u, 100000000u))->capture_default_str();
	adc_cmd->add_option("--rate", adc_args.rate, "rows per second (default: as fast as the board converts)")
		->check(CLI::Range(0.0, 100000.0));
	adc_cmd->add_flag("--codes", adc_args.codes, "13-bit codes (offset binary) instead of volts");
	adc_cmd->add_flag("--csv", adc_args.csv, "comma-separated, for a spreadsheet or a plot");

	DacArgs dac_args;
	auto *dac_cmd = app.add_subcommand("dac", "set DAC channels in volts (or codes)");
	board_option(dac_cmd, dac_args.board);
	dac_cmd->add_option("-r,--range", dac_args.range, "output range of all channels: 0|pm10, 1|pm5, 2|0-10")
		->transform(CLI::CheckedTransformer(kDacRanges))
		->option_text("RANGE (default 0)");
	dac_cmd->add_flag("-k,--keep", dac_args.keep,
			  "no start-up reset: channels not named keep their codes (default: all start at code 0)");
	dac_cmd->add_flag("--code", dac_args.codes, "values are 14-bit codes (0-16383)");
	dac_cmd->add_flag("--nearest", dac_args.nearest,
			  "the nearest code to each voltage (default: the C library's, truncated, up to one code below)");
	dac_cmd->add_option("settings", dac_args.settings, "CHANNEL=VOLTS, channels 0-7")->required();

	DioArgs dio_args;
	auto *dio_cmd = app.add_subcommand("dio", "digital lines 1-64: get, set, groups, map");
	dio_cmd->require_subcommand(1);
	auto *dio_get_cmd = dio_cmd->add_subcommand("get", "levels of input lines, in the order given");
	board_option(dio_get_cmd, dio_args.board);
	dio_get_cmd->add_option("lines", dio_args.lines, "input lines 1-64")->required()->check(CLI::Range(1, 64));
	auto *dio_set_cmd = dio_cmd->add_subcommand("set", "output lines to levels");
	board_option(dio_set_cmd, dio_args.board);
	dio_set_cmd->add_option("settings", dio_args.settings, "LINE=0|1, output lines 1-64")->required();
	auto *dio_get_group_cmd = dio_cmd->add_subcommand("get-group", "input group 1-4 (16 lines) as a word");
	board_option(dio_get_group_cmd, dio_args.board);
	dio_get_group_cmd->add_option("group", dio_args.group, "group 1-4: lines 16g-15 to 16g")
		->required()
		->check(CLI::Range(1, 4));
	auto *dio_set_group_cmd = dio_cmd->add_subcommand("set-group", "output group 1-8 (8 lines) from a byte");
	board_option(dio_set_group_cmd, dio_args.board);
	dio_set_group_cmd->add_option("group", dio_args.group, "group 1-8: lines 8g-7 to 8g")
		->required()
		->check(CLI::Range(1, 8));
	dio_set_group_cmd->add_option("levels", dio_args.levels, "bit j: level of line 8g-7+j (0x00-0xff)")->required();
	dio_set_group_cmd->add_option("-m,--mask", dio_args.mask, "bit j set: line 8g-7+j is written")
		->capture_default_str();
	auto *dio_map_cmd = dio_cmd->add_subcommand("map", "how each line is fitted");
	board_option(dio_map_cmd, dio_args.board);

	IrqArgs irq_args;
	auto *irq_cmd = app.add_subcommand("irq", "count timer interrupts for a time, lost against the board's count");
	board_option(irq_cmd, irq_args.board);
	irq_cmd->add_option("-f,--frequency", irq_args.hz, "timer frequency, Hz (15.26 to 1000000)")
		->capture_default_str();
	irq_cmd->add_option("-t,--time", irq_args.seconds, "seconds to count")
		->check(CLI::Range(0.001, 3600.0))
		->capture_default_str();
	irq_cmd->add_option("-m,--mode", irq_args.mode, "timer mode: divider or compare")
		->transform(CLI::CheckedTransformer(kTimerModes))
		->option_text("MODE (default divider)");
	irq_cmd->add_option("-d,--delivery", irq_args.delivery,
			    "how interrupts reach kyra: read (the node's count), signal (SIGUSR1) or best")
		->transform(CLI::CheckedTransformer(kDeliveries))
		->option_text("HOW (default best)");
	irq_cmd->add_option("--max-lost", irq_args.max_lost, "exit with status 3 when more were lost")
		->check(CLI::NonNegativeNumber);

	ScanArgs scan_args;
	auto *scan_cmd = app.add_subcommand("scan", "timed acquisition: channels sampled at each tick of the board's timer");
	board_option(scan_cmd, scan_args.board);
	scan_cmd->add_option("-c,--channel", scan_args.channels,
			     "channels in order: ADC.CH (1.0-2.7), ADC.FIRST-LAST (1.0-7), di1-di4, timer; "
			     "an ADC channel may end in :RANGE (default every fitted ADC1 channel)")
		->delimiter(',');
	scan_cmd->add_option("-r,--range", scan_args.range, "ADC input range: 0|pm10, 1|pm5, 2|pm2.5, 3|0-10")
		->transform(CLI::CheckedTransformer(kAdcRanges))
		->option_text("RANGE (default 0)");
	scan_cmd->add_option("-f,--rate", scan_args.rate, "scans per second (15.26 to 1000000)")
		->check(CLI::Range(15.26, 1e6))
		->capture_default_str();
	auto *count_opt = scan_cmd->add_option("-n,--count", scan_args.count, "ticks to scan after the trigger (each a scan, or missed)")
				  ->check(CLI::Range(std::uint64_t{ 1 }, std::uint64_t{ 1 } << 48));
	scan_cmd->add_option("-t,--time", scan_args.seconds, "seconds to scan after the trigger (instead of --count)")
		->check(CLI::Range(0.000001, 1e6))
		->excludes(count_opt);
	scan_cmd->add_option("--trigger", scan_args.trigger,
			     "now, di-high:LINE, di-low:LINE, di-rising:LINE, di-falling:LINE, "
			     "ai-rising:INDEX:VOLTS, ai-falling:INDEX:VOLTS (INDEX: in the channel list)")
		->capture_default_str();
	scan_cmd->add_option("--pre-trigger", scan_args.pre_trigger, "scans kept from before the trigger");
	scan_cmd->add_option("--buffer", scan_args.buffer, "the driver's buffer in scans (default: 2 s, 1024-65536)")
		->check(CLI::Range(std::uint64_t{ 1 }, std::uint64_t{ 65536 }));
	scan_cmd->add_flag("--drop-oldest", scan_args.drop_oldest,
			   "a full buffer drops its oldest scan (default: the scan stops)");
	scan_cmd->add_flag("--codes", scan_args.codes, "the samples as recorded (13-bit codes) instead of volts");
	scan_cmd->add_option("--format", scan_args.format, "csv (a header, one row per scan) or raw (the driver's records)")
		->capture_default_str();
	// Subcommands in files of their own (kyra_tool.hpp).
	const kyra_tool::Subcommand panel_sub = kyra_tool::add_panel(app);
	const kyra_tool::Subcommand record_sub = kyra_tool::add_record(app);

	if (const std::string unknown = unknown_subcommand(app, argc, argv); !unknown.empty()) {
		std::fprintf(stderr, "%s\nRun with --help for more information.\n", unknown.c_str());
		return kExitUsage;
	}
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		int status = app.exit(e);
		return status == 0 ? 0 : kExitUsage;
	}

	// The subcommand parsed, and what runs it.
	const std::pair<const CLI::App *, std::function<int()>> runs[] = {
		{ info_cmd, [&] { return info(info_board); } },
		{ adc_cmd, [&] { return adc(adc_args); } },
		{ dac_cmd, [&] { return dac(dac_args); } },
		{ dio_get_cmd, [&] { return dio_get(dio_args); } },
		{ dio_set_cmd, [&] { return dio_set(dio_args); } },
		{ dio_get_group_cmd, [&] { return dio_get_group(dio_args); } },
		{ dio_set_group_cmd, [&] { return dio_set_group(dio_args); } },
		{ dio_map_cmd, [&] { return dio_map(dio_args); } },
		{ irq_cmd, [&] { return irq(irq_args); } },
		{ scan_cmd, [&] { return scan(scan_args); } },
		{ panel_sub.cmd, panel_sub.run },
		{ record_sub.cmd, record_sub.run },
	};
	try {
		for (const auto &[cmd, run] : runs)
			if (cmd->parsed())
				return run();
	} catch (const Usage &e) {
		std::fflush(stdout);
		std::fprintf(stderr, "kyra: %s\nRun with --help for more information.\n", e.what());
		return kExitUsage;
	} catch (const kyra::Error &e) {
		std::fflush(stdout);
		std::fprintf(stderr, "kyra: %s\n", e.what());
		return kExitError;
	}
	return kExitUsage;
}
