// SPDX-License-Identifier: GPL-2.0
/*
 * A test program's process over the in-process full stack (check/stack):
 * the real driver image and board/kyra_model.c behind /dev/kyraPCI_N.
 *
 * Linked into a copy of a program with kyra_stack_link() and
 *   -Wl,--wrap=gettimeofday,--wrap=clock_gettime,--wrap=sleep,--wrap=getpid
 * it starts the stack before main, keeps a virtual clock that every
 * time-of-day read moves on by 10 us (so the programs' waits finish at
 * once and the timer ticks deterministically), and writes one trace line
 * per call the stack serves to the file named by KYRA_STACK_TRACE, then
 * "problem: ..." for each problem the stack found by the end.  A program
 * still running after ten virtual minutes is aborted, and the trace stops
 * growing at 200000 lines.
 *
 * KYRA_STACK holds comma-separated key=value settings of board 0:
 *   node=PATH      the one node, of board 0 (default /dev/kyraPCI_0..7;
 *                  none: no node)
 *   rid, serial, plx, io, irq, dac_config, adc_config   identity words
 *                  (plx and io are the BAR1 and BAR2 bases)
 *   busy=N         status reads that report busy after each command (2)
 *   stuck=WHO      dac, adc1 or adc2 never reports ready
 *   kinds=S        64 letters i/o/x for channels 1..64 (32 i, then 32 o)
 *   adc1_mv=A:B:.. the voltages on ADC1's inputs 0..7, in mV (1250 n);
 *   adc2_mv=...    on ADC2's (-1250 n); no DAC channel drives them
 *   pid=N          what getpid returns (4242)
 *   lose_every=N   every N-th signal to the process is lost (1: all)
 *   port_offset=N  added to what the timer port reads
 * Nothing is printed on standard output.
 */
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include <sys/time.h>
#include <unistd.h>

#include "kyra_stack.hpp"

extern "C" {
int __wrap_gettimeofday(struct timeval *tv, void *tz);
int __wrap_clock_gettime(clockid_t clock, struct timespec *ts);
unsigned int __wrap_sleep(unsigned int seconds);
pid_t __wrap_getpid(void);
pid_t __real_getpid(void);
}

namespace {

constexpr uint64_t kStepNs = 10000;
constexpr uint64_t kEpochNs = 1000000000ull * 1000000000ull;
/* A program that spins on past these is stuck: stop it, and its trace. */
constexpr long kTraceLines = 200000;
constexpr uint64_t kVirtualLimitNs = 600ull * 1000000000ull;

FILE *traceFile;
long traceLines;
kyra_stack::Stack *stack;

void trace(const std::string &line)
{
	if (!traceFile || ++traceLines > kTraceLines)
		return;
	std::fputs(line.c_str(), traceFile);
	std::fputc('\n', traceFile);
}

long number(const std::string &text)
{
	return std::strtol(text.c_str(), nullptr, 0);
}

/* "a:b:c" into up to eight millivolt values, as microvolts. */
void voltages(const std::string &text, int32_t (&uv)[8])
{
	size_t at = 0;

	for (int i = 0; i < 8 && at <= text.size(); i++) {
		size_t end = text.find(':', at);

		if (end == std::string::npos)
			end = text.size();
		uv[i] = int32_t(number(text.substr(at, end - at)) * 1000);
		at = end + 1;
	}
}

void kinds(const std::string &letters, kyra_board_setup &s)
{
	for (unsigned n = 0; n < 64; n++) {
		char k = n < letters.size() ? letters[n] : 'x';
		uint16_t bit = uint16_t(1u << (n & 15));

		s.iocfg[n >> 4] &= uint16_t(~bit);
		s.iocfg[4 + (n >> 4)] &= uint16_t(~bit);
		if (k == 'o')
			s.iocfg[n >> 4] |= bit;
		if (k == 'o' || k == 'i')
			s.iocfg[4 + (n >> 4)] |= bit;
	}
}

struct Settings {
	kyra_stack::Options options;
	std::string node;
	long portOffset = 0;
};

using Setter = void (*)(Settings &, const std::string &);

kyra_board_setup &board0(Settings &st)
{
	return st.options.boards[0];
}

/* Each key and what it sets. */
const std::pair<const char *, Setter> kSettings[] = {
	{"node", [](Settings &st, const std::string &v) { st.node = v; }},
	{"rid", [](Settings &st, const std::string &v) { board0(st).id = uint16_t(number(v)); }},
	{"serial", [](Settings &st, const std::string &v) { board0(st).serial = uint32_t(number(v)); }},
	{"plx", [](Settings &st, const std::string &v) { board0(st).bar1 = uint32_t(number(v)); }},
	{"io", [](Settings &st, const std::string &v) { board0(st).bar2 = uint32_t(number(v)); }},
	{"irq", [](Settings &st, const std::string &v) { board0(st).irq_line = uint8_t(number(v)); }},
	{"dac_config", [](Settings &st, const std::string &v) { board0(st).dac_config = uint16_t(number(v)); }},
	{"adc_config", [](Settings &st, const std::string &v) { board0(st).adc_config = uint16_t(number(v)); }},
	{"busy", [](Settings &st, const std::string &v) { board0(st).busy_reads = unsigned(number(v)); }},
	{"stuck", [](Settings &st, const std::string &v) {
		 kyra_board_setup &s = board0(st);

		 if (v == "dac")
			 s.dac_stuck = true;
		 else if (v == "adc1" || v == "adc2")
			 s.adc_stuck[v == "adc2"] = true;
		 else
			 std::abort();
	 }},
	{"kinds", [](Settings &st, const std::string &v) { kinds(v, board0(st)); }},
	{"adc1_mv", [](Settings &st, const std::string &v) { voltages(v, board0(st).adc_input_uv[0]); }},
	{"adc2_mv", [](Settings &st, const std::string &v) { voltages(v, board0(st).adc_input_uv[1]); }},
	{"pid", [](Settings &st, const std::string &v) { st.options.pid = int(number(v)); }},
	{"lose_every", [](Settings &st, const std::string &v) { st.options.loseEvery = unsigned(number(v)); }},
	{"port_offset", [](Settings &st, const std::string &v) { st.portOffset = number(v); }},
};

void apply(Settings &st, const std::string &key, const std::string &value)
{
	for (const auto &setting : kSettings)
		if (key == setting.first) {
			setting.second(st, value);
			return;
		}
	std::abort();	/* a misspelt setting would test nothing */
}

Settings settings()
{
	Settings st;
	kyra_board_setup &s = st.options.boards[0];
	const char *env = std::getenv("KYRA_STACK");
	std::string all = env ? env : "";

	/* The programs' reference board: 0xd000/0xd100, line 11, fixed inputs. */
	s.bar1 = 0xd000;
	s.bar2 = 0xd100;
	s.irq_line = 0xb;
	s.id = 0x5A01;
	for (int n = 0; n < 8; n++) {
		s.adc_source[0][n] = s.adc_source[1][n] = KYRA_UNWIRED;
		s.adc_input_uv[0][n] = 1250000 * n;
		s.adc_input_uv[1][n] = -1250000 * n;
	}
	st.options.pid = 4242;
	for (size_t at = 0; at < all.size();) {
		size_t end = all.find(',', at);

		if (end == std::string::npos)
			end = all.size();
		std::string item = all.substr(at, end - at);
		size_t eq = item.find('=');

		apply(st, item.substr(0, eq),
		      eq == std::string::npos ? "" : item.substr(eq + 1));
		at = end + 1;
	}
	return st;
}

void stop()
{
	for (const std::string &p : stack->finish())
		trace("problem: " + p);
	if (traceFile)
		std::fclose(traceFile);
}

/* Before main: the stack is up when the program makes its first call. */
struct Start {
	Start()
	{
		if (const char *path = std::getenv("KYRA_STACK_TRACE"))
			traceFile = std::fopen(path, "w");
		Settings st = settings();
		long offset = st.portOffset;

		st.options.trace = trace;
		if (offset)
			st.options.onPortRead = [offset](unsigned, int bar,
							 unsigned off, uint16_t v) {
				return bar == 2 && off == KYRA_PORT_TIMER ?
					       uint16_t(v + offset) : v;
			};
		stack = new kyra_stack::Stack(st.options);
		if (st.node == "none") {
			stack->no_nodes();
		} else if (!st.node.empty()) {
			stack->no_nodes();
			stack->node(st.node, 0);
		}
		std::atexit(stop);
	}
} start;

uint64_t tick()
{
	stack->advance(kStepNs);
	if (stack->now() > kVirtualLimitNs)
		std::abort();
	return kEpochNs + stack->now();
}

} // namespace

int __wrap_gettimeofday(struct timeval *tv, void *)
{
	uint64_t ns = tick();

	tv->tv_sec = time_t(ns / 1000000000u);
	tv->tv_usec = suseconds_t(ns % 1000000000u / 1000u);
	return 0;
}

int __wrap_clock_gettime(clockid_t, struct timespec *ts)
{
	uint64_t ns = tick();

	ts->tv_sec = time_t(ns / 1000000000u);
	ts->tv_nsec = long(ns % 1000000000u);
	return 0;
}

unsigned int __wrap_sleep(unsigned int seconds)
{
	trace("sleep " + std::to_string(seconds));
	stack->advance(seconds * 1000000000ull);
	return 0;
}

pid_t __wrap_getpid(void)
{
	return stack ? pid_t(stack->pid()) : __real_getpid();
}
