// SPDX-License-Identifier: GPL-2.0-only
// Timed acquisition in a real kernel: scans paced by the board's timer at
// the rates the driver promises (1 kHz x 16 channels, 5 kHz x 8, 10 kHz x
// 1) with no scan dropped, every missed tick counted and flagged as a gap
// in the sequence numbers (whether the guest keeps up at a rate is make
// bench's figure), times in the period's band and every sample equal to its input's signal
// source (sines, ramps, squares and noise of the virtual board) at its
// tick's period end within one ADC step, so that a lost, duplicated or
// reordered sample shows; the dropped count exact
// when the reader pauses, under either overflow policy; the first scan
// after a digital edge or an analogue crossing; a blocked read ended by a
// signal; removal and close during a scan.  Run as root on board 0 of the virtual board (suite 58-scan).
// KYRA_SCAN_SECONDS sets the rate cases' length (10 s unless set).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <thread>
#include <vector>

#include <kyra/kyra.hpp>

#include "guest_check.h"
#include "kyra_model.h"

namespace {

using namespace std::chrono_literals;

// The loopback wiring: DAC channel n drives ADC1 and ADC2 channel n,
// output 32 + k drives input k.
constexpr unsigned kEdgeOutput = 33, kEdgeInput = 1;

uint64_t mono_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct Settings {
	std::vector<uint16_t> channels;
	uint16_t flags = KYRA_SCAN_F_CONTINUOUS;
	uint32_t period_us = 1000;
	uint32_t count = 0;
	uint32_t size = 16384;
	uint16_t watermark = 1;
	uint16_t trigger = KYRA_SCAN_TRIG_NOW, source = 0, level = 0;
	uint32_t pretrigger = 0;
};

struct Record {
	uint64_t seq, time_ns;
	uint32_t flags;
	std::vector<uint16_t> samples;
};

struct Status {
	uint16_t state = 0;
	uint64_t taken = 0, dropped = 0, missed = 0;
	uint32_t fill = 0, size = 0;
};

uint64_t word64(const uint16_t *w)
{
	return uint64_t(w[0]) | uint64_t(w[1]) << 16 | uint64_t(w[2]) << 32 | uint64_t(w[3]) << 48;
}

// A scan on an open node: set-up, start, stop, status, whole records.
class Scan {
public:
	Scan(int fd, const Settings &s) : fd_(fd), n_(s.channels.size())
	{
		uint16_t w[KYRA_SCAN_SETUP_WORDS] = {};
		w[0] = uint16_t(n_);
		w[1] = s.flags;
		w[2] = uint16_t(s.period_us), w[3] = uint16_t(s.period_us >> 16);
		w[4] = uint16_t(s.count), w[5] = uint16_t(s.count >> 16);
		w[6] = uint16_t(s.size), w[7] = uint16_t(s.size >> 16);
		w[8] = s.watermark;
		w[9] = s.trigger, w[10] = s.source, w[11] = s.level;
		w[12] = uint16_t(s.pretrigger), w[13] = uint16_t(s.pretrigger >> 16);
		for (size_t c = 0; c < n_; c++)
			w[14 + c] = s.channels[c];
		err_ = guest::command(fd, IOCTL_SCAN_SETUP, w);
		bytes_ = w[30];
	}
	int error() const { return err_; }
	size_t record_bytes() const { return bytes_; }
	int start()
	{
		uint16_t w[1] = {};
		return guest::command(fd_, IOCTL_SCAN_START, w);
	}
	int stop()
	{
		uint16_t w[1] = {};
		return guest::command(fd_, IOCTL_SCAN_STOP, w);
	}
	Status status() const
	{
		uint16_t w[KYRA_SCAN_STATUS_WORDS] = {};
		Status st;
		if (guest::command(fd_, IOCTL_SCAN_STATUS, w) != 0)
			return st;
		st.state = w[0];
		st.taken = word64(&w[1]);
		st.dropped = word64(&w[5]);
		st.missed = word64(&w[9]);
		st.fill = w[13] | uint32_t(w[14]) << 16;
		st.size = w[15] | uint32_t(w[16]) << 16;
		return st;
	}
	// Appends what one read() returns (up to max records) after waiting
	// up to timeout_ms for the node to be readable: records appended, 0
	// for none or the end, -errno.
	long read(std::vector<Record> *out, size_t max, int timeout_ms)
	{
		struct pollfd p = { fd_, POLLIN, 0 };
		if (::poll(&p, 1, timeout_ms) <= 0)
			return 0;
		buf_.resize(max * bytes_);
		ssize_t got = ::read(fd_, buf_.data(), buf_.size());
		eof_ = got == 0;
		if (got < 0)
			return errno == EAGAIN ? 0 : -errno;
		if (got % bytes_ != 0)
			return -EPROTO;	// a torn record
		for (ssize_t at = 0; at < got; at += bytes_) {
			kyra_scan_record h;
			Record r;
			std::memcpy(&h, buf_.data() + at, sizeof(h));
			r.seq = h.seq;
			r.time_ns = h.time_ns;
			r.flags = h.flags;
			r.samples.resize(h.channels);
			std::memcpy(r.samples.data(), buf_.data() + at + sizeof(h), 2 * h.channels);
			out->push_back(std::move(r));
		}
		return got / long(bytes_);
	}
	// Reads until the scan has ended and its buffer is empty (end of
	// file), at most limit_s seconds.
	long drain(std::vector<Record> *out, unsigned limit_s = 600)
	{
		const uint64_t until = mono_ns() + uint64_t(limit_s) * 1000000000u;
		long total = 0;
		while (mono_ns() < until) {
			struct pollfd p = { fd_, POLLIN, 0 };
			if (::poll(&p, 1, 200) <= 0)
				continue;
			long n = read(out, 4096, 0);
			if (n < 0)
				return n;
			if (n == 0 && eof_)
				return total;
			total += n;
		}
		return -ETIMEDOUT;
	}

private:
	int fd_;
	size_t n_;
	int err_ = 0;
	size_t bytes_ = 0;
	bool eof_ = false;
	std::vector<uint8_t> buf_;
};

const char kDebugfs[] = "/sys/kernel/debug/kyra_vboard/0/";

long long debugfs_number(const char *name)
{
	std::ifstream f(std::string(kDebugfs) + name);
	long long v = -1;
	f >> v;
	return v;
}

bool debugfs_write(const char *name, const std::string &text)
{
	std::ofstream f(std::string(kDebugfs) + name);
	f << text;
	f.flush();
	return static_cast<bool>(f);
}

// Board 0's signal sources: a function of its own on each of the 16
// inputs (noise on four: a value of its own at every tick), as debugfs
// reads them back; wired() returns the inputs to the loopback.
struct Sources {
	kyra_signal s[2][8];

	bool set()
	{
		static const char *const kinds[] = {
			"sine:freq=13.7,amp=9", "saw:freq=3.3,amp=8,offset=1",
			"sine:freq=411.1,amp=4,offset=2,phase=30", "square:freq=7.77,amp=3,offset=1",
			"noise:amp=9,seed=0x2a", "sine:freq=2999.9,amp=6,phase=200",
			"saw:freq=251.3,amp=7", "noise:amp=9.5,seed=7",
		};
		std::string text;
		for (unsigned k = 0; k < 2; k++)
			for (unsigned c = 0; c < 8; c++)
				text += "adc" + std::to_string(k + 1) + "." + std::to_string(c) + "=" +
					kinds[(c + 3 * k) % 8] + "\n";
		return debugfs_write("signals", text) && load();
	}
	static void wired() { debugfs_write("signals", "adc1.*=wired adc2.*=wired"); }
	bool load()
	{
		std::ifstream f(std::string(kDebugfs) + "signals");
		std::string line;
		unsigned lines = 0;
		while (std::getline(f, line)) {
			kyra_signal_target t;
			kyra_signal sig;
			const char *why;
			if (kyra_signal_parse_assign(line.c_str(), unsigned(line.size()), false, &t, &sig, &why))
				return false;
			for (unsigned k = 0; k < 2; k++)
				for (unsigned c = 0; c < 8; c++)
					if ((t.adc_mask >> k & 1) && (t.ch_mask >> c & 1))
						s[k][c] = sig;
			lines++;
		}
		return lines == 16;
	}
	// What channel word ch reads at board time t.
	uint16_t code(uint16_t ch, uint64_t t) const
	{
		return kyra_adc_code(kyra_signal_uv(&s[KYRA_SCAN_CHANNEL_SRC(ch)][KYRA_SCAN_CHANNEL_NR(ch)], t),
				     KYRA_SCAN_CHANNEL_RANGE(ch), KYRA_SCAN_CHANNEL_CODING(ch));
	}
	// Does sample (within one step) come from a period end first to last,
	// period end j at start + j p?
	bool of_period(uint16_t ch, uint16_t sample, uint64_t start, uint64_t p, uint64_t first,
		       uint64_t last) const
	{
		for (uint64_t j = first; j <= last; j++)
			if (std::abs(int(sample) - int(code(ch, start + j * p))) <= 1)
				return true;
		return false;
	}
};

// CPU time (ns) the board's interrupt threads ("irq/N-kyraPCI_", and on a
// real-time kernel the handler's own) have run so far.
uint64_t irq_thread_ns()
{
	uint64_t total = 0;
	for (int pid = 2; pid < 32768; pid++) {
		std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
		std::string name;
		if (!(comm >> name) || name.rfind("irq/", 0) != 0 || name.find("kyraPCI_") == std::string::npos)
			continue;
		std::ifstream st("/proc/" + std::to_string(pid) + "/schedstat");
		uint64_t ns = 0;
		st >> ns;
		total += ns;
	}
	return total;
}

uint16_t adc_channel(unsigned c)
{
	return c < 8 ? KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_ADC1, c, 0, 1)
		     : KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_ADC2, c - 8, 0, 1);
}

uint64_t seconds_of_rate_cases()
{
	const char *e = getenv("KYRA_SCAN_SECONDS");
	return e && *e ? std::strtoull(e, nullptr, 10) : 10;
}

template <class T> T percentile(std::vector<T> v, double p)
{
	if (v.empty())
		return T();
	size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
	std::nth_element(v.begin(), v.begin() + long(i), v.end());
	return v[i];
}

// Sequence numbers from 0, increasing, their gaps (and the ticks after
// the last record up to the scan's count of ticks) exactly the ticks the
// driver counted as missed, each gap flagged in the record after it; times
// increasing; every sample its source's value at the tick's period end
// (the board's track-and-hold latches there: tick seq is period end
// seq + 1 after the timer's start) within one step.  A record flagged late
// ran past its period: each of its samples is of its tick or of a later
// period end, up to the next record's tick (the ticks that came while it
// ran, and in the rest after it, are missed).
bool check_records(const std::vector<Record> &r, const std::vector<uint16_t> &channels,
		   const Sources &src, uint64_t timer_start, uint32_t period_us, uint64_t ticks,
		   uint64_t missed, uint64_t board_lag, const char *what)
{
	const uint64_t p = uint64_t(period_us) * 1000;
	uint64_t next = 0, gaps = 0, lates = 0;
	for (size_t i = 0; i < r.size(); i++) {
		CHECK(r[i].seq >= next, "%s: record %zu has sequence number %llu after %llu", what, i,
		      (unsigned long long)r[i].seq, (unsigned long long)next);
		const uint32_t want_flags = r[i].seq != next ? KYRA_SCAN_REC_GAP : 0;
		const bool late = r[i].flags & KYRA_SCAN_REC_LATE;
		CHECK((r[i].flags & ~KYRA_SCAN_REC_LATE) == want_flags,
		      "%s: record %zu (seq %llu) has flags 0x%x, want 0x%x", what, i, (unsigned long long)r[i].seq,
		      r[i].flags, want_flags);
		lates += late;
		gaps += r[i].seq - next;
		next = r[i].seq + 1;
		CHECK(i == 0 || r[i].time_ns > r[i - 1].time_ns, "%s: time of record %zu not after the one before",
		      what, i);
		const uint64_t t = timer_start + (r[i].seq + 1) * p;
		const uint64_t last = !late ? r[i].seq + 1 :
				      i + 1 < r.size() ? r[i + 1].seq : std::max(ticks, r[i].seq + 65);
		for (size_t c = 0; c < channels.size(); c++) {
			const uint16_t want = src.code(channels[c], t);
			CHECK(src.of_period(channels[c], r[i].samples[c], timer_start, p, r[i].seq + 1, last),
			      "%s: record %zu (seq %llu) channel %zu reads %u, its source gives %u at %llu ns",
			      what, i, (unsigned long long)r[i].seq, c, r[i].samples[c], want,
			      (unsigned long long)t);
		}
	}
	CHECK(next <= ticks, "%s: a record of tick %llu after the count of %llu", what,
	      (unsigned long long)next - 1, (unsigned long long)ticks);
	gaps += ticks - next;
	CHECK(gaps == missed, "%s: the sequence numbers skip %llu ticks, the driver counted %llu missed", what,
	      (unsigned long long)gaps, (unsigned long long)missed);
	if (r.empty())
		return true;	// nothing served: the counts above said so
	// The band: each time against its tick's interrupt on the board's
	// clock (seq + 1 periods after the timer's start).  That clock never
	// runs ahead of the kernel's, so no record is stamped before its
	// tick; it falls behind by up to board_lag while the guest is too slow
	// for the timer (the board delivers due events one by one, up to
	// 50 ms behind, and merges them beyond).  So a record is at most
	// board_lag and its handler's own latency (50 ms allowed) after its
	// tick, and the times drift from the nominal period by at most
	// board_lag besides 0.1 %.
	std::vector<int64_t> off;
	for (const Record &x : r) {
		const uint64_t tick = timer_start + (x.seq + 1) * p;
		CHECK(x.time_ns >= tick, "%s: record of tick %llu stamped %llu ns before its interrupt", what,
		      (unsigned long long)x.seq, (unsigned long long)(tick - x.time_ns));
		off.push_back(int64_t(x.time_ns - tick));
	}
	const int64_t med = percentile(off, 0.5), p99 = percentile(off, 0.99),
		      max = *std::max_element(off.begin(), off.end());
	// per tick: records after missed ticks are further apart
	const uint64_t span = (r.back().seq - r[0].seq) * p;
	const double mean = r.size() > 1 ? double(r.back().time_ns - r[0].time_ns) / double(r.back().seq - r[0].seq) :
					   double(p);
	std::printf("    %s: %zu scans (%llu late), mean period %.1f us, time - tick median %lld us, "
		    "p99 %lld us, max %lld us; board up to %llu us behind\n", what, r.size(),
		    (unsigned long long)lates, mean / 1000, (long long)med / 1000, (long long)p99 / 1000,
		    (long long)max / 1000, (unsigned long long)board_lag / 1000);
	CHECK(std::llabs(off.back() - off[0]) <= int64_t(span / 1000 + board_lag),
	      "%s: mean period %.0f ns for %llu (the board at most %llu ns behind)", what, mean,
	      (unsigned long long)p, (unsigned long long)board_lag);
	CHECK(max < int64_t(board_lag) + 50000000, "%s: a record %lld us after its tick", what,
	      (long long)max / 1000);
	return true;
}

bool rate(unsigned hz, unsigned channels)
{
	kyra::Board b(0);
	Settings s;
	char what[64];
	std::snprintf(what, sizeof(what), "%u Hz x %u", hz, channels);
	for (unsigned c = 0; c < channels; c++)
		s.channels.push_back(adc_channel(c));
	s.period_us = 1000000 / hz;
	s.watermark = uint16_t(std::max(1u, hz / 100));	// 10 ms of scans
	s.count = uint32_t(seconds_of_rate_cases() * hz);
	s.flags = 0;
	s.size = 65536;
	Sources src;
	CHECK(src.set(), "%s: the board's signal sources", what);
	Scan scan(b.fd(), s);
	CHECK(scan.error() == 0, "%s: set-up: %s", what, strerror(scan.error()));
	CHECK(scan.record_bytes() == KYRA_SCAN_RECORD_BYTES(channels), "record of %zu bytes",
	      scan.record_bytes());
	std::vector<Record> r;
	r.reserve(s.count);
	const uint64_t cpu0 = irq_thread_ns();
	CHECK(debugfs_write("lag_max_ns", "0"), "%s: the board's lag not reset", what);
	CHECK(scan.start() == 0, "%s: start", what);
	const long long timer_start = debugfs_number("timer_start_ns");
	// A scan that cannot end (no tick ever recorded, or a reader kept
	// off the processor) fails here with its counts, within a few times
	// its length, not at the suite's timeout.
	const uint64_t t0 = mono_ns();
	long n = scan.drain(&r, unsigned(4 * seconds_of_rate_cases() + 10));
	const uint64_t cpu = irq_thread_ns() - cpu0, wall = mono_ns() - t0;
	Sources::wired();
	Status st = scan.status();
	if (n < 0)
		std::printf("    %s: after %.1f s: state %u, taken %llu, dropped %llu, missed %llu, read %zu; "
			    "interrupt threads %.0f %% of the time\n", what, double(wall) / 1e9, st.state,
			    (unsigned long long)st.taken, (unsigned long long)st.dropped,
			    (unsigned long long)st.missed, r.size(), 100.0 * double(cpu) / double(wall));
	CHECK(n >= 0, "%s: read: %s", what, strerror(int(-n)));
	std::printf("    %s: state %u, taken %llu, dropped %llu, missed %llu; interrupt thread %.1f us per tick\n",
		    what, st.state, (unsigned long long)st.taken, (unsigned long long)st.dropped,
		    (unsigned long long)st.missed,
		    st.taken + st.missed ? double(cpu) / 1000 / double(st.taken + st.missed) : 0.0);
	CHECK(st.state == KYRA_SCAN_STATE_DONE, "%s: state %u at the end", what, st.state);
	// Whether the guest keeps up with a rate is a property of its emulated
	// processor (the interrupt thread's share of each period, printed
	// above), not of the driver: make bench finds the highest rate with
	// nothing missed.  Here a missed tick must be counted and show as a
	// gap (check_records), never vanish, and nothing may be dropped.
	const double busy = st.taken + st.missed ?
				    double(cpu) / double(st.taken + st.missed) / (1000.0 * s.period_us) : 0;
	if (st.missed)
		std::printf("    %s: %llu ticks missed, counted and shown as gaps (the scan takes %.0f %% of "
			    "the guest's processor per period)\n", what, (unsigned long long)st.missed,
			    100 * busy);
	CHECK(st.dropped == 0, "%s: %llu dropped", what, (unsigned long long)st.dropped);
	// A count is of ticks: each is a record or a missed tick, and the scan
	// ends on time whether the processor kept up or not.
	CHECK(r.size() + st.missed == s.count, "%s: %zu records and %llu missed of %u ticks", what, r.size(),
	      (unsigned long long)st.missed, s.count);
	// Served ticks: the thread may leave ticks out only while it cannot
	// keep up; one that used under a quarter of each period kept nearly
	// all of them.
	CHECK(!r.empty(), "%s: no tick served of %u", what, s.count);
	CHECK(busy >= 0.25 || st.missed * 100 <= s.count,
	      "%s: %llu of %u ticks missed with the scan at %.0f %% of the processor", what,
	      (unsigned long long)st.missed, s.count, 100 * busy);
	const long long lag = debugfs_number("lag_max_ns");
	CHECK(timer_start > 0 && lag >= 0, "%s: no timer start or lag in debugfs", what);
	return check_records(r, s.channels, src, uint64_t(timer_start), s.period_us, s.count, st.missed,
			     uint64_t(lag), what);
}

bool rate_1k_16() { return rate(1000, 16); }
bool rate_5k_8() { return rate(5000, 8); }
bool rate_10k_1() { return rate(10000, 1); }

// The reader pauses 3 s at 1 kHz with a buffer of 1000 scans; either way
// every tick is read, dropped or missed, and the counts say which.
bool pause(bool drop_oldest)
{
	kyra::Board b(0);
	Settings s;
	s.channels = { adc_channel(0), adc_channel(9) };
	s.size = 1000;
	s.flags = KYRA_SCAN_F_CONTINUOUS | (drop_oldest ? KYRA_SCAN_F_DROP_OLDEST : 0);
	Scan scan(b.fd(), s);
	CHECK(scan.error() == 0, "set-up: %s", strerror(scan.error()));
	std::vector<Record> r;
	CHECK(scan.start() == 0, "start");
	for (int i = 0; i < 20; i++)
		scan.read(&r, 4096, 50);
	guest::sleep_ms(3000);
	Status before = scan.status();
	if (drop_oldest) {
		guest::sleep_ms(200);
		CHECK(scan.stop() == 0, "stop");
	}
	long n = scan.drain(&r);
	CHECK(n >= 0, "read: %s", strerror(int(-n)));
	Status st = scan.status();
	uint64_t gaps = r.empty() ? 0 : r[0].seq;
	for (size_t i = 1; i < r.size(); i++) {
		CHECK(r[i].seq > r[i - 1].seq, "sequence number %llu after %llu",
		      (unsigned long long)r[i].seq, (unsigned long long)r[i - 1].seq);
		gaps += r[i].seq - r[i - 1].seq - 1;
	}
	std::printf("    %s: state %u, taken %llu, read %zu, dropped %llu, missed %llu, gaps %llu\n",
		    drop_oldest ? "drop oldest" : "stop", st.state, (unsigned long long)st.taken, r.size(),
		    (unsigned long long)st.dropped, (unsigned long long)st.missed,
		    (unsigned long long)gaps);
	CHECK(!r.empty(), "nothing read");
	CHECK(st.taken == r.size() + st.dropped, "taken %llu, read %zu, dropped %llu",
	      (unsigned long long)st.taken, r.size(), (unsigned long long)st.dropped);
	if (drop_oldest) {
		CHECK(before.state == KYRA_SCAN_STATE_RUNNING, "state %u while paused", before.state);
		CHECK(st.dropped > 1000, "only %llu dropped in the pause", (unsigned long long)st.dropped);
		// Every tick up to the last read, or dropped, or missed.
		CHECK(gaps == st.dropped + st.missed, "gaps of %llu for %llu dropped and %llu missed",
		      (unsigned long long)gaps, (unsigned long long)st.dropped,
		      (unsigned long long)st.missed);
		CHECK(r.back().seq + 1 == st.taken + st.missed, "last %llu, taken %llu, missed %llu",
		      (unsigned long long)r.back().seq, (unsigned long long)st.taken,
		      (unsigned long long)st.missed);
	} else {
		CHECK(st.state == KYRA_SCAN_STATE_OVERFLOW, "state %u after the pause", st.state);
		CHECK(st.dropped == 1, "%llu dropped: the scan that found the buffer full",
		      (unsigned long long)st.dropped);
		CHECK(gaps == st.missed, "gaps of %llu with %llu missed", (unsigned long long)gaps,
		      (unsigned long long)st.missed);
	}
	return true;
}

bool pause_stop() { return pause(false); }
bool pause_drop_oldest() { return pause(true); }

// The first scan after a rising edge on an input: within one period of
// it, after the pre-trigger scans.
bool digital_trigger()
{
	kyra::Board b(0);
	b.write_line(kEdgeOutput, false);
	Settings s;
	s.channels = { adc_channel(1), KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_DI, 0, 0, 0) };
	s.period_us = 1000;
	s.flags = 0;
	s.count = 50;
	s.pretrigger = 10;
	s.trigger = KYRA_SCAN_TRIG_DI_RISING;
	s.source = kEdgeInput;
	Scan scan(b.fd(), s);
	CHECK(scan.error() == 0, "set-up: %s", strerror(scan.error()));
	CHECK(scan.start() == 0, "start");
	guest::sleep_ms(300);
	CHECK(scan.status().state == KYRA_SCAN_STATE_ARMED, "state %u before the edge", scan.status().state);
	std::vector<Record> r;
	CHECK(scan.read(&r, 64, 0) == 0, "records before the edge");
	const uint64_t before = mono_ns();
	b.write_line(kEdgeOutput, true);
	const uint64_t after = mono_ns();
	CHECK(scan.drain(&r) == 60, "%zu records", r.size());
	for (size_t i = 0; i < 10; i++)
		CHECK(r[i].flags == KYRA_SCAN_REC_PRETRIGGER && !(r[i].samples[1] & 1),
		      "record %zu: flags 0x%x, inputs 0x%x", i, r[i].flags, r[i].samples[1]);
	const Record &t = r[10];
	CHECK(t.flags == KYRA_SCAN_REC_TRIGGER && (t.samples[1] & 1), "trigger record: flags 0x%x, inputs 0x%x",
	      t.flags, t.samples[1]);
	CHECK(t.seq == r[9].seq + 1, "trigger at %llu after %llu", (unsigned long long)t.seq,
	      (unsigned long long)r[9].seq);
	std::printf("    edge written in %llu us; trigger scan %lld us after it\n",
		    (unsigned long long)(after - before) / 1000, (long long)(t.time_ns - before) / 1000);
	CHECK(t.time_ns > before && t.time_ns <= after + 1000000, "trigger scan %lld us after the edge",
	      (long long)(t.time_ns - before) / 1000);
	for (size_t i = 11; i < r.size(); i++)
		CHECK(r[i].seq == t.seq + (i - 10) && r[i].flags == 0, "record %zu", i);
	b.write_line(kEdgeOutput, false);
	return true;
}

// An analogue channel crossing a level upwards.
bool analog_trigger()
{
	kyra::Board b(0);
	b.dac_set_range(kyra::DacRange::bipolar_10v);
	b.dac_write(2, -5.0);
	Settings s;
	s.channels = { adc_channel(2) };
	s.flags = 0;
	s.count = 5;
	s.trigger = KYRA_SCAN_TRIG_AI_RISING;
	s.source = 0;
	s.level = 4096;	// 0 V
	Scan scan(b.fd(), s);
	CHECK(scan.error() == 0, "set-up: %s", strerror(scan.error()));
	CHECK(scan.start() == 0, "start");
	guest::sleep_ms(200);
	CHECK(scan.status().state == KYRA_SCAN_STATE_ARMED, "state %u before the crossing", scan.status().state);
	// The DAC's commands go through the same node: the ticks wait for them.
	b.dac_write(2, 5.0);
	std::vector<Record> r;
	CHECK(scan.drain(&r) == 5, "%zu records", r.size());
	CHECK((r[0].flags & KYRA_SCAN_REC_TRIGGER) && r[0].samples[0] >= 4096, "first: flags 0x%x, code %u",
	      r[0].flags, r[0].samples[0]);
	return true;
}

bool write_file(const std::string &path, const char *text)
{
	std::ofstream f(path);
	f << text;
	f.flush();
	return static_cast<bool>(f);
}

void on_alarm(int) {}

// A reader blocked on a scan that has nothing to read (set up, not
// started) is ended by a signal: EINTR, not a restart, under a handler
// without SA_RESTART; the scan stays set up and readable later.
bool read_signal()
{
	kyra::Board b(0);
	Settings s;
	s.channels = { adc_channel(0) };
	Scan scan(b.fd(), s);
	CHECK(scan.error() == 0, "set-up: %s", strerror(scan.error()));
	struct sigaction sa = {}, old = {};
	sa.sa_handler = on_alarm;
	sigemptyset(&sa.sa_mask);
	CHECK(sigaction(SIGALRM, &sa, &old) == 0, "sigaction: %s", strerror(errno));
	std::vector<uint8_t> buf(scan.record_bytes());
	const uint64_t t0 = mono_ns();
	ualarm(200000, 0);
	errno = 0;
	const ssize_t got = ::read(b.fd(), buf.data(), buf.size());
	const int err = errno;
	const uint64_t waited_ms = (mono_ns() - t0) / 1000000;
	sigaction(SIGALRM, &old, nullptr);
	CHECK(got == -1 && err == EINTR, "blocking read: %zd (%s), want EINTR", got, strerror(err));
	CHECK(waited_ms >= 150, "blocking read returned after %llu ms, before the signal",
	      (unsigned long long)waited_ms);
	CHECK(scan.status().state == KYRA_SCAN_STATE_READY, "state %u after the signal", scan.status().state);
	std::vector<Record> r;
	CHECK(scan.start() == 0, "start after the signal");
	for (int i = 0; i < 50 && r.empty(); i++)
		CHECK(scan.read(&r, 1, 100) >= 0, "read after the signal");
	CHECK(!r.empty(), "no record after the signal");
	return true;
}

// The board goes during a scan: the blocked reader gets ENODEV, close
// after it is clean, and a rescan brings the board back.
bool removal()
{
	int fd = guest::open_node(0);
	CHECK(fd >= 0, "open: %s", strerror(errno));
	Settings s;
	s.channels = { adc_channel(0), adc_channel(8) };
	Scan scan(fd, s);
	CHECK(scan.error() == 0 && scan.start() == 0, "set-up and start");
	std::atomic<int> result{ 0 };
	std::atomic<bool> reading{ false };
	std::thread reader([&] {
		std::vector<char> buf(1 << 16);
		for (;;) {
			reading = true;
			ssize_t n = ::read(fd, buf.data(), buf.size());
			if (n < 0) {
				result = errno;
				return;
			}
			if (n == 0) {
				result = -1;
				return;
			}
		}
	});
	guest::sleep_ms(300);
	std::string dev = "/sys/class/kyra/kyraPCI_0/device/remove";
	bool removed = reading && write_file(dev, "1");
	for (int i = 0; i < 100 && result == 0; i++)
		guest::sleep_ms(10);
	if (result == 0)
		pthread_cancel(reader.native_handle());
	reader.join();
	close(fd);
	write_file("/sys/bus/pci/rescan", "1");
	for (int i = 0; i < 200 && access("/dev/kyraPCI_0", F_OK) != 0; i++)
		guest::sleep_ms(50);
	CHECK(removed, "the board was not removed");
	CHECK(result == ENODEV, "the reader ended with %d", result.load());
	CHECK(access("/dev/kyraPCI_0", F_OK) == 0, "the board did not come back");
	return true;
}

long vmalloc_used_kb()
{
	std::ifstream f("/proc/meminfo");
	std::string key;
	long v = -1;
	while (f >> key) {
		long n;
		std::string unit;
		f >> n >> unit;
		if (key == "VmallocUsed:")
			v = n;
	}
	return v;
}

// Close during a scan with the largest buffer, many times: no memory
// kept, the timer stopped, the next open works.
bool close_running()
{
	const long before = vmalloc_used_kb();
	Settings s;
	for (unsigned c = 0; c < 16; c++)
		s.channels.push_back(adc_channel(c));
	s.size = KYRA_SCAN_BUFFER_MAX;
	s.period_us = 500;
	for (int i = 0; i < 40; i++) {
		int fd = guest::open_node(0);
		CHECK(fd >= 0, "open %d: %s", i, strerror(errno));
		Scan scan(fd, s);
		CHECK(scan.error() == 0 && scan.start() == 0, "set-up and start %d", i);
		guest::sleep_ms(10);
		CHECK(close(fd) == 0, "close %d", i);
	}
	const long after = vmalloc_used_kb();
	std::printf("    VmallocUsed %ld kB before, %ld kB after 40 scans of %u kB buffers\n", before, after,
		    unsigned(KYRA_SCAN_BUFFER_MAX * KYRA_SCAN_RECORD_BYTES(16) / 1024));
	CHECK(after - before < 2048, "VmallocUsed grew by %ld kB", after - before);
	int fd = guest::open_node(0);
	CHECK(fd >= 0, "open after: %s", strerror(errno));
	uint16_t ctrl = 0, count0 = 0, count1 = 0;
	guest::read_register(fd, guest::kRegTimerCtrl, &ctrl);
	guest::command(fd, IOCTL_READ_TIMER_PORT, &count0);
	guest::sleep_ms(20);
	guest::command(fd, IOCTL_READ_TIMER_PORT, &count1);
	close(fd);
	CHECK((ctrl & 0x2000) == 0 && count0 == count1, "timer still running after close (control 0x%04x)",
	      ctrl);
	return true;
}

const guest::Case cases[] = {
	{ "rate-1k-16", rate_1k_16 },
	{ "rate-5k-8", rate_5k_8 },
	{ "rate-10k-1", rate_10k_1 },
	{ "pause-stop", pause_stop },
	{ "pause-drop-oldest", pause_drop_oldest },
	{ "digital-trigger", digital_trigger },
	{ "analog-trigger", analog_trigger },
	{ "close-running", close_running },
	{ "read-signal", read_signal },
	{ "removal", removal },
};

} // namespace

int main(int argc, char **argv)
{
	try {
		return guest::run(cases, argc, argv);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "kyra_scan_test: %s\n", e.what());
		return 1;
	}
}
