// SPDX-License-Identifier: GPL-2.0-only
// bench: performance figures of the driver, the library and interrupt
// delivery, measured in the guest.  Every time is a ratio of loops run side
// by side in the same process (interleaved, repeated, medians), so it stays
// meaningful under software emulation, where absolute times are not a real
// machine's; the interrupt figures are counts.
//
//   bench commands [node=/dev/kyraPCI_0] [rounds=21] [calls=3000] [label=TEXT]
//                  [frame_target=1]
//       cost per call of commands and lists against an ioctl on /dev/null
//       (the floor), port accesses measured on the virtual board, and a fit
//       of the frame's and a port access's cost; frame_target=1 judges the
//       frame's fit against its target (the ordinary build's run)
//   bench copies [node=...]
//       the words of the caller's block each command reads and writes,
//       found from the memory the driver touches (see copy_in_words)
//   bench sample busy_reads=N [node=...] [rounds=15] [samples=200]
//   bench sample replay=1 [replay_target=4] ...
//       samples per second: the library's one-channel measurement against
//       one IOCTL_RUN_LIST per sample; and (replay, the only part the
//       ordinary build can run) the library's ten calls one by one against
//       one list of the same ten entries
//   bench irq [node=...] [rates=1000,5000,10000] [seconds=5] [runs=3] [pace_us=1000]
//       the board's timer at each rate: events, interrupts raised, and the
//       counts received by SIGUSR1, by the counting read() and by the list
//       path, median and range over the runs; latency over every signal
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
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "guest_commands.h"
#include "bench_common.h"
#include "kyra_ioctl.h"
// The board's registers as the product code writes them (not the model's
// copy, board/kyra_model.h, which the tests keep as the oracle): the bench
// drives the board the way the programs do.
#include "kyra_regs.h"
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

constexpr double TARGET_COMMAND_RATIO = 1.3;
constexpr double TARGET_FRAME = 0.2;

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

	// The guest's processors, and how QEMU runs them (vm/run passes it on).
	const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	const char *tcg = std::getenv("KYRA_TCG");
	const char *threads = !tcg ? "" :
			      std::strcmp(tcg, "multi") == 0 ? ", a host thread each" :
			      cpus > 1 ? " on one host thread" : "";

	uname(&u);
	std::printf("\n==== bench %s: %s, kernel %s, clocksource %s, %ld processor%s%s ====\n", what,
		    u.machine, u.release,
		    first_line("/sys/devices/system/clocksource/clocksource0/current_clocksource").c_str(),
		    cpus, cpus == 1 ? "" : "s", threads);
}

/* ---- commands: cost against the floor -------------------------------- */

enum class Kind { floor, target, extra, list };

struct Loop {
	const char *name;
	Kind kind;		// extra: not a target; list: not in the fit
	bool on_null;		// issued on /dev/null instead of the node
	unsigned long code;
	std::vector<uint16_t> block;	// the words before every call
	int ports;		// 16-bit port accesses of the call, as documented
};

// A list's block from its entries: {code, words...}, KYRA_LIST_WAIT or'd
// into the code's upper half marks a wait.
std::vector<uint16_t> list_block(const std::vector<std::vector<uint32_t>> &entries)
{
	std::vector<uint16_t> w = {0, 0};

	for (const auto &e : entries) {
		const uint16_t flags = static_cast<uint16_t>(e[0] >> 16);

		w.push_back(KYRA_LIST_ENTRY(e[0] & 0xFF, e.size() - 1, flags));
		for (size_t i = 1; i < e.size(); i++)
			w.push_back(static_cast<uint16_t>(e[i]));
	}
	w[0] = static_cast<uint16_t>(w.size());
	return w;
}

constexpr uint32_t WAIT = KYRA_LIST_WAIT << 16;

// The longest list: six byte-block writes and two range commands, the
// second waiting for ADC2 (which never reads idle on the ordinary build:
// every poll is spent).
std::vector<uint16_t> worst_list()
{
	std::vector<std::vector<uint32_t>> e(6, {IOCTL_WRITE_BLOCK1 & 0xFF, 1, 2, 3, 4, 5, 6, 7, 8});

	e.push_back({IOCTL_ADC1_SET_RANGE_ONE & 0xFF, 0, 0});
	e.push_back({(IOCTL_ADC2_SET_RANGE_ONE & 0xFF) | WAIT, 0, 0});
	return list_block(e);
}

const std::vector<Loop> &loops()
{
	static const std::vector<Loop> l = {
		{"ioctl on /dev/null (floor)", Kind::floor, true, IOCTL_READ_REGISTER, {0}, 0},
		{"(unrecognised code)", Kind::extra, false, UNKNOWN_CODE, {0}, 0},
		{"IOCTL_READ_RESOURCES", Kind::target, false, IOCTL_READ_RESOURCES, {0}, 0},
		{"IOCTL_READ_SERIAL_NUMBER", Kind::target, false, IOCTL_READ_SERIAL_NUMBER, {0}, 0},
		{"(IOCTL_READ_REGISTER)", Kind::extra, false, IOCTL_READ_REGISTER, {KYRA_REG_ADC_CONFIG}, 2},
		{"(IOCTL_WRITE_REGISTER)", Kind::extra, false, IOCTL_WRITE_REGISTER, {KYRA_REG_COUNT96, 0x1234}, 2},
		{"(IOCTL_READ_DO_MAP)", Kind::extra, false, IOCTL_READ_DO_MAP, {0}, 8},
		{"(IOCTL_ADC1_SET_RANGE_ONE)", Kind::extra, false, IOCTL_ADC1_SET_RANGE_ONE, {0, 0}, 6},
		{"(IOCTL_READ_BLOCK1)", Kind::extra, false, IOCTL_READ_BLOCK1, {0}, 8},
		{"(list: IOCTL_READ_REGISTER)", Kind::list, false, IOCTL_RUN_LIST,
		 list_block({{IOCTL_READ_REGISTER & 0xFF, KYRA_REG_ADC_CONFIG}}), 2},
		{"(list: worst case)", Kind::list, false, IOCTL_RUN_LIST, worst_list(),
		 6 * 8 + 6 + 6 + 2 * KYRA_LIST_POLLS_MAX},
	};
	return l;
}
constexpr size_t DEVNULL = 0;

// ns per call of calls back-to-back calls of one loop.
double time_loop(const Loop &l, int fd, long calls)
{
	uint16_t w[KYRA_BLOCK_WORDS_MAX + 8];
	const size_t n = l.block.size();
	const int64_t t0 = now_ns();

	for (long i = 0; i < calls; i++) {
		std::memcpy(w, l.block.data(), n * sizeof(w[0]));
		ioctl(fd, l.code, w);
	}
	return static_cast<double>(now_ns() - t0) / calls;
}

// A counter of board 0 in the virtual board's debugfs, or -1.  These files
// format their value when opened: each reading opens the file afresh.
long long board0_stat(const char *name)
{
	char buf[32];
	const std::string path = std::string("/sys/kernel/debug/kyra_vboard/0/") + name;
	const int fd = open(path.c_str(), O_RDONLY);

	if (fd < 0)
		return -1;
	const ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	return std::strtoll(buf, nullptr, 0);
}

// Port accesses of board 0 so far (virtual board), or -1 (ordinary build).
long long port_accesses()
{
	return board0_stat("port_accesses");
}

// Port accesses per call of a loop, measured where the board counts them.
double measured_ports(const Loop &l, int fd)
{
	const long calls = 100;
	const long long a0 = port_accesses();

	if (a0 < 0 || l.on_null)
		return -1;
	time_loop(l, fd, calls);
	return static_cast<double>(port_accesses() - a0) / calls;
}

int run_commands(const Args &args)
{
	const long rounds = args.num("rounds", 21);
	const long calls = args.num("calls", 3000);
	const int fd = open_node(args);
	const int null_fd = open("/dev/null", O_RDONLY);
	const auto &ls = loops();
	const size_t nl = ls.size();
	std::vector<std::vector<double>> ns(nl), vs_null(nl);

	if (null_fd < 0)
		die("/dev/null");
	for (const auto &l : ls)	// warm caches and the board's state
		time_loop(l, l.on_null ? null_fd : fd, calls / 10 + 1);

	// Each round runs every loop once, starting at a different loop, and
	// yields one ratio per loop: the floor is measured beside it.
	for (long r = 0; r < rounds; r++) {
		std::vector<double> t(nl);

		for (size_t k = 0; k < nl; k++) {
			const size_t i = (k + r) % nl;

			t[i] = time_loop(ls[i], ls[i].on_null ? null_fd : fd, calls);
		}
		for (size_t i = 0; i < nl; i++) {
			ns[i].push_back(t[i]);
			vs_null[i].push_back(t[i] / t[DEVNULL]);
		}
	}

	print_banner("commands");
	const std::string label = args.get("label", "");
	if (!label.empty())
		std::printf("%s\n", label.c_str());
	std::printf("%ld rounds x %ld calls per loop, loops interleaved; median [quartiles] of the "
		    "per-round ratios\nto an ioctl on /dev/null; ports: documented (measured on the "
		    "virtual board)\n", rounds, calls);
	std::printf("%-30s %5s %8s %9s  %-20s %s\n", "loop", "ports", "measured", "ns/call",
		    "x /dev/null", "target <= 1.3");
	bool all_ok = true;
	for (size_t i = 0; i < nl; i++) {
		const bool ok = quantile(vs_null[i], 0.5) <= TARGET_COMMAND_RATIO;
		const double m = measured_ports(ls[i], ls[i].on_null ? null_fd : fd);
		char mbuf[16] = "-";

		if (m >= 0)
			std::snprintf(mbuf, sizeof(mbuf), "%.0f", m);
		if (ls[i].kind == Kind::target)
			all_ok = all_ok && ok;
		std::printf("%-30s %5d %8s %9.0f  %-20s %s\n", ls[i].name, ls[i].ports, mbuf,
			    quantile(ns[i], 0.5), spread(vs_null[i]).c_str(),
			    ls[i].kind != Kind::target ? "" : ok ? "met" : "MISSED");
	}
	std::printf("target, every command without port access within %.1f x the /dev/null "
		    "floor: %s\n", TARGET_COMMAND_RATIO, all_ok ? "met" : "MISSED");

	// What the commands are made of: ratio = 1 + frame + ports x port,
	// fitted by least squares over the single commands' median ratios.
	double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
	for (size_t i = 0; i < nl; i++) {
		if (ls[i].kind == Kind::floor || ls[i].kind == Kind::list)
			continue;
		const double x = ls[i].ports, y = quantile(vs_null[i], 0.5) - 1;

		n++, sx += x, sy += y, sxx += x * x, sxy += x * y;
	}
	const double port = (n * sxy - sx * sy) / (n * sxx - sx * sx);
	const double frame = (sy - port * sx) / n;
	std::printf("fit over the single commands: ratio = 1 + %.2f (frame: the driver's part of "
		    "a call) + %.2f per port access\n", frame, port);
	// The frame is judged where a port access is a plain in/out: the
	// virtual board's accessors are no part of the driver, and through them
	// the same frame code has measured 0.04 to 0.14 x the floor dearer than
	// the ordinary build in the same boot (i686 guests).
	if (args.num("frame_target", 0))
		std::printf("target, the frame's fitted cost within %.1f x the /dev/null floor: %s\n",
			    TARGET_FRAME, frame <= TARGET_FRAME ? "met" : "MISSED");
	else
		std::printf("(the frame's target is judged on the ordinary build's run: the same "
			    "frame code, in/out for the accessors)\n");
	std::printf("list bound: at most %u port accesses per call (%u entries x 8 + %u polls x 2)\n",
		    KYRA_LIST_PORTS_MAX, KYRA_LIST_ENTRIES_MAX, KYRA_LIST_POLLS_MAX);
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
	{"IOCTL_READ_REGISTER", IOCTL_READ_REGISTER, {KYRA_REG_ADC_CONFIG, 0}},
	{"IOCTL_WRITE_REGISTER", IOCTL_WRITE_REGISTER, {KYRA_REG_COUNT96, 0x1234}},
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

/* ---- sample: the library's one-channel measurement against the list -- */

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

// The same sample in one call: each set-up entry waits while ADC1 is busy.
const std::vector<uint16_t> &sample_list()
{
	static const std::vector<uint16_t> w = list_block({
		{(IOCTL_ADC1_SET_RANGE_ONE & 0xFF) | WAIT, 0, 0},
		{(IOCTL_ADC1_SET_CHANNEL_MODE & 0xFF) | WAIT, 0, 0, 1},
		{(IOCTL_ADC1_START & 0xFF) | WAIT, 0},
		{IOCTL_READ_REG6 & 0xFF, 0},
	});
	return w;
}

uint16_t list_sample(int fd)
{
	uint16_t w[KYRA_LIST_WORDS_MAX];
	const auto &l = sample_list();

	std::memcpy(w, l.data(), l.size() * sizeof(w[0]));
	if (ioctl(fd, IOCTL_RUN_LIST, w) != 0)
		die("IOCTL_RUN_LIST");
	return w[l.size() - 1] & 0x1FFF;
}

// The library's calls for one sample with busy_reads=2 (each set-up
// command and one poll see busy, the next poll idle), replayed without
// looking at the state: what the ordinary build, whose ports read all
// ones, can run.  As ioctls one by one, or as one list of the same entries.
const std::vector<std::vector<uint32_t>> &replay_entries()
{
	static const std::vector<std::vector<uint32_t>> e = {
		{IOCTL_ADC1_SET_RANGE_ONE & 0xFF, 0, 0}, {IOCTL_READ_REG7 & 0xFF, 0},
		{IOCTL_READ_REG7 & 0xFF, 0}, {IOCTL_ADC1_SET_CHANNEL_MODE & 0xFF, 0, 0, 1},
		{IOCTL_READ_REG7 & 0xFF, 0}, {IOCTL_READ_REG7 & 0xFF, 0},
		{IOCTL_ADC1_START & 0xFF, 0}, {IOCTL_READ_REG7 & 0xFF, 0},
		{IOCTL_READ_REG7 & 0xFF, 0}, {IOCTL_READ_REG6 & 0xFF, 0},
	};
	return e;
}

uint16_t replay_calls(int fd)
{
	uint16_t w[4];

	for (const auto &e : replay_entries()) {
		for (size_t i = 1; i < e.size(); i++)
			w[i - 1] = static_cast<uint16_t>(e[i]);
		ioctl(fd, KYRA_IOCTL_LONG_BASE + e[0], w);
	}
	return w[0];
}

uint16_t replay_list(int fd)
{
	static const std::vector<uint16_t> l = list_block(replay_entries());
	uint16_t w[KYRA_LIST_WORDS_MAX];

	std::memcpy(w, l.data(), l.size() * sizeof(w[0]));
	ioctl(fd, IOCTL_RUN_LIST, w);
	return w[l.size() - 1];
}

struct SamplePair {
	const char *what;
	uint16_t (*one)(int);		// the library's way
	uint16_t (*list)(int);		// one list per sample
	double target;
};

// samples/s of both ways, interleaved, and the ratio list / library per round.
void compare(int fd, const SamplePair &p, long rounds, long samples)
{
	std::vector<double> a, b, ratio;
	const long long p0 = port_accesses();
	uint16_t ra = 0, rb = 0;
	const unsigned long c0 = ioctl_calls;

	for (long i = 0; i < samples; i++)
		ra = p.one(fd);
	const long long p1 = port_accesses();
	const unsigned long c1 = ioctl_calls;
	for (long i = 0; i < samples; i++)
		rb = p.list(fd);
	const long long p2 = port_accesses();
	const unsigned long c2 = ioctl_calls;

	for (long r = 0; r < rounds; r++) {
		int64_t t0 = now_ns();
		for (long i = 0; i < samples; i++)
			p.one(fd);
		int64_t t1 = now_ns();
		for (long i = 0; i < samples; i++)
			p.list(fd);
		int64_t t2 = now_ns();
		a.push_back(1e9 * samples / (t1 - t0));
		b.push_back(1e9 * samples / (t2 - t1));
		ratio.push_back(static_cast<double>(t1 - t0) / (t2 - t1));
	}
	std::printf("%s\n", p.what);
	std::printf("  system calls per sample      library %.2f, list %.2f\n",
		    static_cast<double>(c1 - c0) / samples, static_cast<double>(c2 - c1) / samples);
	if (p0 >= 0 && p2 > p0)
		std::printf("  port accesses per sample     library %.2f, list %.2f (measured); "
			    "result 0x%04x / 0x%04x\n", static_cast<double>(p1 - p0) / samples,
			    static_cast<double>(p2 - p1) / samples, ra, rb);
	std::printf("  samples per second           library %s, list %s\n",
		    spread(a, "%.0f").c_str(), spread(b, "%.0f").c_str());
	std::printf("  list / library               %s  target >= %.1f: %s\n",
		    spread(ratio).c_str(), p.target, quantile(ratio, 0.5) >= p.target ? "met" : "MISSED");
}

int run_sample(const Args &args)
{
	const long busy_reads = args.num("busy_reads", -1);
	const long rounds = args.num("rounds", 15);
	const long samples = args.num("samples", 200);
	const bool replay_only = args.num("replay", 0) != 0;
	const double replay_target = std::strtod(args.get("replay_target", "4").c_str(), nullptr);
	const int fd = open_node(args);

	print_banner("sample");
	if (!replay_only) {
		if (busy_reads < 0)
			die_msg("sample: busy_reads=N (the board's setting) is needed");
		// Each of the three set-up commands reads the state back once; the
		// board shows busy for busy_reads state reads, so busy_reads - 1 polls
		// see busy and one more sees idle.
		const long minimum = 4 + 3 * busy_reads;

		one_sample(fd);		// warm-up; leaves the converter idle
		const unsigned long c0 = ioctl_calls;
		for (long i = 0; i < samples; i++)
			one_sample(fd);
		const double per_sample = static_cast<double>(ioctl_calls - c0) / samples;
		std::printf("library, ADC1 channel 0: set range, select, start (each polled until idle), "
			    "read; board busy_reads=%ld\n", busy_reads);
		std::printf("target, no system call beyond the protocol's minimum (%ld): %s\n", minimum,
			    per_sample <= minimum + 1e-9 ? "met" : "MISSED");
		compare(fd, {"the library's sample against one IOCTL_RUN_LIST with waits (virtual board)",
			     one_sample, list_sample, 1.6}, rounds, samples);
	}
	compare(fd, {"the library's ten calls replayed one by one against one list of the same ten "
		     "entries", replay_calls, replay_list, replay_target}, rounds, samples);
	close(fd);
	return 0;
}

/* ---- irq: interrupts raised against counts received ------------------- */

// Three receivers side by side in every run: the SIGUSR1 handler (main
// thread), a thread blocked in read() on the node (the driver's count), and
// the main loop taking samples through IOCTL_RUN_LIST, each list ending
// with IOCTL_READ_TIMER_PORT (the board's own event count).

constexpr uint32_t RING = 1u << 18;
int64_t ring[RING];			// SIGUSR1 handler entry times, ns
std::atomic<uint32_t> ring_head{0};	// signals handled

void on_sigusr1(int)
{
	const int saved = errno;
	const uint32_t h = ring_head.load(std::memory_order_relaxed);

	ring[h % RING] = now_ns();
	ring_head.store(h + 1, std::memory_order_release);
	errno = saved;
}

void on_sigusr2(int)
{
}

uint64_t read_stat(const char *name)
{
	const long long v = board0_stat(name);

	if (v < 0)
		die(name);
	return static_cast<uint64_t>(v);
}

struct Reader {
	int fd;
	std::atomic<bool> stop{false};
	uint64_t counted = 0, reads = 0;
	pthread_t thread;
};

void *reader_main(void *p)
{
	Reader *r = static_cast<Reader *>(p);
	sigset_t set;
	kyra_irq_count rec;

	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);	// signals go to the main thread
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	pthread_sigmask(SIG_UNBLOCK, &set, nullptr);	// ... but the stop signal
	while (!r->stop.load()) {
		const ssize_t n = read(r->fd, &rec, sizeof(rec));

		if (n == sizeof(rec)) {
			r->counted += rec.count;
			r->reads++;
		} else if (errno != EINTR) {
			die("read of the interrupt count");
		}
	}
	return nullptr;
}

struct IrqRun {
	long rate;
	bool sig;		// a process registered for SIGUSR1, else pid 0
	uint64_t events, raised, signals, counted, listed, samples;
	std::vector<double> latency_us;	// every signal
	uint64_t unmatched;		// signals with no logged raise before them
};

// The 16-bit timer-port count read by one list that also takes a sample.
struct ListPath {
	std::vector<uint16_t> block;
	uint16_t last = 0;
	uint64_t seen = 0;

	ListPath()
	    : block(list_block({
		      {(IOCTL_ADC1_SET_RANGE_ONE & 0xFF) | WAIT, 0, 0},
		      {(IOCTL_ADC1_SET_CHANNEL_MODE & 0xFF) | WAIT, 0, 0, 1},
		      {(IOCTL_ADC1_START & 0xFF) | WAIT, 0},
		      {IOCTL_READ_REG6 & 0xFF, 0},
		      {IOCTL_READ_TIMER_PORT & 0xFF, 0},
	      }))
	{
	}
	void poll(int fd)
	{
		uint16_t w[KYRA_LIST_WORDS_MAX];

		std::memcpy(w, block.data(), block.size() * sizeof(w[0]));
		if (ioctl(fd, IOCTL_RUN_LIST, w) != 0)
			die("IOCTL_RUN_LIST");
		const uint16_t port = w[block.size() - 1];

		seen += static_cast<uint16_t>(port - last);
		last = port;
	}
};

// Latency of every signal: its handler entry less the latest raise of the
// board before it (raises r0 + 1 .. r1 from the board's log).
void latencies(IrqRun &run, uint64_t r0, uint64_t r1, uint32_t nsig)
{
	const int fd = open("/sys/kernel/debug/kyra_vboard/0/raise_log", O_RDONLY);
	constexpr uint64_t LOG = 65536;

	if (fd < 0 || r1 - r0 > LOG) {
		run.unmatched = nsig;
		if (fd >= 0)
			close(fd);
		return;
	}
	std::vector<int64_t> raise(r1 - r0);
	for (uint64_t k = r0 + 1; k <= r1; k++) {
		const off_t at = static_cast<off_t>(((k - 1) % LOG) * sizeof(int64_t));

		if (pread(fd, &raise[k - r0 - 1], sizeof(int64_t), at) != sizeof(int64_t))
			die("raise_log");
	}
	close(fd);
	size_t j = 0;
	for (uint32_t i = 0; i < nsig && i < RING; i++) {
		const int64_t h = ring[i];

		while (j + 1 < raise.size() && raise[j + 1] <= h)
			j++;
		if (raise.empty() || raise[j] > h)
			run.unmatched++;
		else
			run.latency_us.push_back((h - raise[j]) / 1000.0);
	}
}

void sleep_until(int64_t t)
{
	timespec ts = {static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};

	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
	}
}

// Registers this process (SIGUSR1 per interrupt) or nobody (pid 0: the
// interrupt enabled, no signal).
void register_for(int fd, bool signals)
{
	uint16_t w[1] = {static_cast<uint16_t>(signals ? getpid() : 0)};

	if (ioctl(fd, IOCTL_REGISTER_PROCESS, w) != 0)
		die("IOCTL_REGISTER_PROCESS");
}

IrqRun irq_run(int fd, long rate, bool signals, long seconds, long pace_us)
{
	IrqRun run{rate, signals, 0, 0, 0, 0, 0, 0, {}, 0};
	Reader reader;
	ListPath list;

	reader.fd = fd;
	register_for(fd, signals);
	write_register(fd, KYRA_REG_TIMER_DIV, static_cast<uint16_t>(1000000 / rate - 1));
	write_register(fd, KYRA_REG_TIMER_CMP, 0xFFFF);
	write_register(fd, KYRA_REG_TIMER_RESET, KYRA_TIMER_RESET_CODE);
	const uint64_t raised0 = read_stat("raised");
	ring_head.store(0);
	list.poll(fd);
	list.seen = 0;
	if (pthread_create(&reader.thread, nullptr, reader_main, &reader) != 0)
		die_msg("pthread_create");

	write_register(fd, KYRA_REG_CONTROL, KYRA_TIMER_DIVIDER);
	const int64_t start = now_ns();
	const int64_t end = start + static_cast<int64_t>(seconds) * 1000000000;
	// One sample per pace_us: a sampling program, not a spinning one.
	for (int64_t next = start; now_ns() < end; next += pace_us * 1000) {
		list.poll(fd);
		run.samples++;
		sleep_until(next + pace_us * 1000);
	}
	write_register(fd, KYRA_REG_CONTROL, 0);
	const int64_t stop = now_ns();
	const int64_t settle = stop + 200000000;	// signals and reads on their way
	while (now_ns() < settle)
		list.poll(fd);
	reader.stop.store(true);
	pthread_kill(reader.thread, SIGUSR2);
	pthread_join(reader.thread, nullptr);

	// The port counts modulo 65536; the run's length gives the wraps.
	const uint16_t port = list.last;
	const double approx = rate * (stop - start) / 1e9;
	const double wraps = std::floor((approx - port) / 65536.0 + 0.5);
	run.events = port + static_cast<uint64_t>(std::max(wraps, 0.0)) * 65536;
	run.raised = read_stat("raised") - raised0;
	run.signals = ring_head.load();
	run.counted = reader.counted;
	run.listed = list.seen;
	latencies(run, raised0, raised0 + run.raised, static_cast<uint32_t>(run.signals));
	return run;
}

std::vector<long> parse_rates(const std::string &arg)
{
	std::vector<long> rates;

	for (const char *p = arg.c_str(); *p;) {
		char *next;
		const long rate = std::strtol(p, &next, 10);

		if (next == p || rate <= 0 || rate > 100000)
			die_msg("irq: rates=F,F,... in Hz, 16 Hz to 100 kHz");
		rates.push_back(rate);
		p = *next == ',' ? next + 1 : next;
	}
	return rates;
}

// "median [min-max]" of one figure over the runs of a rate.
template <class F> std::string over(const std::vector<IrqRun> &runs, long rate, bool sig, F f)
{
	std::vector<double> v;

	for (const auto &r : runs)
		if (r.rate == rate && r.sig == sig)
			v.push_back(f(r));
	char out[64];
	std::sort(v.begin(), v.end());
	std::snprintf(out, sizeof(out), "%.0f [%.0f-%.0f]", quantile(v, 0.5), v.front(), v.back());
	return out;
}

int run_irq(const Args &args)
{
	const std::vector<long> rates = parse_rates(args.get("rates", "1000,5000,10000"));
	const long seconds = args.num("seconds", 5);
	const long nruns = args.num("runs", 3);
	const long pace_us = args.num("pace_us", 1000);
	const int fd = open_node(args);
	std::vector<IrqRun> runs;

	struct sigaction sa {};
	sa.sa_handler = on_sigusr1;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	if (sigaction(SIGUSR1, &sa, nullptr) != 0)
		die("sigaction");
	sa.sa_handler = on_sigusr2;
	sa.sa_flags = 0;	// the reader's read() returns EINTR
	if (sigaction(SIGUSR2, &sa, nullptr) != 0)
		die("sigaction");
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	if (getpid() > 0xFFFF)
		die_msg("irq: the process id does not fit in the 16-bit word");

	// Rates interleaved within each round of runs: side by side in one boot;
	// each rate with SIGUSR1 and without (the counting read and the list alone).
	for (long k = 0; k < nruns; k++)
		for (long rate : rates)
			for (bool sig : {true, false})
				runs.push_back(irq_run(fd, rate, sig, seconds, pace_us));
	ioctl(fd, IOCTL_DISABLE_INTERRUPTS, nullptr);

	print_banner("irq");
	std::printf("%ld runs of %ld s per rate, rates interleaved; median [min-max] over the runs.\n"
		    "events: timer events (the timer port's count); raised: interrupts the board "
		    "raised;\nlost = raised - received for SIGUSR1 and the counting read(), events - "
		    "counted for the\nlist path (a sample through IOCTL_RUN_LIST every %ld us, each "
		    "reading the timer port too)\n", nruns, seconds, pace_us);
	std::printf("%-9s  %-22s %-22s %-8s %-18s %-12s %-12s %s\n", "rate Hz", "events", "raised",
		    "raised %", "SIGUSR1 lost", "read() lost", "list lost", "samples/s");
	bool read_ok = true, raised_ok = true, raised_sig_ok = true;
	for (long rate : rates) {
		for (bool sig : {true, false}) {
			double min_raised = 100;

			for (const auto &r : runs) {
				if (r.rate != rate || r.sig != sig)
					continue;
				read_ok = read_ok && r.counted == r.raised;
				min_raised = std::min(min_raised,
						      100.0 * r.raised / std::max<uint64_t>(r.events, 1));
			}
			if (rate == 10000)
				(sig ? raised_sig_ok : raised_ok) = min_raised >= 99.0;
			char label[24];
			std::snprintf(label, sizeof(label), "%ld%s", rate, sig ? "" : " nosig");
			auto f = [&](double (*g)(const IrqRun &)) { return over(runs, rate, sig, g); };
			std::printf("%-9s  %-22s %-22s %-8.2f %-18s %-12s %-12s %s\n", label,
				    f([](const IrqRun &r) { return double(r.events); }).c_str(),
				    f([](const IrqRun &r) { return double(r.raised); }).c_str(), min_raised,
				    sig ? f([](const IrqRun &r) { return double(r.raised) - double(r.signals); }).c_str()
					: "-",
				    f([](const IrqRun &r) { return double(r.raised) - double(r.counted); }).c_str(),
				    f([](const IrqRun &r) { return double(r.events) - double(r.listed); }).c_str(),
				    over(runs, rate, sig, [](const IrqRun &r) { return double(r.samples); }).c_str());
		}
	}
	std::printf("(raised %%: the lowest run's raised / events; samples: in the run; nosig: "
		    "registered pid 0, no signal)\n");
	std::printf("latency: board raise to SIGUSR1 handler entry over every signal of the rate's runs, "
		    "late ones included (us)\n");
	std::printf("%7s %9s %8s %8s %8s %9s\n", "rate Hz", "signals", "median", "p99", "max", "unmatched");
	for (long rate : rates) {
		std::vector<double> all;
		uint64_t unmatched = 0;

		for (const auto &r : runs)
			if (r.rate == rate && r.sig) {
				all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
				unmatched += r.unmatched;
			}
		std::printf("%7ld %9zu %8.1f %8.1f %8.1f %9llu\n", rate, all.size(), quantile(all, 0.5),
			    quantile(all, 0.99), all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()),
			    (unsigned long long)unmatched);
	}
	std::printf("target, the counting read() loses no interrupt at any rate in any run: %s\n",
		    read_ok ? "met" : "MISSED");
	// The 10 kHz target is judged only where that rate ran (BENCH_RATES).
	if (std::find(rates.begin(), rates.end(), 10000) != rates.end())
		std::printf("target, at least 99 %% of the timer events raised at 10 kHz in every run: "
			    "%s without signals, %s with SIGUSR1 too\n", raised_ok ? "met" : "MISSED",
			    raised_sig_ok ? "met" : "missed");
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
	const Args args = Args::after_subcommand(argc, argv);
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
