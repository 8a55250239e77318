// SPDX-License-Identifier: GPL-2.0-only
// bench_scan: figures of timed acquisition (the driver's scans), measured in
// the guest against the raw interface of kyra_ioctl.h, with the virtual
// board's signal sources on every input so that each sample is checked.
//
//   bench_scan rates [node=/dev/kyraPCI_0] [channels=1,8,16] [seconds=60]
//                    [probe=5] [rates=500,1000,2000,2500,4000,5000,8000,10000,12500,...]
//       per channel count, the highest rate with 0 dropped and 0 missed
//       scans over `seconds`: each rate of the list probed for `probe`
//       seconds, upwards until one loses a scan, then the highest clean one
//       run for `seconds` (and the next lower ones, up to three runs, while
//       they lose any)
//   bench_scan jitter [node=...] [rate=1000] [channels=1,8] [seconds=10] [rounds=3]
//                     [loads=idle,busy]
//       against the ideal time (the board's period end, or the time a loop
//       slept to): the instant each tick's first conversion started (the
//       virtual board's log; the kernel's conversions take what the
//       board's track-and-hold latched at the period end, every sample
//       checked against its source there) and the records' time or the
//       loop's wake-up, of the kernel's scan and of two user-space loops
//       doing the same sampling, each sleeping to absolute times
//       (clock_nanosleep): the best one (a SCHED_FIFO 80 thread, one
//       IOCTL_RUN_LIST per tick and 5 channels: a list holds 16 entries)
//       and today's program (SCHED_OTHER at nice 0, the C library's calls
//       one by one); kernel and loops interleaved in rounds, in an idle
//       guest and beside one spinning SCHED_OTHER nice-0 process per
//       processor (busy); per round the median, p99 and max, the table
//       the medians over the rounds and the kernel's p99 over each loop's
//       of the same round
//
//   bench_scan cost [node=...] [rate=1000] [channels=1,8,16] [seconds=10] [rounds=3]
//       CPU time per scan of the kernel's scan and the best loop, taken as
//       the capacity they leave to a SCHED_IDLE spinner on each processor,
//       and port accesses per sample (the board's count) against the
//       protocol's minimum for the scan's channel list
//
// Exit status 0 when the figures were taken, whether or not they meet
// their targets; 1 when the bench could not run; 3 when the driver has no
// scan engine (IOCTL_SCAN_SETUP does nothing, as for any code the driver
// does not know).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_common.h"
#include "kyra_ioctl.h"
#include "kyra_model.h"
#include "libKYRA-PCI_LNX.h"

namespace {

const char DEBUGFS[] = "/sys/kernel/debug/kyra_vboard/0/";
constexpr int EXIT_NO_ENGINE = 3;

// The first line of a small file, or "" when there is none.
std::string first_line(const std::string &path)
{
	char buf[160] = "";
	FILE *f = std::fopen(path.c_str(), "r");

	if (f) {
		if (!std::fgets(buf, sizeof(buf), f))
			buf[0] = 0;
		std::fclose(f);
	}
	buf[std::strcspn(buf, "\n")] = 0;
	return buf;
}

// A number in board 0's debugfs directory (each read opens the file
// afresh: the files format their value when opened).
uint64_t board_stat(const char *name)
{
	const std::string v = first_line(std::string(DEBUGFS) + name);

	if (v.empty())
		die_msg((std::string("no ") + DEBUGFS + name).c_str());
	return std::strtoull(v.c_str(), nullptr, 0);
}

// Board 0's ADC1 conversion starts on channel 0 after the first `from`
// of them, up to `to` (adc1_starts), from its debugfs ring; none if the
// board keeps no log or the ring no longer holds them all.
std::vector<uint64_t> adc1_starts(uint64_t from, uint64_t to)
{
	constexpr uint64_t kRing = 65536;
	std::vector<uint64_t> ring(kRing), out;
	FILE *f = std::fopen((std::string(DEBUGFS) + "start_log").c_str(), "rb");

	if (!f)
		return out;
	const size_t got = std::fread(ring.data(), sizeof(uint64_t), kRing, f);
	std::fclose(f);
	if (got != kRing || to < from || to - from > kRing)
		return out;
	for (uint64_t k = from + 1; k <= to; k++)
		out.push_back(ring[(k - 1) % kRing]);
	return out;
}

double quantile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
	return v[std::min(i, v.size() - 1)];
}

/*
 * CPU time, measured as the capacity it takes from a spinner: a SCHED_IDLE
 * thread counting turns of an empty loop on the last processor, where the
 * bench itself runs too, which gets whatever nothing else wants.  With the
 * guest's processors on one host thread (the bench's default), work on any
 * of them holds the spinner's processor back, so the spinner sees all of
 * it; with a host thread each, only its own processor's.  One spinner, not
 * one per processor: a busy processor takes host time from the others and
 * would delay the loop it measures.  The kernel's accounting cannot tell:
 * its periodic tick samples the busy columns of /proc/stat in step with a
 * timer of the same clock.
 */
struct Spinners {
	pthread_t thread{};
	volatile uint64_t turns = 0;
	volatile bool stop = false;
	double base = 0;		// turns per ns with nothing else running

	static void *spin(void *p)
	{
		Spinners *s = static_cast<Spinners *>(p);

		while (!s->stop) {
			for (int i = 0; i < 1000; i++)
				__asm__ __volatile__("" ::: "memory");
			s->turns = s->turns + 1;
		}
		return nullptr;
	}
	void start()
	{
		const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
		pthread_attr_t attr;
		sched_param sp{};
		cpu_set_t set;

		CPU_ZERO(&set);
		CPU_SET(cpus - 1, &set);
		if (sched_setaffinity(0, sizeof(set), &set) != 0)
			die("sched_setaffinity");
		pthread_attr_init(&attr);
		pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
		pthread_attr_setschedpolicy(&attr, SCHED_IDLE);
		pthread_attr_setschedparam(&attr, &sp);
		errno = pthread_create(&thread, &attr, spin, this);
		if (errno)
			die("spinner thread");
		calibrate(2000);
	}
	// The spinner's rate alone, over ms; again before each run, since the
	// host's own load moves it.
	void calibrate(long ms)
	{
		const uint64_t c0 = count();
		const int64_t t0 = now_ns();

		usleep(static_cast<useconds_t>(ms * 1000));
		base = static_cast<double>(count() - c0) / static_cast<double>(now_ns() - t0);
	}
	void finish()
	{
		stop = true;
		pthread_join(thread, nullptr);
	}
	uint64_t count() const
	{
		return turns;
	}
	// ns of processor time others took over dt_ns, in which it turned n times.
	double used_ns(uint64_t n, int64_t dt_ns) const
	{
		return static_cast<double>(dt_ns) - static_cast<double>(n) / base;
	}
};

void print_banner(const char *what)
{
	utsname u;
	const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	const char *tcg = std::getenv("KYRA_TCG");

	uname(&u);
	std::printf("\n==== bench scan %s: %s, kernel %s, %ld processor%s%s ====\n", what, u.machine,
		    u.release, cpus, cpus == 1 ? "" : "s",
		    tcg && std::strcmp(tcg, "multi") == 0 ? ", a host thread each" :
		    cpus > 1 ? " on one host thread" : "");
}

/* ---- the channels and their signals ----------------------------------- */

// Channel i of an n-channel scan: ADC1 inputs 0-7, then ADC2's.
unsigned adc_of(unsigned i)
{
	return i / 8;
}

unsigned input_of(unsigned i)
{
	return i % 8;
}

// Every input its own signal: sines and ramps whose periods are no multiple
// of any sampling period the bench uses, noise on ADC2's odd inputs, so that
// a lost, repeated, reordered or misrouted sample shows.
void set_signals()
{
	static const char *const kinds[8] = {
		"sine:freq=37.3,amp=9.5", "saw:freq=13.7,amp=9,offset=-0.3",
		"sine:freq=411.1,amp=4,offset=2,phase=30", "square:freq=7.77,amp=3,offset=1",
		"sine:freq=1.9,amp=9.9", "saw:freq=251.3,amp=7",
		"sine:freq=2999.9,amp=6,phase=200", "dc:level=-4.321",
	};
	std::string text;

	for (unsigned i = 0; i < 16; i++) {
		char item[96];
		if (adc_of(i) == 1 && input_of(i) % 2)
			std::snprintf(item, sizeof(item), "adc2.%u=noise:amp=9,seed=%u\n", input_of(i),
				      1000 + i);
		else
			std::snprintf(item, sizeof(item), "adc%u.%u=%s\n", adc_of(i) + 1, input_of(i),
				      kinds[(i + 3 * adc_of(i)) % 8]);
		text += item;
	}
	const std::string path = std::string(DEBUGFS) + "signals";
	const int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		die(path.c_str());
	close(fd);
}

// The signals as the board has them (its debugfs file), for the checks.
struct Signals {
	kyra_signal s[2][8];

	void load()
	{
		const std::string path = std::string(DEBUGFS) + "signals";
		FILE *f = std::fopen(path.c_str(), "r");
		char line[160];

		if (!f)
			die(path.c_str());
		while (std::fgets(line, sizeof(line), f)) {
			kyra_signal_target t;
			kyra_signal sig;
			const char *why;
			const unsigned len = static_cast<unsigned>(std::strcspn(line, "\n"));

			if (kyra_signal_parse_assign(line, len, false, &t, &sig, &why))
				die_msg(why);
			for (unsigned k = 0; k < 2; k++)
				for (unsigned c = 0; c < 8; c++)
					if ((t.adc_mask >> k & 1) && (t.ch_mask >> c & 1))
						s[k][c] = sig;
		}
		std::fclose(f);
	}
	// The code channel i reads at board time t: range 0, offset binary.
	uint16_t code(unsigned i, uint64_t t) const
	{
		return kyra_adc_code(kyra_signal_uv(&s[adc_of(i)][input_of(i)], t), 0, true);
	}
};

/*
 * The fewest port accesses a tick of the scan needs, by the board's
 * protocol: the bridge's status read, its acknowledge and the timer port's
 * count (a tick the handler did not see shows there), then per channel in
 * order: selecting a channel other than the converter's last (the data word,
 * the channel command, its busy_reads + 1 state reads), the start command
 * and its busy_reads + 1 state reads, and the result's read; a register
 * select (RA) only where the selected register changes.  The converters
 * keep their channel from tick to tick, so a one-channel scan selects only
 * once.
 */
struct Minimum {
	double per_tick;	// in the steady state
};

Minimum protocol_minimum(unsigned n, unsigned busy_reads)
{
	int selected[2] = {-1, -1}, ra = -1;
	const int data[2] = {6, 16}, ctl[2] = {7, 17};
	long count = 0;

	// Two ticks: the second is the steady state.
	for (int tick = 0; tick < 2; tick++) {
		count = 3;
		for (unsigned i = 0; i < n; i++) {
			const unsigned k = adc_of(i);

			if (selected[k] != static_cast<int>(input_of(i))) {
				count += (ra != data[k]) + 1 + 1 + 1 + (busy_reads + 1);
				ra = ctl[k];
				selected[k] = static_cast<int>(input_of(i));
			}
			count += (ra != ctl[k]) + 1 + (busy_reads + 1);
			count += 2;
			ra = data[k];
		}
	}
	return {static_cast<double>(count)};
}

unsigned board_busy_reads()
{
	const std::string v = first_line("/sys/module/kyra_vboard/parameters/busy_reads");

	return v.empty() ? 2 : static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 0));
}

/* ---- one kernel scan --------------------------------------------------- */

struct Run {
	bool ok = false;		// it ran (set-up and start accepted)
	int err = 0;			// errno of a refused set-up or start
	uint64_t period_ns = 0, ticks = 0;
	uint64_t records = 0, taken = 0, dropped = 0, missed = 0;
	uint64_t gaps = 0, incomplete = 0;	// seq jumps, flagged conversions
	uint64_t samples = 0, matching = 0;
	unsigned state = 0;
	std::vector<double> late_us;	// time minus ideal
	std::vector<double> start_us;	// first conversion's start minus ideal
	double cpu_us_per_scan = 0;
	double ports_per_tick = 0;

	bool clean() const
	{
		return ok && dropped == 0 && missed == 0 && gaps == 0 && records > 0 &&
		       matching == samples && incomplete == 0;
	}
};

void put64(uint16_t *w, uint64_t v, int words)
{
	for (int i = 0; i < words; i++)
		w[i] = static_cast<uint16_t>(v >> (16 * i));
}

uint64_t get64(const uint16_t *w, int words)
{
	uint64_t v = 0;

	for (int i = words - 1; i >= 0; i--)
		v = v << 16 | w[i];
	return v;
}

int scan_setup(int fd, unsigned n, unsigned period_us, unsigned buffer, unsigned watermark,
	       uint64_t *period_set, unsigned *rec_bytes)
{
	uint16_t w[KYRA_SCAN_SETUP_WORDS] = {};

	w[0] = static_cast<uint16_t>(n);
	w[1] = KYRA_SCAN_F_CONTINUOUS | KYRA_SCAN_F_DROP_OLDEST;
	put64(&w[2], period_us, 2);
	put64(&w[6], buffer, 2);
	w[8] = static_cast<uint16_t>(watermark);
	w[9] = KYRA_SCAN_TRIG_NOW;
	for (unsigned i = 0; i < n; i++)
		w[14 + i] = KYRA_SCAN_CHANNEL(adc_of(i) ? KYRA_SCAN_SRC_ADC2 : KYRA_SCAN_SRC_ADC1,
					      input_of(i), 0, 1);
	if (ioctl(fd, IOCTL_SCAN_SETUP, w) != 0)
		return errno;
	// A driver without scans does nothing for the code: no record size.
	if (w[30] == 0)
		return ENOTTY;
	*period_set = get64(&w[2], 2) * 1000;
	*rec_bytes = w[30];
	return 0;
}

void scan_end(int fd)
{
	uint16_t w[KYRA_SCAN_SETUP_WORDS] = {};

	ioctl(fd, IOCTL_SCAN_SETUP, w);
}

void scan_status(int fd, Run &r)
{
	uint16_t w[KYRA_SCAN_STATUS_WORDS] = {};

	if (ioctl(fd, IOCTL_SCAN_STATUS, w) != 0)
		die("IOCTL_SCAN_STATUS");
	r.state = w[0];
	r.taken = get64(&w[1], 4);
	r.dropped = get64(&w[5], 4);
	r.missed = get64(&w[9], 4);
}

// The first few mismatches of a run, with the tick whose period end the
// sample does match (the sampling ran late or early by that many periods).
void explain_mismatch(const kyra_scan_record *rec, unsigned i, uint64_t start, const Signals &sig,
		      uint64_t period, int got, int want)
{
	constexpr int kSearch = 100;
	int off = 0;

	// Nearest first: a slow signal matches more than one.
	for (int a = 1; a <= kSearch && !off; a++)
		for (int d : {a, -a})
			if (!off && static_cast<int64_t>(rec->seq) + 1 + d > 0 &&
			    std::abs(sig.code(i, start + (rec->seq + 1 + d) * period) - got) <= 1)
				off = d;
	std::printf("    mismatch: seq %llu channel %u: code %d, its signal %d at the period "
		    "end; record %.1f us after it; %s%d periods\n", static_cast<unsigned long long>(rec->seq), i, got, want,
		    (static_cast<double>(rec->time_ns) -
		     static_cast<double>(start + (rec->seq + 1) * period)) / 1000,
		    off ? "matches the period end " : "no period end within ", off ? off : kSearch);
}

// Checks one record against the sequence so far and the signals at its
// tick: the timer's k-th period end after its start is sequence number
// k - 1.
void check_record(const kyra_scan_record *rec, unsigned n, uint64_t start, const Signals &sig,
		  uint64_t *next_seq, Run &r, bool keep_late)
{
	const uint64_t ideal = start + (rec->seq + 1) * r.period_ns;

	if (rec->seq != *next_seq)
		r.gaps++;
	*next_seq = rec->seq + 1;
	r.records++;
	if (rec->flags & 0xFFFF)
		r.incomplete++;
	if (keep_late)
		r.late_us.push_back((static_cast<double>(rec->time_ns) - static_cast<double>(ideal)) /
				    1000);
	for (unsigned i = 0; i < n && i < rec->channels; i++) {
		const int want = sig.code(i, ideal), got = rec->samples[i] & 0x1FFF;
		const bool match = std::abs(want - got) <= 1;	// one ADC step

		r.samples++;
		r.matching += match;
		if (!match && r.samples - r.matching <= 5)
			explain_mismatch(rec, i, start, sig, r.period_ns, got, want);
	}
}

Run kernel_scan(int fd, unsigned n, unsigned rate, double seconds, const Signals &sig,
		const Spinners *cpu, bool keep_late)
{
	Run r;
	const unsigned period_us = 1000000 / rate;
	const unsigned buffer = std::min<unsigned>(KYRA_SCAN_BUFFER_MAX, std::max(1024u, rate * 2));
	const unsigned watermark = std::max(1u, std::min(buffer / 4, rate / 100));
	unsigned rec_bytes = 0;

	r.err = scan_setup(fd, n, period_us, buffer, watermark, &r.period_ns, &rec_bytes);
	if (r.err)
		return r;
	std::vector<uint8_t> buf(static_cast<size_t>(rec_bytes) * 1024);
	// All memory before the start: a vector that grows mid-run (copied,
	// its new pages faulted in and locked) holds a processor for long
	// enough, under emulation, to delay the driver's sampling past a tick.
	if (keep_late)
		r.late_us.reserve(static_cast<size_t>(rate * seconds * 1.01) + 1024);
	const uint64_t p0 = board_stat("port_accesses");
	const uint64_t s0 = board_stat("adc1_starts");
	const uint64_t c0 = cpu ? cpu->count() : 0;
	const int64_t t0 = now_ns();
	uint16_t one[1] = {0};

	if (ioctl(fd, IOCTL_SCAN_START, one) != 0) {
		r.err = errno;
		scan_end(fd);
		return r;
	}
	r.ok = true;
	const uint64_t start = board_stat("timer_start_ns");
	uint64_t next_seq = 0;
	bool stopped = false;
	const int64_t until = t0 + static_cast<int64_t>(seconds * 1e9);

	for (;;) {
		if (!stopped && now_ns() >= until) {
			if (ioctl(fd, IOCTL_SCAN_STOP, one) != 0)
				die("IOCTL_SCAN_STOP");
			stopped = true;
		}
		pollfd pfd = {fd, POLLIN, 0};
		const int pr = poll(&pfd, 1, 200);
		if (pr < 0 && errno != EINTR)
			die("poll");
		if (pr <= 0) {
			if (stopped && now_ns() > until + 5000000000ll)
				die_msg("the scan did not end after its stop");
			continue;
		}
		const ssize_t got = read(fd, buf.data(), buf.size());
		if (got < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (got < 0)
			die("read");
		if (got == 0)
			break;		// ended and drained
		for (ssize_t off = 0; off + rec_bytes <= got; off += rec_bytes)
			check_record(reinterpret_cast<const kyra_scan_record *>(&buf[off]), n, start,
				     sig, &next_seq, r, keep_late);
	}
	const int64_t t1 = now_ns();
	const uint64_t c1 = cpu ? cpu->count() : 0;
	scan_status(fd, r);
	// Each served tick's first conversion starts within its period (a
	// later one is missed before it is sampled): its delay after the
	// period end is its time since the start modulo the period.
	if (keep_late)
		for (uint64_t t : adc1_starts(s0, board_stat("adc1_starts")))
			if (t > start)
				r.start_us.push_back(static_cast<double>((t - start) % r.period_ns) / 1000);
	r.ticks = r.taken + r.dropped + r.missed;
	if (r.taken)
		r.ports_per_tick = static_cast<double>(board_stat("port_accesses") - p0) /
				   static_cast<double>(r.taken);
	if (cpu && r.records)
		r.cpu_us_per_scan = cpu->used_ns(c1 - c0, t1 - t0) / 1000 /
				    static_cast<double>(r.records);
	scan_end(fd);
	return r;
}

/* ---- the user-space loops --------------------------------------------- */

/*
 * The loops the kernel's scan is measured against, each sleeping to
 * absolute times (clock_nanosleep) and doing the scan's conversions at
 * every tick: the best a program can do (SCHED_FIFO 80, above a real-time
 * kernel's interrupt threads at 50, one IOCTL_RUN_LIST per tick and 5
 * channels), and today's program (the default policy, SCHED_OTHER at nice
 * 0, the C library's calls one by one).
 */
struct LoopKind {
	const char *name;
	int policy, priority;
	bool library;		// the C library's calls, else lists
	const char *what;
};

const LoopKind kLoops[] = {
	{"fifo", SCHED_FIFO, 80, false, "SCHED_FIFO 80, one IOCTL_RUN_LIST per tick and 5 channels"},
	{"other", SCHED_OTHER, 0, true, "SCHED_OTHER nice 0, the C library's calls"},
};
constexpr size_t kLoopKinds = sizeof(kLoops) / sizeof(kLoops[0]);

constexpr uint32_t WAIT = KYRA_LIST_WAIT;

// The lists one tick of the loop issues for channels 0 to n - 1: per
// channel its selection and start, each waited for, and the result's read
// (the ranges are set once before); 5 channels to a list.
std::vector<std::vector<uint16_t>> tick_lists(unsigned n)
{
	std::vector<std::vector<uint16_t>> lists;

	for (unsigned first = 0; first < n; first += 5) {
		std::vector<uint16_t> w = {0, 0};

		for (unsigned i = first; i < std::min(n, first + 5); i++) {
			const bool two = adc_of(i);
			const uint32_t select = two ? IOCTL_ADC2_SET_CHANNEL_MODE :
						      IOCTL_ADC1_SET_CHANNEL_MODE;
			const uint32_t start = two ? IOCTL_ADC2_START : IOCTL_ADC1_START;
			const uint32_t result = two ? IOCTL_READ_REG16 : IOCTL_READ_REG6;

			w.push_back(KYRA_LIST_ENTRY(select & 0xFF, 3, WAIT));
			w.insert(w.end(), {static_cast<uint16_t>(input_of(i)), 0, 1});
			w.push_back(KYRA_LIST_ENTRY(start & 0xFF, 1, WAIT));
			w.push_back(0);
			w.push_back(KYRA_LIST_ENTRY(result & 0xFF, 1, 0));
			w.push_back(0);
		}
		w[0] = static_cast<uint16_t>(w.size());
		lists.push_back(w);
	}
	return lists;
}

void set_ranges(int fd, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		uint16_t w[2] = {static_cast<uint16_t>(input_of(i)), 0};

		if (ioctl(fd, adc_of(i) ? IOCTL_ADC2_SET_RANGE_ONE : IOCTL_ADC1_SET_RANGE_ONE, w))
			die("set range");
		for (int polls = 0;; polls++) {
			uint16_t s[1] = {0};
			if (ioctl(fd, adc_of(i) ? IOCTL_READ_REG17 : IOCTL_READ_REG7, s))
				die("state");
			if (!s[0])
				break;
			if (polls > 1000)
				die_msg("converter stays busy");
		}
	}
}

// Polls a converter's state through the library until it is idle.
bool library_idle(int fd, bool two)
{
	for (int polls = 0; polls < 1000; polls++)
		if (!(two ? adc2_read_state(fd) : adc1_read_state(fd)))
			return true;
	return false;
}

// One tick through the C library: per channel its selection and start,
// each polled while busy, and the result's read (the ranges set once
// before, as for the lists); false when a converter stayed busy.
bool library_tick(int fd, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		const bool two = adc_of(i);
		const uint16_t ch = static_cast<uint16_t>(input_of(i));

		if ((two ? adc2_set_channel_number_and_mode(fd, ch, 0, 1) :
			   adc1_set_channel_number_and_mode(fd, ch, 0, 1)) &&
		    !library_idle(fd, two))
			return false;
		if ((two ? adc2_channel_pusk(fd) : adc1_channel_pusk(fd)) && !library_idle(fd, two))
			return false;
		static_cast<void>(two ? adc2_channel_read(fd) : adc1_channel_read(fd));
	}
	return true;
}

struct Loop {
	int fd;
	unsigned n, period_us;
	double seconds;
	const LoopKind *kind;
	Run r;
	int64_t t0 = 0;		// tick k is due at t0 + k periods
};

void *loop_main(void *p)
{
	Loop *l = static_cast<Loop *>(p);
	const auto lists = l->kind->library ? std::vector<std::vector<uint16_t>>() : tick_lists(l->n);
	const int64_t period = static_cast<int64_t>(l->period_us) * 1000;
	const uint64_t ticks = static_cast<uint64_t>(l->seconds * 1e9 / period);
	uint16_t w[KYRA_LIST_WORDS_MAX];
	timespec ts;

	l->r.late_us.reserve(ticks);
	const int64_t t0 = now_ns() + 10000000;
	l->t0 = t0;
	for (uint64_t k = 1; k <= ticks; k++) {
		const int64_t at = t0 + static_cast<int64_t>(k) * period;

		ts.tv_sec = at / 1000000000;
		ts.tv_nsec = at % 1000000000;
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
			;
		const int64_t woke = now_ns();
		l->r.late_us.push_back(static_cast<double>(woke - at) / 1000);
		if (l->kind->library) {
			if (library_tick(l->fd, l->n))
				l->r.samples += l->n;
			else
				l->r.incomplete++;
		}
		for (const auto &list : lists) {
			std::memcpy(w, list.data(), list.size() * sizeof(w[0]));
			if (ioctl(l->fd, IOCTL_RUN_LIST, w) != 0) {
				l->r.incomplete++;
				continue;
			}
			l->r.samples += (list.size() - 2) / 8;
		}
		// Done after the next tick was due: that tick is sampled late.
		if (now_ns() > at + period)
			l->r.missed++;
		l->r.records++;
	}
	return nullptr;
}

Run user_loop(int fd, unsigned n, unsigned rate, double seconds, const Spinners *cpu,
	      const LoopKind &kind)
{
	Loop l{fd, n, 1000000 / rate, seconds, &kind, {}};
	pthread_attr_t attr;
	sched_param sp{};
	pthread_t t;

	set_ranges(fd, n);
	sp.sched_priority = kind.priority;
	pthread_attr_init(&attr);
	pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
	pthread_attr_setschedpolicy(&attr, kind.policy);
	pthread_attr_setschedparam(&attr, &sp);
	const uint64_t p0 = board_stat("port_accesses");
	const uint64_t s0 = board_stat("adc1_starts");
	const uint64_t c0 = cpu ? cpu->count() : 0;
	const int64_t t0 = now_ns();
	errno = pthread_create(&t, &attr, loop_main, &l);
	if (errno)
		die(kind.what);
	pthread_join(t, nullptr);
	// One first conversion per tick, in order: start j is tick j + 1's.
	const std::vector<uint64_t> starts = adc1_starts(s0, board_stat("adc1_starts"));
	if (starts.size() == l.r.records)
		for (size_t j = 0; j < starts.size(); j++)
			l.r.start_us.push_back(
				(static_cast<double>(starts[j]) -
				 static_cast<double>(l.t0 + static_cast<int64_t>(j + 1) * l.period_us * 1000)) /
				1000);
	const int64_t t1 = now_ns();
	const uint64_t c1 = cpu ? cpu->count() : 0;
	l.r.ok = true;
	l.r.period_ns = static_cast<uint64_t>(l.period_us) * 1000;
	l.r.ports_per_tick = static_cast<double>(board_stat("port_accesses") - p0) /
			     static_cast<double>(l.r.records);
	if (cpu)
		l.r.cpu_us_per_scan = cpu->used_ns(c1 - c0, t1 - t0) / 1000 /
				      static_cast<double>(l.r.records);
	return l.r;
}

/* ---- reports ----------------------------------------------------------- */

const char *state_name(unsigned s)
{
	static const char *const names[] = {"idle", "ready", "armed", "running", "done",
					    "stopped", "overflow"};
	return s < 7 ? names[s] : "?";
}

void print_run(const char *what, unsigned n, unsigned rate, double seconds, const Run &r,
	       const Minimum &min, bool user = false)
{
	char cpu[48] = "";

	if (!r.ok) {
		std::printf("  %-6s %2u ch %6u Hz  refused: %s\n", what, n, rate, std::strerror(r.err));
		return;
	}
	if (r.cpu_us_per_scan != 0)
		std::snprintf(cpu, sizeof(cpu), "  CPU/scan %.1f us", r.cpu_us_per_scan);
	if (user) {
		std::printf("  %-6s %2u ch %6u Hz %4.0f s  ticks %" PRIu64 " late by a period %" PRIu64
			    " failed lists %" PRIu64 " samples %" PRIu64 "%s"
			    "  ports/sample %.2f (minimum %.2f)\n",
			    what, n, rate, seconds, r.records, r.missed, r.incomplete, r.samples, cpu,
			    r.ports_per_tick / n, min.per_tick / n);
		return;
	}
	std::printf("  %-6s %2u ch %6u Hz %4.0f s  records %" PRIu64 " dropped %" PRIu64
		    " missed %" PRIu64 " gaps %" PRIu64 " incomplete %" PRIu64
		    " matching %" PRIu64 "/%" PRIu64 " (%s)%s  ports/sample %.2f (minimum %.2f)  %s\n",
		    what, n, rate, seconds, r.records, r.dropped, r.missed, r.gaps, r.incomplete,
		    r.matching, r.samples, state_name(r.state), cpu, r.ports_per_tick / n,
		    min.per_tick / n, r.clean() ? "clean" : "LOST");
}

bool engine_missing(const Run &r)
{
	return !r.ok && r.err == ENOTTY;
}

void say_no_engine(const Run &r)
{
	std::printf("the driver has no scan engine: IOCTL_SCAN_SETUP: %s\n", std::strerror(r.err));
}

int run_rates(const Args &args, int fd)
{
	const auto channels = args.list("channels", "1,8,16");
	const auto rates = args.list("rates", "500,1000,2000,2500,4000,5000,8000,10000,12500,20000,25000,40000,50000,100000");
	const double seconds = static_cast<double>(args.num("seconds", 60));
	const double probe = static_cast<double>(args.num("probe", 5));
	const unsigned busy = board_busy_reads();
	std::vector<std::string> table;
	Signals sig;

	print_banner("rates");
	set_signals();
	sig.load();
	std::printf("board busy_reads=%u; every sample checked against its input's signal at the "
		    "record's period end (one ADC step)\n", busy);
	for (long nl : channels) {
		const unsigned n = static_cast<unsigned>(nl);
		const Minimum min = protocol_minimum(n, busy);
		long best = -1;

		for (size_t i = 0; i < rates.size(); i++) {
			const unsigned rate = static_cast<unsigned>(rates[i]);
			const Run r = kernel_scan(fd, n, rate, probe, sig, nullptr, false);

			if (engine_missing(r)) {
				say_no_engine(r);
				return EXIT_NO_ENGINE;
			}
			print_run("probe", n, rate, probe, r, min);
			if (!r.clean())
				break;
			best = static_cast<long>(i);
		}
		// The highest clean probe over the full time, else the next lower
		// ones, at most three.
		Run full;
		long at = best;
		bool found = false;
		for (; at >= 0 && at > best - 3; at--) {
			full = kernel_scan(fd, n, static_cast<unsigned>(rates[at]), seconds, sig,
					   nullptr, true);
			print_run("full", n, static_cast<unsigned>(rates[at]), seconds, full, min);
			found = full.clean();
			if (found)
				break;
		}
		char line[256];
		if (!found) {
			std::snprintf(line, sizeof(line), "  %8u  %10s", n, "none");
			table.push_back(line);
			continue;
		}
		std::snprintf(line, sizeof(line),
			      "  %8u  %10ld  %9" PRIu64 "  %7" PRIu64 "  %6" PRIu64
			      "  %9.1f %7.1f %7.1f  %6.2f / %.2f",
			      n, rates[at], full.records, full.dropped, full.missed,
			      quantile(full.late_us, 0.5), quantile(full.late_us, 0.99),
			      quantile(full.late_us, 1), full.ports_per_tick / n, min.per_tick / n);
		table.push_back(line);
		std::printf("FIGURES scan_max channels=%u rate_hz=%ld seconds=%.0f records=%" PRIu64
			    " dropped=%" PRIu64 " missed=%" PRIu64 " late_p99_us=%.1f "
			    "ports_per_sample=%.2f minimum=%.2f\n",
			    n, rates[at], seconds, full.records, full.dropped, full.missed,
			    quantile(full.late_us, 0.99), full.ports_per_tick / n, min.per_tick / n);
	}
	std::printf("\nhighest rate with 0 dropped and 0 missed scans over %.0f s, every sample "
		    "matching its signal (late: record time minus period end):\n", seconds);
	std::printf("  %8s  %10s  %9s  %7s  %6s  %9s %7s %7s  %s\n", "channels", "rate (Hz)", "scans",
		    "dropped", "missed", "late med", "p99", "max", "ports/sample / minimum");
	for (const auto &l : table)
		std::printf("%s\n", l.c_str());
	return 0;
}

// Figures of interleaved runs: each round's median, p99 and max of the
// first conversion's start (started) and of the records' time or the
// loop's wake-up (stamped) minus ideal; the kernel's p99 over this loop's
// of the same round; pooled CPU time and port accesses.
struct Pool {
	static constexpr double kQ[3] = {0.5, 0.99, 1};
	std::vector<double> started[3], stamped[3], ratio_started, ratio_stamped, cpu, ports;
	uint64_t lost = 0, samples = 0, matching = 0;

	void add(const Run &r, unsigned n, uint64_t lost_here)
	{
		for (int q = 0; q < 3; q++) {
			started[q].push_back(quantile(r.start_us, kQ[q]));
			stamped[q].push_back(quantile(r.late_us, kQ[q]));
		}
		samples += r.samples;
		matching += r.matching;
		cpu.push_back(r.cpu_us_per_scan);
		ports.push_back(r.ports_per_tick / n);
		lost += lost_here;
	}
	// This loop's round against the kernel's of the same round.
	void against(const Run &kernel, const Run &loop)
	{
		const double s = quantile(loop.start_us, 0.99), t = quantile(loop.late_us, 0.99);

		if (kernel.ok && s > 0)
			ratio_started.push_back(quantile(kernel.start_us, 0.99) / s);
		if (kernel.ok && t > 0)
			ratio_stamped.push_back(quantile(kernel.late_us, 0.99) / t);
	}
	// The median over the rounds of a figure.
	static double mid(const std::vector<double> &v)
	{
		return quantile(v, 0.5);
	}
};

/*
 * An ordinary competing load, as a program plotting or compressing beside
 * the acquisition would be: one SCHED_OTHER nice-0 process per processor
 * turning an empty loop, from construction to destruction.
 */
class Load {
public:
	explicit Load(bool on)
	{
		const long cpus = on ? sysconf(_SC_NPROCESSORS_ONLN) : 0;

		for (long i = 0; i < cpus; i++) {
			const pid_t pid = fork();

			if (pid < 0)
				die("fork");
			if (pid == 0) {
				sched_param sp{};

				sched_setscheduler(0, SCHED_OTHER, &sp);
				setpriority(PRIO_PROCESS, 0, 0);
				for (;;)
					__asm__ __volatile__("" ::: "memory");
			}
			pids_.push_back(pid);
		}
	}
	~Load()
	{
		for (pid_t pid : pids_) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	Load(const Load &) = delete;
	Load &operator=(const Load &) = delete;

private:
	std::vector<pid_t> pids_;
};

/*
 * The kernel's scan and the first `loops` user-space loops of kLoops, n
 * channels at rate, interleaved for rounds; with cpu, spinners measure the
 * CPU time (and disturb the timing: the jitter is taken without them).
 */
bool side_by_side(int fd, unsigned n, unsigned rate, double seconds, long rounds,
		  const Signals &sig, Spinners *cpu, Pool &k, Pool *u, size_t loops)
{
	const Minimum min = protocol_minimum(n, board_busy_reads());
	bool engine = true;

	for (long i = 0; i < rounds; i++) {
		if (cpu)
			cpu->calibrate(1000);
		const Run a = kernel_scan(fd, n, rate, seconds, sig, cpu, true);

		if (engine_missing(a) && engine)
			say_no_engine(a);
		engine = engine && !engine_missing(a);
		print_run("kernel", n, rate, seconds, a, min);
		if (a.ok)
			k.add(a, n, a.dropped + a.missed + a.gaps);
		for (size_t j = 0; j < loops; j++) {
			if (cpu)
				cpu->calibrate(1000);
			const Run b = user_loop(fd, n, rate, seconds, cpu, kLoops[j]);
			print_run(kLoops[j].name, n, rate, seconds, b, min, true);
			u[j].add(b, n, b.missed);
			u[j].against(a, b);
		}
	}
	return engine;
}

// One row of the jitter table: medians of the rounds' figures.
std::string jitter_row(const char *what, const Pool &p)
{
	char line[200];

	std::snprintf(line, sizeof(line),
		      "  %-12s  %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f  %6" PRIu64, what,
		      Pool::mid(p.started[0]), Pool::mid(p.started[1]), Pool::mid(p.started[2]),
		      Pool::mid(p.stamped[0]), Pool::mid(p.stamped[1]), Pool::mid(p.stamped[2]), p.lost);
	return line;
}

// The jitter of n channels at rate, in an idle or a loaded guest: a
// table's rows, and one FIGURES line per loop.
bool jitter_case(int fd, unsigned n, unsigned rate, double seconds, long rounds,
		 const Signals &sig, const char *load, std::vector<std::string> &table)
{
	Pool k, u[kLoopKinds];
	bool engine;
	{
		Load busy(std::strcmp(load, "busy") == 0);

		engine = side_by_side(fd, n, rate, seconds, rounds, sig, nullptr, k, u, kLoopKinds);
	}
	const bool held = k.samples && k.matching == k.samples;
	char line[400];

	std::snprintf(line, sizeof(line), "  %s guest, %u channel%s (kernel samples matching their "
		      "period end %" PRIu64 "/%" PRIu64 "):", load, n, n == 1 ? "" : "s", k.matching,
		      k.samples);
	table.push_back(line);
	table.push_back(jitter_row("kernel scan", k));
	for (size_t j = 0; j < kLoopKinds; j++) {
		const std::vector<double> &r = u[j].ratio_started;
		const double ratio = Pool::mid(r);
		const char *verdict = !engine ? "no kernel figures" :
				      !held ? "kernel samples off their period end" :
				      r.empty() ? "no sampling instants" :
				      ratio <= 0.5 ? "met" : "not met";

		std::snprintf(line, sizeof(line), "%s  %5.2f [%.2f-%.2f] %s  %5.2f",
			      jitter_row((std::string(kLoops[j].name) + " loop").c_str(), u[j]).c_str(),
			      ratio, quantile(r, 0), quantile(r, 1), verdict,
			      Pool::mid(u[j].ratio_stamped));
		table.push_back(line);
		std::printf("FIGURES scan_jitter load=%s channels=%u rate_hz=%u loop=%s rounds=%zu "
			    "kernel_started_median_us=%.1f kernel_started_p99_us=%.1f "
			    "kernel_started_max_us=%.1f user_started_median_us=%.1f "
			    "user_started_p99_us=%.1f user_started_max_us=%.1f kernel_median_us=%.1f "
			    "kernel_p99_us=%.1f kernel_max_us=%.1f user_median_us=%.1f user_p99_us=%.1f "
			    "user_max_us=%.1f p99_started_ratio=%.2f p99_stamped_ratio=%.2f\n",
			    load, n, rate, kLoops[j].name, r.size(), Pool::mid(k.started[0]),
			    Pool::mid(k.started[1]), Pool::mid(k.started[2]), Pool::mid(u[j].started[0]),
			    Pool::mid(u[j].started[1]), Pool::mid(u[j].started[2]),
			    Pool::mid(k.stamped[0]), Pool::mid(k.stamped[1]), Pool::mid(k.stamped[2]),
			    Pool::mid(u[j].stamped[0]), Pool::mid(u[j].stamped[1]),
			    Pool::mid(u[j].stamped[2]), ratio, Pool::mid(u[j].ratio_stamped));
	}
	return engine;
}

int run_jitter(const Args &args, int fd)
{
	const auto channels = args.list("channels", "1,8");
	const unsigned rate = static_cast<unsigned>(args.num("rate", 1000));
	const double seconds = static_cast<double>(args.num("seconds", 10));
	const long rounds = args.num("rounds", 3);
	const std::string loads = args.get("loads", "idle,busy");
	bool engine = true;
	std::vector<std::string> table;
	Signals sig;

	print_banner("jitter");
	set_signals();
	sig.load();
	std::printf("%u Hz, %ld interleaved rounds of %.0f s of the kernel's scan and each loop, "
		    "against the tick's ideal instant: the period end (kernel), the time slept to "
		    "(loops).  Loops:", rate, rounds, seconds);
	for (const auto &kind : kLoops)
		std::printf(" %s: %s;", kind.name, kind.what);
	std::printf(" each sleeping to absolute times (clock_nanosleep).  busy guest: one "
		    "SCHED_OTHER nice-0 process per processor spinning beside them.  The kernel's "
		    "conversions take what the board's track-and-hold latched at the period end "
		    "(each sample checked against its source there); started: the first "
		    "conversion's start (the board's log); stamped: the record's time (kernel), "
		    "the wake-up (loops)\n");
	for (const char *load : {"idle", "busy"}) {
		if (loads.find(load) == std::string::npos)
			continue;
		for (long nl : channels)
			engine = jitter_case(fd, static_cast<unsigned>(nl), rate, seconds, rounds, sig,
					     load, table) && engine;
	}
	std::printf("\njitter at %u Hz (us; medians over the %ld rounds of each round's median, "
		    "p99 and max; lost: dropped, missed and gaps for the kernel, ticks done after "
		    "the next was due for a loop; kernel / loop: the kernel's p99 over the loop's "
		    "in the same round, median [range] of the rounds, target <= 0.5):\n", rate, rounds);
	std::printf("  %-12s  %8s %8s %8s   %8s %8s %8s  %6s  %s\n", "", "started", "p99", "max",
		    "stamped", "p99", "max", "lost", "kernel / loop p99: started, stamped");
	for (const auto &l : table)
		std::printf("%s\n", l.c_str());
	return engine ? 0 : EXIT_NO_ENGINE;
}

int run_cost(const Args &args, int fd)
{
	const auto channels = args.list("channels", "1,8,16");
	const unsigned rate = static_cast<unsigned>(args.num("rate", 1000));
	const double seconds = static_cast<double>(args.num("seconds", 10));
	const long rounds = args.num("rounds", 3);
	const unsigned busy = board_busy_reads();
	bool engine = true;
	std::vector<std::string> table;
	Spinners cpu;
	Signals sig;

	print_banner("cost");
	set_signals();
	sig.load();
	cpu.start();
	std::printf("%u Hz, %ld interleaved rounds of %.0f s; CPU time: the capacity taken from a "
		    "SCHED_IDLE spinner beside the bench on the last processor; board "
		    "busy_reads=%u\n", rate, rounds, seconds, busy);
	for (long nl : channels) {
		const unsigned n = static_cast<unsigned>(nl);
		const Minimum min = protocol_minimum(n, busy);
		Pool k, u;

		engine = side_by_side(fd, n, rate, seconds, rounds, sig, &cpu, k, &u, 1) && engine;
		char line[256];
		std::snprintf(line, sizeof(line), "  %8u  %12.1f %12.1f  %12.2f %12.2f %12.2f", n,
			      quantile(k.cpu, 0.5), quantile(u.cpu, 0.5), quantile(k.ports, 0.5),
			      quantile(u.ports, 0.5), min.per_tick / n);
		table.push_back(line);
		std::printf("FIGURES scan_cost channels=%u rate_hz=%u kernel_cpu_us=%.1f "
			    "user_cpu_us=%.1f kernel_ports_per_sample=%.2f user_ports_per_sample=%.2f "
			    "minimum=%.2f\n", n, rate, quantile(k.cpu, 0.5), quantile(u.cpu, 0.5),
			    quantile(k.ports, 0.5), quantile(u.ports, 0.5), min.per_tick / n);
	}
	cpu.finish();
	std::printf("\ncost per scan at %u Hz (medians of the rounds; the minimum counts a tick's "
		    "bridge status, acknowledge and timer count, spread over its samples):\n", rate);
	std::printf("  %8s  %12s %12s  %12s %12s %12s\n", "channels", "CPU kernel", "CPU user",
		    "ports kernel", "ports user", "minimum");
	std::printf("  %8s  %12s %12s  %12s %12s %12s\n", "", "(us/scan)", "(us/scan)",
		    "(per sample)", "(per sample)", "(per sample)");
	for (const auto &l : table)
		std::printf("%s\n", l.c_str());
	return engine ? 0 : EXIT_NO_ENGINE;
}

}  // namespace

int main(int argc, char **argv)
{
	static const struct {
		const char *name;
		int (*run)(const Args &, int);
	} sections[] = {{"rates", run_rates}, {"jitter", run_jitter}, {"cost", run_cost}};
	int (*run)(const Args &, int) = nullptr;

	for (const auto &sec : sections)
		if (argc >= 2 && std::strcmp(argv[1], sec.name) == 0)
			run = sec.run;
	if (!run) {
		std::fprintf(stderr, "usage: bench_scan rates|jitter|cost [name=value ...]\n");
		return 2;
	}
	const Args args = Args::after_subcommand(argc, argv);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
		die("mlockall");
	const std::string node = args.get("node", KYRA_NODE_PREFIX "0");
	const int fd = open(node.c_str(), O_RDWR);
	if (fd < 0)
		die(node.c_str());
	const int ret = run(args, fd);
	close(fd);
	return ret;
}
