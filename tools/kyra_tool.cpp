// SPDX-License-Identifier: GPL-2.0
// What the kyra tool's subcommands in files of their own share.
#include "kyra_tool.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace kyra_tool {

const std::map<std::string, kyra::AdcRange> adc_ranges = {
	{ "0", kyra::AdcRange::bipolar_10v }, { "pm10", kyra::AdcRange::bipolar_10v },
	{ "1", kyra::AdcRange::bipolar_5v }, { "pm5", kyra::AdcRange::bipolar_5v },
	{ "2", kyra::AdcRange::bipolar_2v5 }, { "pm2.5", kyra::AdcRange::bipolar_2v5 },
	{ "3", kyra::AdcRange::unipolar_10v }, { "0-10", kyra::AdcRange::unipolar_10v },
};

const std::map<std::string, kyra::DacRange> dac_ranges = {
	{ "0", kyra::DacRange::bipolar_10v }, { "pm10", kyra::DacRange::bipolar_10v },
	{ "1", kyra::DacRange::bipolar_5v }, { "pm5", kyra::DacRange::bipolar_5v },
	{ "2", kyra::DacRange::unipolar_10v }, { "0-10", kyra::DacRange::unipolar_10v },
};

const char *range_name(kyra::AdcRange range)
{
	switch (range) {
	case kyra::AdcRange::bipolar_10v: return "pm10";
	case kyra::AdcRange::bipolar_5v: return "pm5";
	case kyra::AdcRange::bipolar_2v5: return "pm2.5";
	case kyra::AdcRange::unipolar_10v: return "0-10";
	}
	return "?";
}

const char *range_name(kyra::DacRange range)
{
	switch (range) {
	case kyra::DacRange::bipolar_10v: return "pm10";
	case kyra::DacRange::bipolar_5v: return "pm5";
	case kyra::DacRange::unipolar_10v: return "0-10";
	}
	return "?";
}

void parse_channel(const std::string &arg, kyra::AdcRange range, std::vector<kyra::ScanChannel> &out)
{
	std::string spec = arg;
	auto colon = spec.find(':');
	if (colon != std::string::npos) {
		auto r = adc_ranges.find(spec.substr(colon + 1));
		if (r == adc_ranges.end())
			throw BadArgument("'" + arg + "': no ADC range '" + spec.substr(colon + 1) + "'");
		range = r->second;
		spec.erase(colon);
	}
	if (spec == "timer" && colon == std::string::npos) {
		out.push_back(kyra::ScanChannel::timer_count());
		return;
	}
	if (spec.size() == 3 && (spec[0] | 0x20) == 'd' && (spec[1] | 0x20) == 'i' && spec[2] >= '1' &&
	    spec[2] <= '4' && colon == std::string::npos) {
		out.push_back(kyra::ScanChannel::input_group(static_cast<unsigned>(spec[2] - '0')));
		return;
	}
	unsigned adc = 0, first = 0, last = 0;
	char tail = 0;
	int n = std::sscanf(spec.c_str(), "%u.%u-%u%c", &adc, &first, &last, &tail);
	if (n == 2)
		last = first;
	if ((n != 2 && n != 3) || spec.find_first_not_of("0123456789.-") != std::string::npos || adc < 1 ||
	    adc > 2 || first > 7 || last > 7 || last < first)
		throw BadArgument("'" + arg +
				  "': want ADC.CHANNEL (1.0 to 2.7), ADC.FIRST-LAST (1.0-7), di1 to di4 or timer");
	for (unsigned ch = first; ch <= last; ch++)
		out.push_back(kyra::ScanChannel::adc(adc == 2 ? kyra::Adc::adc2 : kyra::Adc::adc1, ch, range));
}

ScanRows::ScanRows(std::size_t rows, std::size_t channels, bool volts)
	: rows_(rows), volts_(volts ? rows * channels : 0), codes_(rows * channels), seq_(rows), times_(rows),
	  flags_(rows)
{
	data.volts = volts ? volts_.data() : nullptr;
	data.codes = codes_.data();
	data.seq = seq_.data();
	data.time_ns = times_.data();
	data.flags = flags_.data();
}

void read_scan(kyra::Scan &scan, ScanRows &r, const std::atomic<bool> &stop,
	       const std::function<void(const kyra::ScanBlock &)> &block)
{
	using namespace std::chrono_literals;
	bool stopped = false;
	for (;;) {
		if (stop && !stopped) {
			scan.stop();
			stopped = true;
		}
		kyra::ScanBlock got;
		try {
			got = scan.read(r.data, r.rows(), 200ms);
		} catch (const kyra::TimeoutError &) {
			got = kyra::ScanBlock{};
		}
		block(got);
		if (got.ended)
			return;
	}
}

int usage_error(const std::string &message)
{
	std::fflush(stdout);
	std::fprintf(stderr, "kyra: %s\nRun with --help for more information.\n", message.c_str());
	return exit_usage;
}

} // namespace kyra_tool
