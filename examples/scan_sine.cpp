// SPDX-License-Identifier: MIT
//
// scan_sine: timed acquisition with the C++ API: channels 0-7 of ADC1 at
// 1 kHz for 10 s, sampled by the driver at each tick of the board's timer,
// written as CSV (seq, time in seconds from the first scan, one column of
// volts per channel) to a file or standard output.
//
//   scan_sine++ [--board N] [--rate HZ] [--seconds S] [--out FILE]
//
// On the virtual board, give ADC1's channels a sine first (its signal
// sources, board/README.md).  Plot the CSV with the Python example:
//   python3 scan_sine.py --from-csv scan.csv --out scan.png
// or with gnuplot:
//   gnuplot -e "set datafile separator ','; set term png; set out 'scan.png';
//               plot for [c=3:10] 'scan.csv' using 2:c with lines title columnhead"
// Exit status 3 when a scan was lost (dropped or missed), as kyra scan's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kyra/kyra.hpp>

int main(int argc, char **argv)
{
	using namespace std::chrono_literals;
	unsigned slot = 0;
	double rate = 1000, seconds = 10;
	const char *path = nullptr;
	int i = 1;
	for (; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--board"))
			slot = static_cast<unsigned>(std::atoi(argv[i + 1]));
		else if (!std::strcmp(argv[i], "--rate"))
			rate = std::atof(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--seconds"))
			seconds = std::atof(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--out"))
			path = argv[i + 1];
		else
			break;
	}
	if (i != argc || rate <= 0 || seconds <= 0) {
		std::fprintf(stderr, "usage: scan_sine++ [--board N] [--rate HZ] [--seconds S] [--out FILE]\n");
		return 2;
	}
	FILE *out = path ? std::fopen(path, "w") : stdout;
	if (!out) {
		std::perror(path);
		return 1;
	}

	try {
		kyra::Board board(slot);
		kyra::ScanSettings settings;
		for (unsigned ch = 0; ch < 8; ch++)
			settings.channels.push_back(kyra::ScanChannel::adc(kyra::Adc::adc1, ch));
		settings.rate_hz = rate;
		settings.count = static_cast<std::uint64_t>(rate * seconds + 0.5);
		kyra::Scan scan = board.scan(settings);		// sampling starts here

		const std::size_t rows = 100, n = settings.channels.size();
		std::vector<double> volts(rows * n);
		std::vector<std::uint64_t> seq(rows);
		std::vector<std::int64_t> times(rows);
		kyra::ScanData data;
		data.volts = volts.data();
		data.seq = seq.data();
		data.time_ns = times.data();

		std::fprintf(out, "seq,time_s");
		for (const kyra::ScanChannel &c : settings.channels)
			std::fprintf(out, ",%s", c.name().c_str());
		std::fprintf(out, "\n");
		std::int64_t t0 = -1;
		kyra::ScanBlock got;
		do {
			got = scan.read(data, rows, 2s);
			for (std::size_t r = 0; r < got.scans; r++) {
				if (t0 < 0)
					t0 = times[r];
				std::fprintf(out, "%llu,%.6f", static_cast<unsigned long long>(seq[r]),
					     (times[r] - t0) * 1e-9);
				for (std::size_t c = 0; c < n; c++)
					std::fprintf(out, ",%.5f", volts[r * n + c]);
				std::fprintf(out, "\n");
			}
		} while (!got.ended);
		if (path)
			std::fclose(out);
		std::fprintf(stderr, "%llu scans of %zu channels at %g Hz; %llu lost, %llu dropped, %llu missed\n",
			     static_cast<unsigned long long>(scan.status().taken), n, scan.rate(),
			     static_cast<unsigned long long>(scan.lost()), static_cast<unsigned long long>(got.dropped),
			     static_cast<unsigned long long>(got.missed));
		return scan.lost() || got.dropped || got.missed ? 3 : 0;
	} catch (const kyra::Error &e) {
		std::fprintf(stderr, "scan_sine++: %s\n", e.what());
		return 1;
	}
}
