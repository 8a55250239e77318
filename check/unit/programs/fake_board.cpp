// SPDX-License-Identifier: GPL-2.0
/*
 * A scripted KYRA-PCI board inside the program's own process.
 *
 * Linked into a copy of a test program with
 *   -Wl,--wrap=open,--wrap=ioctl,--wrap=close,--wrap=gettimeofday,
 *   --wrap=clock_gettime,--wrap=sleep,--wrap=getpid
 * it answers the program's commands from a small register model, keeps a
 * virtual clock that every time-of-day read advances by 10 us (so the
 * programs' waits finish at once and the timer ticks deterministically),
 * raises SIGUSR1 for each timer interrupt of a registered process, and
 * writes one trace line per call to the file named by KYRA_FAKE_TRACE.
 * A program still running after ten virtual minutes is aborted, and the
 * trace stops growing at 200000 lines.
 *
 * KYRA_FAKE holds comma-separated key=value settings:
 *   node=PATH      the one path that opens (default /dev/kyraPCI_0; none: none)
 *   rid, serial, plx, io, irq, dac_config, adc_config   identity words
 *   busy=N         status reads that report busy after each command (2)
 *   stuck=WHO      dac, adc1 or adc2 never reports ready
 *   kinds=S        64 letters i/o/x for channels 1..64 (32 i, then 32 o)
 *   pid=N          what getpid returns (4242)
 *   drop_every=N   every N-th timer interrupt raises no signal
 *   port_offset=N  added to the count the timer port reports
 *   irq_off=1      timer interrupts raise no signal at all
 * Nothing is printed on standard output.
 */
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/time.h>
#include <unistd.h>

#include "kyra_ioctl.h"

extern "C" {
int __real_close(int fd);
int __wrap_open(const char *path, int flags, ...);
int __wrap_ioctl(int fd, unsigned long request, ...);
int __wrap_close(int fd);
int __wrap_gettimeofday(struct timeval *tv, void *tz);
int __wrap_clock_gettime(clockid_t clock, struct timespec *ts);
unsigned int __wrap_sleep(unsigned int seconds);
pid_t __wrap_getpid(void);
}

namespace {

constexpr int kFakeFd = 1000;
constexpr uint64_t kStepUs = 10;
/* A program that spins on past these is stuck: stop it, and its trace. */
constexpr long kTraceLines = 200000;
constexpr uint64_t kVirtualLimitUs = 600ull * 1000000ull;

struct Settings {
	std::string node = "/dev/kyraPCI_0";
	uint16_t rid = 0x5A01;
	uint16_t serial = 12345;
	uint16_t plx = 0xd000;
	uint16_t io = 0xd100;
	uint16_t irq = 0xb;
	uint16_t dacConfig = 0x00FF;
	uint16_t adcConfig = 0xFFFF;
	int busy = 2;
	std::string stuck;
	std::string kinds = std::string(32, 'i') + std::string(32, 'o');
	long pid = 4242;
	long dropEvery = 0;
	long portOffset = 0;
	bool irqOff = false;
};

struct Converter {
	int busyReads;		/* status reads left that report busy */
	bool stuck;
	uint16_t channel;
};

struct Board {
	bool open;
	uint16_t regs[128];
	Converter dac, adc[2];
	uint16_t outputs[65];	/* by channel 1..64 */
	uint64_t nowUs;
	uint64_t periodUs;	/* 0: timer stopped */
	uint64_t nextDueUs;
	uint16_t timerCount;
	uint64_t raised;
	long registeredPid;
	bool interruptsOn;
};

Settings settings;
Board board;
FILE *traceFile;
long traceLines;
uint64_t startUs;
bool ready;

long number(const std::string &text)
{
	return std::strtol(text.c_str(), nullptr, 0);
}

void setUp()
{
	if (ready)
		return;
	ready = true;
	if (const char *path = std::getenv("KYRA_FAKE_TRACE"))
		traceFile = std::fopen(path, "w");
	std::string all = std::getenv("KYRA_FAKE") ? std::getenv("KYRA_FAKE") : "";
	size_t at = 0;
	while (at < all.size()) {
		size_t end = all.find(',', at);
		if (end == std::string::npos)
			end = all.size();
		std::string item = all.substr(at, end - at);
		at = end + 1;
		size_t eq = item.find('=');
		std::string key = item.substr(0, eq);
		std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
		if (key == "node")
			settings.node = value == "none" ? "" : value;
		else if (key == "rid")
			settings.rid = number(value);
		else if (key == "serial")
			settings.serial = number(value);
		else if (key == "plx")
			settings.plx = number(value);
		else if (key == "io")
			settings.io = number(value);
		else if (key == "irq")
			settings.irq = number(value);
		else if (key == "dac_config")
			settings.dacConfig = number(value);
		else if (key == "adc_config")
			settings.adcConfig = number(value);
		else if (key == "busy")
			settings.busy = number(value);
		else if (key == "stuck")
			settings.stuck = value;
		else if (key == "kinds")
			settings.kinds = value;
		else if (key == "pid")
			settings.pid = number(value);
		else if (key == "drop_every")
			settings.dropEvery = number(value);
		else if (key == "port_offset")
			settings.portOffset = number(value);
		else if (key == "irq_off")
			settings.irqOff = number(value) != 0;
		else
			std::abort();	/* a misspelt setting would test nothing */
	}
	settings.kinds.resize(64, 'x');
	board.regs[0] = settings.rid;
	board.dac.stuck = settings.stuck == "dac";
	board.adc[0].stuck = settings.stuck == "adc1";
	board.adc[1].stuck = settings.stuck == "adc2";
	board.nowUs = 1000000000ull * 1000000ull;
	startUs = board.nowUs;
}

void trace(const char *format, ...)
{
	if (!traceFile || ++traceLines > kTraceLines)
		return;
	va_list args;
	va_start(args, format);
	std::vfprintf(traceFile, format, args);
	va_end(args);
	std::fputc('\n', traceFile);
}

/* Timer interrupt: counted by the timer port, signalled if registered. */
void fire()
{
	board.timerCount++;
	board.raised++;
	if (settings.irqOff || !board.interruptsOn)
		return;
	if (board.registeredPid != (settings.pid & 0xFFFF))
		return;
	if (settings.dropEvery && board.raised % settings.dropEvery == 0)
		return;
	std::raise(SIGUSR1);
}

void advance(uint64_t us)
{
	uint64_t target = board.nowUs + us;

	while (board.periodUs && board.nextDueUs <= target) {
		board.nowUs = board.nextDueUs;
		board.nextDueUs += board.periodUs;
		fire();
	}
	board.nowUs = target;
	if (board.nowUs - startUs > kVirtualLimitUs)
		std::abort();
}

void writeRegister(uint16_t reg, uint16_t value)
{
	reg &= 127;
	board.regs[reg] = value;
	if (reg == 1) {
		/* 0x6300 counts register 18 + 1 ticks, 0x2300 register 2 + 1. */
		if (value == 0x6300)
			board.periodUs = board.regs[18] + 1u;
		else if (value == 0x2300)
			board.periodUs = board.regs[2] + 1u;
		else
			board.periodUs = 0;
		board.nextDueUs = board.nowUs + board.periodUs;
	} else if (reg == 117 && value == 10) {
		board.timerCount = 0;
	}
}

/* A command to a converter: it reports busy for the next reads. */
void command(Converter &c)
{
	c.busyReads = settings.busy;
}

/* One status read: busy while reads are left or the converter is stuck. */
bool busy(Converter &c)
{
	if (c.stuck)
		return true;
	if (c.busyReads > 0) {
		c.busyReads--;
		return true;
	}
	return false;
}

uint16_t adcState(Converter &c)
{
	return busy(c) ? 0x8001 : 0;
}

/* ADC1 channel n reads 1.25 n V in the +/-10 V range, ADC2 -1.25 n V. */
uint16_t adcResult(int which)
{
	uint16_t n = board.adc[which].channel & 7;
	return which == 0 ? 0xE000 | (4096 + 512 * n) : 0xA000 | (4096 - 512 * n);
}

char kind(uint16_t channel)
{
	return channel >= 1 && channel <= 64 ? settings.kinds[channel - 1] : 'x';
}

/* Output 32 + k drives input k. */
uint16_t input(uint16_t channel)
{
	if (kind(channel) != 'i' || channel > 32)
		return 0;
	return kind(channel + 32) == 'o' ? board.outputs[channel + 32] : 0;
}

struct Command {
	unsigned long code;
	const char *name;
	int wordsIn;		/* words the trace shows */
};

const Command commands[] = {
	{ IOCTL_READ_REGISTER, "READ_REGISTER", 1 },
	{ IOCTL_WRITE_REGISTER, "WRITE_REGISTER", 2 },
	{ IOCTL_READ_RESOURCES, "READ_RESOURCES", 0 },
	{ IOCTL_READ_SERIAL_NUMBER, "READ_SERIAL_NUMBER", 0 },
	{ IOCTL_READ_TIMER_PORT, "READ_TIMER_PORT", 0 },
	{ IOCTL_REGISTER_PROCESS, "REGISTER_PROCESS", 1 },
	{ IOCTL_WRITE_REG18, "WRITE_REG18", 1 },
	{ IOCTL_WRITE_REG2, "WRITE_REG2", 1 },
	{ IOCTL_DISABLE_INTERRUPTS, "DISABLE_INTERRUPTS", 0 },
	{ IOCTL_READ_DI_MAP, "READ_DI_MAP", 0 },
	{ IOCTL_READ_DO_MAP, "READ_DO_MAP", 0 },
	{ IOCTL_READ_CHANNEL_KIND, "READ_CHANNEL_KIND", 1 },
	{ IOCTL_SET_DO, "SET_DO", 1 },
	{ IOCTL_CLEAR_DO, "CLEAR_DO", 1 },
	{ IOCTL_READ_DI, "READ_DI", 1 },
	{ IOCTL_READ_DAC_CONFIG, "READ_DAC_CONFIG", 0 },
	{ IOCTL_READ_ADC_CONFIG, "READ_ADC_CONFIG", 0 },
	{ IOCTL_WRITE_REG3, "WRITE_REG3", 1 },
	{ IOCTL_WRITE_REG4, "WRITE_REG4", 1 },
	{ IOCTL_WRITE_REG5, "WRITE_REG5", 1 },
	{ IOCTL_READ_REG5, "READ_REG5", 0 },
	{ IOCTL_ADC1_SET_RANGE_ONE, "ADC1_SET_RANGE_ONE", 2 },
	{ IOCTL_ADC1_SET_CHANNEL_MODE, "ADC1_SET_CHANNEL_MODE", 3 },
	{ IOCTL_ADC1_START, "ADC1_START", 0 },
	{ IOCTL_READ_REG7, "READ_REG7", 0 },
	{ IOCTL_READ_REG6, "READ_REG6", 0 },
	{ IOCTL_ADC2_SET_RANGE_ONE, "ADC2_SET_RANGE_ONE", 2 },
	{ IOCTL_ADC2_SET_CHANNEL_MODE, "ADC2_SET_CHANNEL_MODE", 3 },
	{ IOCTL_ADC2_START, "ADC2_START", 0 },
	{ IOCTL_READ_REG17, "READ_REG17", 0 },
	{ IOCTL_READ_REG16, "READ_REG16", 0 },
};

void traceCommand(unsigned long code, const uint16_t *w)
{
	for (const Command &c : commands) {
		if (c.code != code)
			continue;
		if (c.wordsIn == 0)
			trace("%s", c.name);
		else if (c.wordsIn == 1)
			trace("%s %u", c.name, w[0]);
		else if (c.wordsIn == 2)
			trace("%s %u %u", c.name, w[0], w[1]);
		else
			trace("%s %u %u %u", c.name, w[0], w[1], w[2]);
		return;
	}
	trace("UNKNOWN 0x%lx", code);
}

void execute(unsigned long code, uint16_t *w)
{
	switch (code) {
	case IOCTL_READ_REGISTER: w[0] = board.regs[w[0] & 127]; break;
	case IOCTL_WRITE_REGISTER: writeRegister(w[0], w[1]); break;
	case IOCTL_READ_RESOURCES:
		w[0] = settings.plx;
		w[1] = settings.io;
		w[2] = settings.irq;
		break;
	case IOCTL_READ_SERIAL_NUMBER: w[0] = settings.serial; break;
	case IOCTL_READ_TIMER_PORT: w[0] = static_cast<uint16_t>(board.timerCount + settings.portOffset); break;
	case IOCTL_REGISTER_PROCESS:
		board.registeredPid = w[0];
		board.interruptsOn = true;
		break;
	case IOCTL_WRITE_REG18: board.regs[18] = w[0]; break;
	case IOCTL_WRITE_REG2: board.regs[2] = w[0]; break;
	case IOCTL_DISABLE_INTERRUPTS: board.interruptsOn = false; break;
	case IOCTL_READ_DI_MAP:
		for (uint16_t k = 0; k < 64; k++)
			w[k] = kind(k + 1) == 'i';
		break;
	case IOCTL_READ_DO_MAP:
		for (uint16_t k = 0; k < 64; k++)
			w[k] = kind(k + 1) == 'o';
		break;
	case IOCTL_READ_CHANNEL_KIND:
		if (w[0] >= 1 && w[0] <= 64)
			w[0] = kind(w[0]) == 'i' ? 1 : kind(w[0]) == 'o' ? 2 : 0;
		break;
	case IOCTL_SET_DO:
	case IOCTL_CLEAR_DO:
		if (kind(w[0]) == 'o')
			board.outputs[w[0]] = code == IOCTL_SET_DO;
		break;
	case IOCTL_READ_DI: w[0] = input(w[0]); break;
	case IOCTL_READ_DAC_CONFIG: w[0] = settings.dacConfig; break;
	case IOCTL_READ_ADC_CONFIG: w[0] = settings.adcConfig; break;
	case IOCTL_WRITE_REG3:
	case IOCTL_WRITE_REG4: command(board.dac); break;
	case IOCTL_WRITE_REG5: break;
	case IOCTL_READ_REG5: w[0] = busy(board.dac) ? 0x0080 : 0x0001; break;
	case IOCTL_ADC1_SET_RANGE_ONE:
	case IOCTL_ADC1_START:
		command(board.adc[0]);
		w[0] = adcState(board.adc[0]);
		break;
	case IOCTL_ADC1_SET_CHANNEL_MODE:
		board.adc[0].channel = w[0];
		command(board.adc[0]);
		w[0] = adcState(board.adc[0]);
		break;
	case IOCTL_READ_REG7: w[0] = adcState(board.adc[0]); break;
	case IOCTL_READ_REG6: w[0] = adcResult(0); break;
	case IOCTL_ADC2_SET_RANGE_ONE:
	case IOCTL_ADC2_START:
		command(board.adc[1]);
		w[0] = adcState(board.adc[1]);
		break;
	case IOCTL_ADC2_SET_CHANNEL_MODE:
		board.adc[1].channel = w[0];
		command(board.adc[1]);
		w[0] = adcState(board.adc[1]);
		break;
	case IOCTL_READ_REG17: w[0] = adcState(board.adc[1]); break;
	case IOCTL_READ_REG16: w[0] = adcResult(1); break;
	}
}

} // namespace

int __wrap_open(const char *path, int flags, ...)
{
	setUp();
	trace("open %s %d", path, flags);
	if (board.open || settings.node.empty() || settings.node != path) {
		errno = board.open ? EPERM : ENOENT;
		return -1;
	}
	board.open = true;
	return kFakeFd;
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
	setUp();
	va_list args;
	va_start(args, request);
	auto *words = static_cast<uint16_t *>(va_arg(args, void *));
	va_end(args);
	if (fd != kFakeFd || !board.open) {
		trace("ioctl on fd %d", fd);
		errno = EBADF;
		return -1;
	}
	traceCommand(request, words);
	execute(request, words);
	return 0;
}

int __wrap_close(int fd)
{
	setUp();
	if (fd != kFakeFd)
		return __real_close(fd);
	trace("close");
	board.open = false;
	return 0;
}

int __wrap_gettimeofday(struct timeval *tv, void *)
{
	setUp();
	advance(kStepUs);
	tv->tv_sec = static_cast<time_t>(board.nowUs / 1000000u);
	tv->tv_usec = static_cast<suseconds_t>(board.nowUs % 1000000u);
	return 0;
}

int __wrap_clock_gettime(clockid_t, struct timespec *ts)
{
	setUp();
	advance(kStepUs);
	ts->tv_sec = static_cast<time_t>(board.nowUs / 1000000u);
	ts->tv_nsec = static_cast<long>(board.nowUs % 1000000u) * 1000;
	return 0;
}

unsigned int __wrap_sleep(unsigned int seconds)
{
	setUp();
	trace("sleep %u", seconds);
	advance(seconds * 1000000ull);
	return 0;
}

pid_t __wrap_getpid(void)
{
	setUp();
	return static_cast<pid_t>(settings.pid);
}
