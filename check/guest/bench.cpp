// SPDX-License-Identifier: GPL-2.0-only
// bench: performance figures of the driver, the library and interrupt
// delivery, measured in the guest against the virtual board.  Every figure
// is a ratio of loops run side by side in the same process (interleaved,
// repeated, medians), so it stays meaningful under software emulation,
// where absolute times are not a real machine's.
//
//   bench commands [node=/dev/kyraPCI_0] [rounds=21] [calls=3000] [label=TEXT]
//       cost per call of five commands against two floors: an unrecognised
//       code on the same node (the frame's early return) and /dev/null; two
//       more commands and a fit show what a port access costs
//   bench copies [node=...]
//       the words of the caller's block each command reads and writes,
//       found from the memory the driver touches (see copy_in_words)
//   bench sample busy_reads=N [node=...] [rounds=15] [samples=200]
//       the library's one-channel measurement: system calls per sample
//       against the protocol's minimum, samples per second
//   bench irq [node=...] [board=0] [rates=1000,2000,5000,10000] [seconds=10]
//             [latency=1]
//       interrupts raised by the board against signals received, and the
//       raise-to-handler latency (latency=0 only counts: the main loop then
//       makes no system call while the timer runs)
//   bench open [node=...] [rounds=21] [opens=100]
//       open and close of the node against open and close of /dev/null:
//       per-pair time as a ratio, and pairs per second of guest time
//
// The program defines ioctl itself (counting, then the raw system call), so
// the calls the library makes are counted too.  Exit status 0 when the
// figures were taken, whether or not they meet their targets; 1 when the
// bench could not run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "guest_commands.h"
#include "kyra_ioctl.h"
#include "libKYRA-PCI_LNX.h"

namespace {

unsigned long ioctl_calls;	// every ioctl of the process, library included

}  // namespace

// Stands in for the C library's (weak) ioctl in this program: counts the
// call and makes the same system call.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
	va_list ap;

	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	++ioctl_calls;
	return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

namespace {

// A code with the long form's direction and size but a number that is no
// command: the frame returns before it touches anything.
constexpr unsigned long UNKNOWN_CODE = 0xC0046B13ul;

constexpr uint16_t TIMER_ON_1MHZ = 0x6300;	// register 1: every reg 18 + 1 ticks
constexpr uint16_t REG_TIMER_CTRL = 1;
constexpr uint16_t REG_TIMER_CMP = 2;
constexpr uint16_t REG_TIMER_DIV = 18;
constexpr uint16_t REG_TIMER_RESET = 117;	// := 10 zeroes the timer port's count
constexpr uint16_t TIMER_RESET_CODE = 10;
constexpr double TARGET_COMMAND_RATIO = 1.3;

[[noreturn]] void die(const char *what)
{
	std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
	std::exit(1);
}

[[noreturn]] void die_msg(const char *what)
{
	std::fprintf(stderr, "bench: %s\n", what);
	std::exit(1);
}

int64_t now_ns()
{
	timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// name=value arguments after the section name.
struct Args {
	std::vector<std::string> items;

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
};

int open_node(const Args &args)
{
	const std::string node = args.get("node", KYRA_NODE_PREFIX "0");
	const int fd = open(node.c_str(), O_RDWR);

	if (fd < 0)
		die(node.c_str());
	return fd;
}

void write_register(int fd, uint16_t reg, uint16_t value)
{
	uint16_t w[2] = {reg, value};

	if (ioctl(fd, IOCTL_WRITE_REGISTER, w) != 0)
		die("IOCTL_WRITE_REGISTER");
}

// Quantile q (0..1) of v, by nearest rank on a sorted copy.
double quantile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
	return v[std::min(i, v.size() - 1)];
}

// "median [first quartile - third quartile]"
std::string spread(const std::vector<double> &v, const char *fmt = "%.2f")
{
	char a[32], b[32], c[32], out[112];

	std::snprintf(a, sizeof(a), fmt, quantile(v, 0.5));
	std::snprintf(b, sizeof(b), fmt, quantile(v, 0.25));
	std::snprintf(c, sizeof(c), fmt, quantile(v, 0.75));
	std::snprintf(out, sizeof(out), "%s [%s-%s]", a, b, c);
	return out;
}

// The first line of a small file, or "?".
std::string first_line(const char *path)
{
	char buf[128] = "?";
	FILE *f = std::fopen(path, "r");

	if (f) {
		if (!std::fgets(buf, sizeof(buf), f))
			std::strcpy(buf, "?");
		std::fclose(f);
	}
	buf[std::strcspn(buf, "\n")] = 0;
	return buf;
}

void print_banner(const char *what)
{
	utsname u;

	uname(&u);
	std::printf("\n==== bench %s: %s, kernel %s, clocksource %s ====\n", what,
		    u.machine, u.release,
		    first_line("/sys/devices/system/clocksource/clocksource0/current_clocksource").c_str());
}

/* ---- commands: cost against the floors -------------------------------- */

enum class Kind { floor, target, extra };

struct Loop {
	const char *name;
	Kind kind;		// extra: not a target, shows what a port access costs
	bool on_null;		// issued on /dev/null instead of the node
	unsigned long code;
	uint16_t in[2];		// words 0 and 1 before every call
	int ports;		// 16-bit port accesses of the command
};

const Loop loops[] = {
	{"unrecognised code (floor)", Kind::floor, false, UNKNOWN_CODE, {0, 0}, 0},
	{"ioctl on /dev/null (floor)", Kind::floor, true, IOCTL_READ_REGISTER, {0, 0}, 0},
	{"IOCTL_READ_REGISTER", Kind::target, false, IOCTL_READ_REGISTER, {33, 0}, 2},
	{"IOCTL_WRITE_REGISTER", Kind::target, false, IOCTL_WRITE_REGISTER, {96, 0x1234}, 2},
	{"IOCTL_READ_DO_MAP", Kind::target, false, IOCTL_READ_DO_MAP, {0, 0}, 8},
	{"IOCTL_ADC1_SET_RANGE_ONE", Kind::target, false, IOCTL_ADC1_SET_RANGE_ONE, {0, 0}, 6},
	{"IOCTL_READ_RESOURCES", Kind::target, false, IOCTL_READ_RESOURCES, {0, 0}, 0},
	{"(IOCTL_READ_SERIAL_NUMBER)", Kind::extra, false, IOCTL_READ_SERIAL_NUMBER, {0, 0}, 0},
	{"(IOCTL_READ_BLOCK1)", Kind::extra, false, IOCTL_READ_BLOCK1, {0, 0}, 8},
};
constexpr size_t NLOOPS = sizeof(loops) / sizeof(loops[0]);
constexpr size_t UNKNOWN = 0, DEVNULL = 1;

// ns per call of calls back-to-back calls of one loop.
double time_loop(const Loop &l, int fd, long calls)
{
	uint16_t w[KYRA_BLOCK_WORDS_MAX];
	const int64_t t0 = now_ns();

	for (long i = 0; i < calls; i++) {
		w[0] = l.in[0];
		w[1] = l.in[1];
		ioctl(fd, l.code, w);
	}
	return static_cast<double>(now_ns() - t0) / calls;
}

int run_commands(const Args &args)
{
	const long rounds = args.num("rounds", 21);
	const long calls = args.num("calls", 3000);
	const int fd = open_node(args);
	const int null_fd = open("/dev/null", O_RDONLY);
	std::vector<double> ns[NLOOPS], vs_unknown[NLOOPS], vs_null[NLOOPS];

	if (null_fd < 0)
		die("/dev/null");
	for (const auto &l : loops)	// warm caches and the board's state
		time_loop(l, l.on_null ? null_fd : fd, calls / 10 + 1);

	// Each round runs every loop once, starting at a different loop, and
	// yields one ratio per loop: the floors are measured beside it.
	for (long r = 0; r < rounds; r++) {
		double t[NLOOPS];

		for (size_t k = 0; k < NLOOPS; k++) {
			const size_t i = (k + r) % NLOOPS;

			t[i] = time_loop(loops[i], loops[i].on_null ? null_fd : fd, calls);
		}
		for (size_t i = 0; i < NLOOPS; i++) {
			ns[i].push_back(t[i]);
			vs_unknown[i].push_back(t[i] / t[UNKNOWN]);
			vs_null[i].push_back(t[i] / t[DEVNULL]);
		}
	}

	print_banner("commands");
	const std::string label = args.get("label", "");
	if (!label.empty())
		std::printf("%s\n", label.c_str());
	std::printf("%ld rounds x %ld calls per loop, loops interleaved; "
		    "median [quartiles] of the per-round ratios\n", rounds, calls);
	std::printf("%-28s %5s %9s  %-20s %-20s %s\n", "loop", "ports", "ns/call",
		    "x unrecognised code", "x /dev/null", "target <= 1.3");
	bool all_ok = true;
	for (size_t i = 0; i < NLOOPS; i++) {
		const bool ok = quantile(vs_unknown[i], 0.5) <= TARGET_COMMAND_RATIO;

		if (loops[i].kind == Kind::target)
			all_ok = all_ok && ok;
		std::printf("%-28s %5d %9.0f  %-20s %-20s %s\n", loops[i].name,
			    loops[i].ports, quantile(ns[i], 0.5),
			    spread(vs_unknown[i]).c_str(), spread(vs_null[i]).c_str(),
			    loops[i].kind != Kind::target ? "" : ok ? "met" : "MISSED");
	}
	std::printf("target, every command within %.1f x the unrecognised-code floor: %s\n",
		    TARGET_COMMAND_RATIO, all_ok ? "met" : "MISSED");

	// What the commands are made of: ratio = 1 + frame + ports x port,
	// fitted by least squares over the commands' median ratios.
	double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
	for (size_t i = 0; i < NLOOPS; i++) {
		if (loops[i].kind == Kind::floor)
			continue;
		const double x = loops[i].ports, y = quantile(vs_unknown[i], 0.5) - 1;

		n++, sx += x, sy += y, sxx += x * x, sxy += x * y;
	}
	const double port = (n * sxy - sx * sy) / (n * sxx - sx * sx);
	const double frame = (sy - port * sx) / n;
	std::printf("fit over the commands: ratio = 1 + %.2f (frame beyond the early return) "
		    "+ %.2f per port access\n", frame, port);
	close(null_fd);
	close(fd);
	return 0;
}

/* ---- copies: the words the frame moves -------------------------------- */

struct CopyCase {
	const char *name;
	unsigned long code;
	uint16_t in[2];		// what the caller puts in words 0 and 1
};

const CopyCase copy_cases[] = {
	{"unrecognised code", UNKNOWN_CODE, {0, 0}},
	{"IOCTL_READ_REGISTER", IOCTL_READ_REGISTER, {33, 0}},
	{"IOCTL_WRITE_REGISTER", IOCTL_WRITE_REGISTER, {96, 0x1234}},
	{"IOCTL_READ_DO_MAP", IOCTL_READ_DO_MAP, {0, 0}},
	{"IOCTL_ADC1_SET_RANGE_ONE", IOCTL_ADC1_SET_RANGE_ONE, {0, 0}},
	{"IOCTL_READ_RESOURCES", IOCTL_READ_RESOURCES, {0, 0}},
};

// What the command is documented to read and write (the test side's list).
int documented_in(unsigned long code)
{
	const guest::Command *c = guest::find_command(code);

	return c ? static_cast<int>(c->in) : 0;
}

int documented_out(unsigned long code)
{
	const guest::Command *c = guest::find_command(code);

	return c ? static_cast<int>(c->out) : 0;
}

constexpr int SCAN_WORDS = KYRA_BLOCK_WORDS_MAX + 2;

// Two pages: the block ends `words` words before the second one.
struct TwoPages {
	char *base;
	size_t page;

	explicit TwoPages(size_t pg) : page(pg)
	{
		void *p = mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			die("mmap");
		base = static_cast<char *>(p);
	}
	~TwoPages() { munmap(base, 2 * page); }
	char *second() const { return base + page; }
	uint16_t *block(int words) const
	{
		return reinterpret_cast<uint16_t *>(second()) - words;
	}
};

// Words read: the block's first k words lie on a written page, the rest on
// a never-touched read-only page.  Reading that page maps the zero page
// (mincore then reports it resident); writing it fails without mapping
// anything.  The smallest k that leaves it untouched is the count read.
int copy_in_words(int fd, const CopyCase &c, size_t pg)
{
	for (int k = 0; k <= SCAN_WORDS; k++) {
		TwoPages m(pg);
		unsigned char vec = 0;

		std::memset(m.base, 0, pg);
		uint16_t *w = m.block(k);
		for (int i = 0; i < k && i < 2; i++)
			w[i] = c.in[i];
		if (mprotect(m.second(), pg, PROT_READ) != 0)
			die("mprotect");
		ioctl(fd, c.code, w);
		if (mincore(m.second(), pg, &vec) != 0)
			die("mincore");
		if (!(vec & 1))
			return k;
	}
	return -1;
}

// Words written: the first j words on a writable page, the rest on a
// read-only (filled, readable) page.  The smallest j without EFAULT is the
// count written.
int copy_out_words(int fd, const CopyCase &c, size_t pg)
{
	for (int j = 0; j <= SCAN_WORDS; j++) {
		TwoPages m(pg);

		std::memset(m.base, 0xA5, 2 * pg);
		uint16_t *w = m.block(j);
		w[0] = c.in[0];
		w[1] = c.in[1];
		if (mprotect(m.second(), pg, PROT_READ) != 0)
			die("mprotect");
		errno = 0;
		if (ioctl(fd, c.code, w) == 0)
			return j;
		if (errno != EFAULT)
			die(c.name);
	}
	return -1;
}

// Highest word index + 1 that changed, over two fill patterns, in a block
// of SCAN_WORDS words with nothing unmapped near it.
int changed_words(int fd, const CopyCase &c)
{
	int top = 0;

	for (uint16_t fill : {uint16_t(0xA5A5), uint16_t(0x5A5A)}) {
		uint16_t w[SCAN_WORDS + 8];

		for (auto &x : w)
			x = fill;
		w[0] = c.in[0];
		w[1] = c.in[1];
		const uint16_t before[2] = {w[0], w[1]};
		ioctl(fd, c.code, w);
		for (int i = 0; i < SCAN_WORDS + 8; i++) {
			const uint16_t was = i < 2 ? before[i] : fill;

			if (w[i] != was)
				top = std::max(top, i + 1);
		}
	}
	return top;
}

int run_copies(const Args &args)
{
	const int fd = open_node(args);
	const size_t pg = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	bool all_ok = true;

	print_banner("copies");
	std::printf("words of the caller's block the frame reads and writes "
		    "(measured / documented), bytes copied\n");
	std::printf("%-26s %-10s %-10s %-8s %-16s %s\n", "command", "in", "out",
		    "bytes", "changed words", "exact");
	for (const auto &c : copy_cases) {
		const int in = copy_in_words(fd, c, pg);
		const int out = copy_out_words(fd, c, pg);
		const int changed = changed_words(fd, c);
		const bool ok = in == documented_in(c.code) && out == documented_out(c.code) && changed <= out;
		char a[16], b[16];

		all_ok = all_ok && ok;
		std::snprintf(a, sizeof(a), "%d / %d", in, documented_in(c.code));
		std::snprintf(b, sizeof(b), "%d / %d", out, documented_out(c.code));
		std::printf("%-26s %-10s %-10s %-8d %-16d %s\n", c.name, a, b,
			    2 * (in + out), changed, ok ? "yes" : "NO");
	}
	std::printf("target, the frame copies exactly the words each command reads and writes: %s\n",
		    all_ok ? "met" : "MISSED");
	close(fd);
	return 0;
}

/* ---- sample: the library's one-channel measurement -------------------- */

// Polls the ADC1 state until idle; returns the number of polls.
unsigned long wait_adc1(int fd)
{
	unsigned long polls = 0;

	do {
		if (++polls > 1000000)
			die_msg("ADC1 stays busy");
	} while (adc1_read_state(fd));
	return polls;
}

// One sample of ADC1 channel 0 in range 0, as the library's protocol has it.
uint16_t one_sample(int fd)
{
	if (adc1_set_range_one_channel(fd, 0, 0))
		wait_adc1(fd);
	if (adc1_set_channel_number_and_mode(fd, 0, 0, 1))
		wait_adc1(fd);
	if (adc1_channel_pusk(fd))
		wait_adc1(fd);
	return adc1_channel_read(fd) & 0x1FFF;
}

int run_sample(const Args &args)
{
	const long busy_reads = args.num("busy_reads", -1);
	const long rounds = args.num("rounds", 15);
	const long samples = args.num("samples", 200);
	const int fd = open_node(args);

	if (busy_reads < 0)
		die_msg("sample: busy_reads=N (the board's setting) is needed");
	// Each of the three set-up commands reads the state back once; the
	// board shows busy for busy_reads state reads, so busy_reads - 1 polls
	// see busy and one more sees idle.
	const long minimum = 4 + 3 * busy_reads;

	one_sample(fd);		// warm-up; leaves the converter idle
	const unsigned long c0 = ioctl_calls;
	uint16_t code = 0;
	for (long i = 0; i < samples; i++)
		code = one_sample(fd);
	const double per_sample = static_cast<double>(ioctl_calls - c0) / samples;

	// Side by side: samples, then as many unrecognised-code calls as the
	// samples made system calls.
	std::vector<double> sample_ns, ratio;
	const long floor_calls = static_cast<long>(per_sample * samples + 0.5);
	for (long r = 0; r < rounds; r++) {
		int64_t t0 = now_ns();
		for (long i = 0; i < samples; i++)
			one_sample(fd);
		const double ts = static_cast<double>(now_ns() - t0) / samples;
		const double tf = time_loop(loops[UNKNOWN], fd, floor_calls);

		sample_ns.push_back(ts);
		ratio.push_back(ts / (per_sample * tf));
	}
	std::vector<double> rate;
	for (double t : sample_ns)
		rate.push_back(1e9 / t);

	print_banner("sample");
	std::printf("library, ADC1 channel 0: set range, select, start (each polled "
		    "until idle), read; board busy_reads=%ld; last code 0x%04x\n",
		    busy_reads, code);
	std::printf("system calls per sample      %.2f (minimum %ld: 4 commands + "
		    "3 x %ld polls)  ratio %.2f\n", per_sample, minimum, busy_reads,
		    per_sample / minimum);
	std::printf("samples per second           %s\n", spread(rate, "%.0f").c_str());
	std::printf("time per sample / (calls x unrecognised-code floor)  %s\n",
		    spread(ratio).c_str());
	std::printf("target, no system call beyond the protocol's minimum: %s\n",
		    per_sample <= minimum + 1e-9 ? "met" : "MISSED");
	close(fd);
	return 0;
}

/* ---- irq: interrupts raised against signals received ------------------ */

constexpr uint32_t RING = 1u << 16;
int64_t ring[RING];			// handler entry times, CLOCK_MONOTONIC ns
std::atomic<uint32_t> ring_head{0};	// entries written by the handler

void on_sigusr1(int)
{
	const int saved = errno;

	const uint32_t h = ring_head.load(std::memory_order_relaxed);
	ring[h % RING] = now_ns();
	ring_head.store(h + 1, std::memory_order_release);
	errno = saved;
}

// A decimal number from a file of the board's debugfs directory.  These
// files format their value when opened and cannot seek, so each reading
// opens the file afresh (relative to the directory, to keep the lookup
// short).
uint64_t read_stat(int dir_fd, const char *name)
{
	char buf[32];
	const int fd = openat(dir_fd, name, O_RDONLY);

	if (fd < 0)
		die(name);
	const ssize_t n = read(fd, buf, sizeof(buf) - 1);
	if (n <= 0)
		die(name);
	close(fd);
	buf[n] = 0;
	return std::strtoull(buf, nullptr, 0);
}

struct IrqRun {
	long rate, seconds;
	uint64_t events;	// timer events, from the timer port's 16-bit count
	uint64_t raised, received, unpaired;
	std::vector<double> latency_us;
	bool pair;		// read the raise time after each signal
	uint32_t gap_next;	// next ring entry for the gap figures
	int64_t last_handled, max_gap;
	uint64_t long_gaps;	// handler entries more than 1.5 periods apart
	uint64_t short_gaps;	// ... and less than half a period apart
	int64_t loop_gap;	// longest pause of the main loop itself
	long switches;		// involuntary context switches of the process
};

// Handles the ring's new entries: the newest is paired with the board's
// last raise time if no later raise and no later signal came in between.
void drain(int dir_fd, uint32_t &seen, IrqRun &run)
{
	const int64_t period = 1000000000 / run.rate;

	for (;;) {
		const uint32_t head = ring_head.load(std::memory_order_acquire);

		if (head == seen)
			return;
		for (; run.gap_next != head; run.gap_next++) {
			const int64_t t = ring[run.gap_next % RING];

			if (run.last_handled) {
				run.max_gap = std::max(run.max_gap, t - run.last_handled);
				if (2 * (t - run.last_handled) > 3 * period)
					run.long_gaps++;
				if (2 * (t - run.last_handled) < period)
					run.short_gaps++;
			}
			run.last_handled = t;
		}
		if (!run.pair) {
			seen = head;
			continue;
		}
		if (head - seen > 1) {		// older entries: their raise is overwritten
			run.unpaired += head - seen - 1;
			seen = head - 1;
		}
		const int64_t handled = ring[seen % RING];
		const int64_t raise = static_cast<int64_t>(read_stat(dir_fd, "last_raise_ns"));

		if (ring_head.load(std::memory_order_acquire) == seen + 1 &&
		    raise > 0 && raise <= handled)
			run.latency_us.push_back((handled - raise) / 1000.0);
		else
			run.unpaired++;
		seen++;
	}
}

IrqRun irq_run(int fd, int dir_fd, long rate, long seconds, bool pair)
{
	IrqRun run{rate, seconds, 0, 0, 0, 0, {}, pair, 0, 0, 0, 0, 0, 0, 0};
	rusage ru0, ru1;
	uint32_t seen = 0;

	run.latency_us.reserve(static_cast<size_t>(rate * seconds));
	write_register(fd, REG_TIMER_DIV, static_cast<uint16_t>(1000000 / rate - 1));
	write_register(fd, REG_TIMER_CMP, 0xFFFF);
	write_register(fd, REG_TIMER_RESET, TIMER_RESET_CODE);
	const uint64_t raised0 = read_stat(dir_fd, "raised");
	ring_head.store(0);

	getrusage(RUSAGE_SELF, &ru0);
	write_register(fd, REG_TIMER_CTRL, TIMER_ON_1MHZ);
	const int64_t start = now_ns();
	const int64_t end = start + static_cast<int64_t>(seconds) * 1000000000;
	// A pause: from the end of one pass to the start of the next, so the
	// bench's own pairing work does not count, a preemption does.
	for (int64_t t = start, last = start; t < end; t = now_ns()) {
		run.loop_gap = std::max(run.loop_gap, t - last);
		drain(dir_fd, seen, run);
		last = now_ns();
	}
	write_register(fd, REG_TIMER_CTRL, 0);
	getrusage(RUSAGE_SELF, &ru1);
	run.switches = ru1.ru_nivcsw - ru0.ru_nivcsw;
	const int64_t stop = now_ns();
	uint16_t port[1] = {0};
	if (ioctl(fd, IOCTL_READ_TIMER_PORT, port) != 0)
		die("IOCTL_READ_TIMER_PORT");
	// The port counts modulo 65536; the run's length gives the wraps.
	const double approx = rate * (stop - start) / 1e9;
	const double wraps = std::floor((approx - port[0]) / 65536.0 + 0.5);
	run.events = port[0] + static_cast<uint64_t>(std::max(wraps, 0.0)) * 65536;
	const int64_t settle = now_ns() + 200000000;	// signals on their way
	while (now_ns() < settle)
		drain(dir_fd, seen, run);

	run.raised = read_stat(dir_fd, "raised") - raised0;
	run.received = ring_head.load();
	return run;
}

int run_irq(const Args &args)
{
	const std::string dir = "/sys/kernel/debug/kyra_vboard/" + args.get("board", "0");
	const std::string rates_arg = args.get("rates", "1000,2000,5000,10000");
	const long seconds = args.num("seconds", 10);
	const bool pair = args.num("latency", 1) != 0;
	const int fd = open_node(args);
	const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	std::vector<IrqRun> runs;

	if (dir_fd < 0)
		die(dir.c_str());

	struct sigaction sa {};
	sa.sa_handler = on_sigusr1;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;	// the main loop's debugfs reads carry on
	if (sigaction(SIGUSR1, &sa, nullptr) != 0)
		die("sigaction");
	const pid_t pid = getpid();
	if (pid > 0xFFFF)
		die_msg("irq: the process id does not fit in the 16-bit word");
	uint16_t w[1] = {static_cast<uint16_t>(pid)};
	if (ioctl(fd, IOCTL_REGISTER_PROCESS, w) != 0)
		die("IOCTL_REGISTER_PROCESS");

	for (const char *p = rates_arg.c_str(); *p;) {
		char *next;
		const long rate = std::strtol(p, &next, 10);

		if (next == p || rate <= 0 || rate > 100000)
			die_msg("irq: rates=F,F,... in Hz, 16 Hz to 100 kHz");
		runs.push_back(irq_run(fd, dir_fd, rate, seconds, pair));
		p = *next == ',' ? next + 1 : next;
	}
	w[0] = 0;
	ioctl(fd, IOCTL_DISABLE_INTERRUPTS, w);

	print_banner("irq");
	std::printf("the board's timer at each rate; events: timer events (the timer port's "
		    "count); raised: interrupts\nthe board raised (an event that comes while one "
		    "is latched merges into it); received: SIGUSR1\nhandled; lost = raised - received\n");
	std::printf("%7s %4s %9s %9s %9s %8s %7s\n", "rate Hz", "s", "events", "raised",
		    "received", "lost", "lost %");
	for (const auto &r : runs) {
		const double lost = static_cast<double>(r.raised) - static_cast<double>(r.received);

		std::printf("%7ld %4ld %9llu %9llu %9llu %8.0f %7.2f\n", r.rate, r.seconds,
			    (unsigned long long)r.events, (unsigned long long)r.raised,
			    (unsigned long long)r.received, lost,
			    r.raised ? 100.0 * lost / r.raised : 0.0);
	}
	std::printf("latency: board raise to SIGUSR1 handler entry, us%s; unpaired: signals "
		    "whose raise time a later\nraise overwrote before the main loop read it "
		    "(left out of the latency); gaps between handler\nentries: longest (us), "
		    "count over 1.5 and under 0.5 timer periods; main loop: longest pause\n"
		    "between two passes (us), involuntary context switches\n",
		    pair ? "" : " (not measured: latency=0)");
	std::printf("%7s  %8s %8s %8s %8s  %9s %6s %6s  %9s %5s\n", "rate Hz", "median",
		    "p99", "max", "unpaired", "max gap", ">1.5T", "<0.5T", "max pause", "csw");
	for (const auto &r : runs) {
		const double max = r.latency_us.empty() ? 0 :
			*std::max_element(r.latency_us.begin(), r.latency_us.end());

		std::printf("%7ld  %8.1f %8.1f %8.1f %8llu  %9.1f %6llu %6llu  %9.1f %5ld\n",
			    r.rate, quantile(r.latency_us, 0.5), quantile(r.latency_us, 0.99),
			    max, (unsigned long long)r.unpaired, r.max_gap / 1000.0,
			    (unsigned long long)r.long_gaps, (unsigned long long)r.short_gaps,
			    r.loop_gap / 1000.0, r.switches);
	}
	for (const auto &r : runs) {
		const uint64_t lost = r.raised > r.received ? r.raised - r.received : 0;

		if (r.rate == 1000)
			std::printf("target, zero lost interrupts at 1 kHz over %ld s: %s\n",
				    r.seconds, lost == 0 ? "met" : "MISSED");
		else if (lost)
			std::printf("%ld Hz: %llu raised interrupts gave no signal of their own: "
				    "each found SIGUSR1 still pending and merged into it\n",
				    r.rate, (unsigned long long)lost);
	}
	close(dir_fd);
	close(fd);
	return 0;
}

/* ---- open: the cost of open and close -------------------------------- */

// ns per open-and-close pair of path, opens pairs back to back.
double time_opens(const char *path, int flags, long opens)
{
	const int64_t t0 = now_ns();

	for (long i = 0; i < opens; i++) {
		const int fd = open(path, flags);

		if (fd < 0)
			die(path);
		close(fd);
	}
	return static_cast<double>(now_ns() - t0) / opens;
}

int run_open(const Args &args)
{
	const long rounds = args.num("rounds", 21);
	const long opens = args.num("opens", 100);
	const std::string node = args.get("node", KYRA_NODE_PREFIX "0");
	std::vector<double> on_node, on_null, ratio;

	print_banner("open");
	for (long r = 0; r < rounds; r++) {
		const double n = time_opens(node.c_str(), O_RDWR, opens);
		const double z = time_opens("/dev/null", O_RDONLY, opens);

		on_node.push_back(n);
		on_null.push_back(z);
		ratio.push_back(n / z);
	}
	std::printf("%ld rounds of %ld open+close pairs, interleaved\n", rounds, opens);
	std::printf("%-34s %12s %14s\n", "", "pairs per s", "x /dev/null");
	std::printf("%-34s %12.0f %14s\n", node.c_str(), 1e9 / quantile(on_node, 0.5),
		    spread(ratio, "%.1f").c_str());
	std::printf("%-34s %12.0f %14s\n", "/dev/null", 1e9 / quantile(on_null, 0.5), "1");
	std::printf("FIGURES open node_pairs_per_s=%.0f null_pairs_per_s=%.0f ratio=%.1f\n",
		    1e9 / quantile(on_node, 0.5), 1e9 / quantile(on_null, 0.5),
		    quantile(ratio, 0.5));
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: bench commands|copies|sample|irq|open [name=value ...]\n");
		return 2;
	}
	Args args;
	for (int i = 2; i < argc; i++)
		args.items.push_back(argv[i]);
	setvbuf(stdout, nullptr, _IOLBF, 0);

	const std::string what = argv[1];
	if (what == "commands")
		return run_commands(args);
	if (what == "copies")
		return run_copies(args);
	if (what == "sample")
		return run_sample(args);
	if (what == "irq")
		return run_irq(args);
	if (what == "open")
		return run_open(args);
	std::fprintf(stderr, "bench: unknown section '%s'\n", argv[1]);
	return 2;
}
