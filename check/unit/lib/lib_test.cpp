// SPDX-License-Identifier: GPL-2.0-only
/*
 * The access library against a recording driver.
 *
 * The test links the shipped libKYRA-PCI_LNX.a with -Wl,--wrap=ioctl: every
 * ioctl the library makes lands in __wrap_ioctl below.  On the recording
 * driver's descriptor it plays the driver: it knows how many words each command
 * reads, records them as they stand at the call, and on success writes word
 * 0 for the commands that return a word; a failing call writes nothing and
 * returns -1 with EFAULT, as the driver's failed copy does.  Any other
 * descriptor goes to the real ioctl.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kyra_command_list.h"
#include "kyra_ioctl.h"
#include "libKYRA-PCI_LNX.h"

// The linker's wrap option matches plain symbol names, hence the C linkage. It sends calls to
// ioctl to the __wrap_ name and resolves the __real_ name to the C library's function.
extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...);

namespace {

constexpr int kBoard = 4093;	/* the recording driver's descriptor; never open */
constexpr int kFail = -1;

/* The driver's view of each command, from the test side's list. */
struct Command {
	const char *name;
	// Also the number of words copied from the caller's block at each call, so a count too large
	// would read past the library's block.
	unsigned words;		/* words 0.. the command reads or fills */
	bool returns_word;	/* word 0 is written back on success */
};

// The block is as long as the larger of the two counts, because input and output share the same
// words. A command with 4 words in and 1 out gets words = 4 and returns_word = true; one with 0 in
// and 1 out gets words = 1, so even its unfilled word is recorded.
#define KYRA_CMD(name, in, out) \
	{ IOCTL_##name, { "IOCTL_" #name, (in) > (out) ? (in) : (out), (out) > 0 } },
// Keyed by request code. If two commands in the list had the same code, the map would keep one of
// them without a complaint.
const std::map<unsigned long, Command> kDriver = { KYRA_COMMANDS(KYRA_CMD) };
#undef KYRA_CMD

/* One command as a row expects it, and how the driver answers it. */
struct Step {
	unsigned long code;
	// A word left for the driver is expected as 0, so the library has to clear it before the call.
	// The pattern from scribble_stack would show up here otherwise.
	std::vector<uint16_t> in;	/* the words at the call; 0 where left for the driver */
	// Also given in some failing steps, where it is never written. It is chosen there so that a
	// library that did see it would give a different result.
	uint16_t out = 0;		/* word 0 written back, for commands that return one */
	int result = 0;			/* 0, or kFail: nothing written, errno EFAULT */
};

struct Call {
	unsigned long code;
	// Kept for comparing addresses. Once the library function has returned, its block may be gone,
	// so this must not be dereferenced; the words are kept in the copy below.
	uint16_t *block;
	std::vector<uint16_t> in;
};

/* The driver of the current test: answers the steps in turn, records the calls. */
struct RecordingDriver {
	std::vector<Step> script;
	std::vector<Call> calls;

	// Records first and answers second, so the recorded words are those the library passed in,
	// even when word 0 is overwritten a moment later.
	int ioctl(unsigned long code, uint16_t *block)
	{
		const auto cmd = kDriver.find(code);
		// An unknown code counts as 0 words: the block is not touched, and the call is still
		// recorded and fails the comparison under its hexadecimal code.
		const unsigned words = cmd == kDriver.end() ? 0 : cmd->second.words;
		calls.push_back({ code, block, std::vector<uint16_t>(block, block + words) });

		// The current call is already in the list, hence the minus one: the first call sees size 1
		// and takes script[0]. Calls beyond the script succeed with word 0 = 0, so a surplus call
		// ends up as a readable mismatch and not as an access out of range.
		const Step answer = calls.size() <= script.size() ? script[calls.size() - 1] : Step{};
		// Returns before the block is written. Rows with kFail rely on this: the library then
		// finds in word 0 what it put there itself.
		if (answer.result != 0) {
			errno = EFAULT;
			return answer.result;
		}
		if (cmd != kDriver.end() && cmd->second.returns_word)
			block[0] = answer.out;
		return 0;
	}
};

// A global, because the wrapped ioctl has no other way to reach the fixture. It points into the
// running LibTest and is null outside one, when calls go to the real ioctl.
RecordingDriver *driver;

// Falls back to the code in hexadecimal when the command is not in the list, so a wrong request
// can still be read in a failure message.
std::string command_name(unsigned long code)
{
	const auto cmd = kDriver.find(code);
	char buf[32];
	std::snprintf(buf, sizeof(buf), "0x%08lX", code);
	return cmd == kDriver.end() ? buf : cmd->second.name;
}

/* "IOCTL_WRITE_REG4 {12}": a command as the driver saw it. */
std::string show(unsigned long code, const std::vector<uint16_t> &words)
{
	std::string s = command_name(code) + " {";
	for (size_t i = 0; i < words.size(); i++) {
		char buf[16];
		// Words print in hexadecimal, so a recorded 12 reads 0xC. Expected and actual calls both
		// pass through here, which keeps their texts comparable.
		std::snprintf(buf, sizeof(buf), "%s0x%X", i ? ", " : "", words[i]);
		s += buf;
	}
	return s + "}";
}

/*
 * Leaves a pattern on the stack below the caller, where the library's
 * blocks are about to live: a word the library forgets to set shows it.
 */
__attribute__((noinline)) void scribble_stack()
{
	// Volatile stops the compiler from dropping writes nobody reads. As the function is not
	// inlined, the array's stack space is free again on return and the next call's frame falls on
	// it; a forgotten word then reads 0xA5A5.
	volatile unsigned char junk[16384];
	for (volatile unsigned char &b : junk)
		b = 0xA5;
}

class LibTest : public testing::Test {
protected:
	// googletest builds a new fixture for each test, so script and calls start empty. A test that
	// runs several functions in a loop has to clear it itself.
	RecordingDriver board;

	void SetUp() override { driver = &board; }
	// The board dies with the fixture, so the pointer must not outlive it.
	void TearDown() override { driver = nullptr; }
};

} // namespace

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	// Always fetched as a pointer, so a caller has to pass a third argument. The commands tested
	// here all hand over a block.
	void *arg = va_arg(ap, void *);
	va_end(ap);
	// A descriptor other than kBoard is passed on even while a test driver is set; the
	// closed-descriptor test depends on that.
	if (fd != kBoard || !driver)
		return __real_ioctl(fd, request, arg);
	return driver->ioctl(request, static_cast<uint16_t *>(arg));
}

namespace {

/* ---- Commands, blocks and results ------------------------------------- */

struct Row {
	const char *name;
	// Widening to long keeps a word of 0xFFFF (65535) apart from a result of -1.
	long (*call)(int fd);	/* the function under test, its result widened */
	// The calls in the order they must be made. Each step serves both as the expectation and as
	// the driver's answer.
	std::vector<Step> steps;
	long result;
};

// googletest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const Row &row, std::ostream *os)
{
	*os << row.name;
}

class Commands : public LibTest, public testing::WithParamInterface<Row> {};

TEST_P(Commands, IssuesItsBlocksAndDerivesItsResult)
{
	const Row &row = GetParam();
	// The answers must be in place before the call, as the driver takes them by position.
	board.script = row.steps;

	// Comes directly before the call under test. Any call in between could overwrite the pattern
	// on the stack.
	scribble_stack();
	const long result = row.call(kBoard);

	// Comparing lists of text checks number, order, codes and words at once, and a failure prints
	// the commands by name. What the driver writes back is not listed; it shows in the result
	// below.
	std::vector<std::string> want, got;
	for (const Step &s : row.steps)
		want.push_back(show(s.code, s.in));
	for (const Call &c : board.calls)
		got.push_back(show(c.code, c.in));
	EXPECT_EQ(want, got);
	EXPECT_EQ(row.result, result);
}

// googletest takes letters, digits and underscores in these names, and they must be unique within
// a group.
std::string row_name(const testing::TestParamInfo<Row> &info)
{
	return info.param.name;
}

// Variadic because the commas inside the braces of a row would otherwise split it into several
// macro arguments.
#define ROWS(group, ...) \
	INSTANTIATE_TEST_SUITE_P(group, Commands, testing::ValuesIn(std::vector<Row>{ __VA_ARGS__ }), row_name)

/* Wider than the parameter: the caller's int reaches the board modulo 65536. */
int wide(int v)
{
	return v;
}

// Three separate commands whose order is fixed, with the result taken from the third alone:
// failures of the first two still give 0, a failure of the third gives -1. Arguments are cut to 16
// bits, so 5 + 65536 = 65541 arrives as 5.
ROWS(Timer,
	{ "three_writes_in_order", [](int fd) -> long { return init_tmr(fd, 0x1234, 10, 0xBEEF); },
	  { { IOCTL_WRITE_REG18, { 0x1234 } }, { IOCTL_WRITE_TIMER_PORT, { 10 } },
	    { IOCTL_WRITE_REG2, { 0xBEEF } } }, 0 },
	{ "wide_argument_arrives_cut", [](int fd) -> long { return init_tmr(fd, wide(5 + 65536), 0, 0); },
	  { { IOCTL_WRITE_REG18, { 5 } }, { IOCTL_WRITE_TIMER_PORT, { 0 } }, { IOCTL_WRITE_REG2, { 0 } } }, 0 },
	{ "earlier_failures_do_not_stop_it", [](int fd) -> long { return init_tmr(fd, 1, 2, 3); },
	  { { IOCTL_WRITE_REG18, { 1 }, 0, kFail }, { IOCTL_WRITE_TIMER_PORT, { 2 }, 0, kFail },
	    { IOCTL_WRITE_REG2, { 3 } } }, 0 },
	{ "returns_the_third_result", [](int fd) -> long { return init_tmr(fd, 1, 2, 3); },
	  { { IOCTL_WRITE_REG18, { 1 } }, { IOCTL_WRITE_TIMER_PORT, { 2 } },
	    { IOCTL_WRITE_REG2, { 3 }, 0, kFail } }, -1 });

// The word comes back with no mask applied. The converter further down rejects codes above 8191,
// so a caller has to cut a result such as 0xE123 to its low 13 bits, 0x0123, before converting it.
// A failed read leaves the cleared word alone and gives 0.
ROWS(AdcWords,
	{ "configuration_unmasked", [](int fd) -> long { return adc_read_configuration(fd); },
	  { { IOCTL_READ_ADC_CONFIG, { 0 }, 0xFFFF } }, 0xFFFF },
	{ "configuration_failed_read_is_0", [](int fd) -> long { return adc_read_configuration(fd); },
	  { { IOCTL_READ_ADC_CONFIG, { 0 }, 0xFFFF, kFail } }, 0 },
	{ "adc1_result_keeps_top_bits", [](int fd) -> long { return adc1_channel_read(fd); },
	  { { IOCTL_READ_REG6, { 0 }, 0xE123 } }, 0xE123 },
	{ "adc1_result_failed_read_is_0", [](int fd) -> long { return adc1_channel_read(fd); },
	  { { IOCTL_READ_REG6, { 0 }, 0xE123, kFail } }, 0 },
	{ "adc2_result_keeps_top_bits", [](int fd) -> long { return adc2_channel_read(fd); },
	  { { IOCTL_READ_REG16, { 0 }, 0xFFFF } }, 0xFFFF },
	{ "adc2_result_failed_read_is_0", [](int fd) -> long { return adc2_channel_read(fd); },
	  { { IOCTL_READ_REG16, { 0 }, 0x1FFF, kFail } }, 0 });

// Any bit set in the word counts as busy and is reduced to exactly 1. The rows with 0x0100 and
// 0x8000 catch a result cut to 8 bits, which would turn them into 0. After a failed read the word
// is still the 0 it was cleared to, which means idle.
ROWS(AdcState,
	{ "adc1_idle", [](int fd) -> long { return adc1_read_state(fd); },
	  { { IOCTL_READ_REG7, { 0 }, 0x0000 } }, 0 },
	{ "adc1_busy_bit0", [](int fd) -> long { return adc1_read_state(fd); },
	  { { IOCTL_READ_REG7, { 0 }, 0x0001 } }, 1 },
	{ "adc1_busy_bit8", [](int fd) -> long { return adc1_read_state(fd); },
	  { { IOCTL_READ_REG7, { 0 }, 0x0100 } }, 1 },
	{ "adc1_busy_top_bit", [](int fd) -> long { return adc1_read_state(fd); },
	  { { IOCTL_READ_REG7, { 0 }, 0x8000 } }, 1 },
	{ "adc1_failed_read_is_idle", [](int fd) -> long { return adc1_read_state(fd); },
	  { { IOCTL_READ_REG7, { 0 }, 0xFFFF, kFail } }, 0 },
	{ "adc2_idle", [](int fd) -> long { return adc2_read_state(fd); },
	  { { IOCTL_READ_REG17, { 0 }, 0x0000 } }, 0 },
	{ "adc2_busy_bit8", [](int fd) -> long { return adc2_read_state(fd); },
	  { { IOCTL_READ_REG17, { 0 }, 0x0100 } }, 1 },
	{ "adc2_failed_read_is_idle", [](int fd) -> long { return adc2_read_state(fd); },
	  { { IOCTL_READ_REG17, { 0 }, 0xFFFF, kFail } }, 0 },
	{ "adc1_start_idle", [](int fd) -> long { return adc1_channel_pusk(fd); },
	  { { IOCTL_ADC1_START, { 0 }, 0x0000 } }, 0 },
	{ "adc1_start_busy", [](int fd) -> long { return adc1_channel_pusk(fd); },
	  { { IOCTL_ADC1_START, { 0 }, 0x0400 } }, 1 },
	{ "adc1_start_failed_is_idle", [](int fd) -> long { return adc1_channel_pusk(fd); },
	  { { IOCTL_ADC1_START, { 0 }, 0xFFFF, kFail } }, 0 },
	{ "adc2_start_busy", [](int fd) -> long { return adc2_channel_pusk(fd); },
	  { { IOCTL_ADC2_START, { 0 }, 0x0002 } }, 1 },
	{ "adc2_start_failed_is_idle", [](int fd) -> long { return adc2_channel_pusk(fd); },
	  { { IOCTL_ADC2_START, { 0 }, 0xFFFF, kFail } }, 0 });

/* Ranges handed over by the rows below; the first word decides a failed call. */
const uint16_t kRanges[4] = { 2, 0, 3, 1 };
// Every word but the first is nonzero, so a result taken from any other word would come out as 1
// where the rows expect 0.
const uint16_t kRangesFirst0[4] = { 0, 3, 3, 3 };

// Word 0 carries the first argument in and the busy word out. When the call fails the argument is
// still there and decides the result: ranges { 2, 0, 3, 1 } give 1, { 0, 3, 3, 3 } give 0. For the
// one-channel and channel-mode commands the channel number plays this part, so a failure on
// channel 2 gives 1 and on channel 0 gives 0.
ROWS(AdcSetup,
	{ "adc1_ranges_0_3_idle", [](int fd) -> long { return adc1_set_range_channels_0_3(fd, kRanges); },
	  { { IOCTL_ADC1_SET_RANGE_0_3, { 2, 0, 3, 1 }, 0 } }, 0 },
	{ "adc1_ranges_0_3_busy", [](int fd) -> long { return adc1_set_range_channels_0_3(fd, kRanges); },
	  { { IOCTL_ADC1_SET_RANGE_0_3, { 2, 0, 3, 1 }, 0x0100 } }, 1 },
	{ "adc1_ranges_0_3_failed_first_range_set",
	  [](int fd) -> long { return adc1_set_range_channels_0_3(fd, kRanges); },
	  { { IOCTL_ADC1_SET_RANGE_0_3, { 2, 0, 3, 1 }, 0, kFail } }, 1 },
	{ "adc1_ranges_0_3_failed_first_range_0",
	  [](int fd) -> long { return adc1_set_range_channels_0_3(fd, kRangesFirst0); },
	  { { IOCTL_ADC1_SET_RANGE_0_3, { 0, 3, 3, 3 }, 0xFFFF, kFail } }, 0 },
	{ "adc1_ranges_4_7_busy", [](int fd) -> long { return adc1_set_range_channels_4_7(fd, kRanges); },
	  { { IOCTL_ADC1_SET_RANGE_4_7, { 2, 0, 3, 1 }, 0x8000 } }, 1 },
	{ "adc1_ranges_4_7_failed_first_range_0",
	  [](int fd) -> long { return adc1_set_range_channels_4_7(fd, kRangesFirst0); },
	  { { IOCTL_ADC1_SET_RANGE_4_7, { 0, 3, 3, 3 }, 0xFFFF, kFail } }, 0 },
	{ "adc2_ranges_0_3_idle", [](int fd) -> long { return adc2_set_range_channels_0_3(fd, kRanges); },
	  { { IOCTL_ADC2_SET_RANGE_0_3, { 2, 0, 3, 1 }, 0 } }, 0 },
	{ "adc2_ranges_0_3_failed_first_range_set",
	  [](int fd) -> long { return adc2_set_range_channels_0_3(fd, kRanges); },
	  { { IOCTL_ADC2_SET_RANGE_0_3, { 2, 0, 3, 1 }, 0, kFail } }, 1 },
	{ "adc2_ranges_4_7_busy", [](int fd) -> long { return adc2_set_range_channels_4_7(fd, kRanges); },
	  { { IOCTL_ADC2_SET_RANGE_4_7, { 2, 0, 3, 1 }, 0x0001 } }, 1 },
	{ "adc2_ranges_4_7_failed_first_range_set",
	  [](int fd) -> long { return adc2_set_range_channels_4_7(fd, kRanges); },
	  { { IOCTL_ADC2_SET_RANGE_4_7, { 2, 0, 3, 1 }, 0, kFail } }, 1 },
	{ "adc1_one_range_idle", [](int fd) -> long { return adc1_set_range_one_channel(fd, 2, 1); },
	  { { IOCTL_ADC1_SET_RANGE_ONE, { 2, 1 }, 0 } }, 0 },
	{ "adc1_one_range_busy", [](int fd) -> long { return adc1_set_range_one_channel(fd, 2, 1); },
	  { { IOCTL_ADC1_SET_RANGE_ONE, { 2, 1 }, 0x0004 } }, 1 },
	{ "adc1_one_range_failed_channel_set", [](int fd) -> long { return adc1_set_range_one_channel(fd, 2, 1); },
	  { { IOCTL_ADC1_SET_RANGE_ONE, { 2, 1 }, 0, kFail } }, 1 },
	{ "adc1_one_range_failed_channel_0", [](int fd) -> long { return adc1_set_range_one_channel(fd, 0, 3); },
	  { { IOCTL_ADC1_SET_RANGE_ONE, { 0, 3 }, 0xFFFF, kFail } }, 0 },
	{ "adc2_one_range_busy", [](int fd) -> long { return adc2_set_range_one_channel(fd, 7, 2); },
	  { { IOCTL_ADC2_SET_RANGE_ONE, { 7, 2 }, 0x0100 } }, 1 },
	{ "adc2_one_range_failed_channel_0", [](int fd) -> long { return adc2_set_range_one_channel(fd, 0, 2); },
	  { { IOCTL_ADC2_SET_RANGE_ONE, { 0, 2 }, 0xFFFF, kFail } }, 0 },
	{ "adc1_channel_mode_idle",
	  [](int fd) -> long { return adc1_set_channel_number_and_mode(fd, 5, 0, 1); },
	  { { IOCTL_ADC1_SET_CHANNEL_MODE, { 5, 0, 1 }, 0 } }, 0 },
	{ "adc1_channel_mode_busy",
	  [](int fd) -> long { return adc1_set_channel_number_and_mode(fd, 5, 0, 1); },
	  { { IOCTL_ADC1_SET_CHANNEL_MODE, { 5, 0, 1 }, 0x1000 } }, 1 },
	{ "adc1_channel_mode_failed_channel_set",
	  [](int fd) -> long { return adc1_set_channel_number_and_mode(fd, 5, 0, 1); },
	  { { IOCTL_ADC1_SET_CHANNEL_MODE, { 5, 0, 1 }, 0, kFail } }, 1 },
	{ "adc1_channel_mode_failed_channel_0",
	  [](int fd) -> long { return adc1_set_channel_number_and_mode(fd, 0, 1, 1); },
	  { { IOCTL_ADC1_SET_CHANNEL_MODE, { 0, 1, 1 }, 0xFFFF, kFail } }, 0 },
	{ "adc2_channel_mode_busy",
	  [](int fd) -> long { return adc2_set_channel_number_and_mode(fd, 3, 1, 0); },
	  { { IOCTL_ADC2_SET_CHANNEL_MODE, { 3, 1, 0 }, 0x0010 } }, 1 },
	{ "adc2_channel_mode_failed_channel_set",
	  [](int fd) -> long { return adc2_set_channel_number_and_mode(fd, 3, 1, 0); },
	  { { IOCTL_ADC2_SET_CHANNEL_MODE, { 3, 1, 0 }, 0, kFail } }, 1 });

// Unlike the ADC states, busy here is bit 7 alone: 0x0080 gives 1, while 0xFF7F, with every other
// bit set, gives 0. The configuration word again passes through unmasked.
ROWS(DacWords,
	{ "state_bit7_busy", [](int fd) -> long { return dac_read_state(fd); },
	  { { IOCTL_READ_REG5, { 0 }, 0x0080 } }, 1 },
	{ "state_other_bits_idle", [](int fd) -> long { return dac_read_state(fd); },
	  { { IOCTL_READ_REG5, { 0 }, 0xFF7F } }, 0 },
	{ "state_failed_read_is_idle", [](int fd) -> long { return dac_read_state(fd); },
	  { { IOCTL_READ_REG5, { 0 }, 0x0080, kFail } }, 0 },
	{ "configuration_unmasked", [](int fd) -> long { return dac_read_configuration(fd); },
	  { { IOCTL_READ_DAC_CONFIG, { 0 }, 0xABFF } }, 0xABFF },
	{ "configuration_failed_read_is_0", [](int fd) -> long { return dac_read_configuration(fd); },
	  { { IOCTL_READ_DAC_CONFIG, { 0 }, 0x00FF, kFail } }, 0 });

/* The status read of a function prepare lands in the word that held the function code. */
ROWS(DacPrepare,
	{ "range_a_busy", [](int fd) -> long { return dac_prepare_write_range_registerA(fd, 0x1234); },
	  { { IOCTL_WRITE_REG3, { 0x1234 } }, { IOCTL_WRITE_REG4, { 12 } }, { IOCTL_READ_REG5, { 12 }, 0x80 } }, 1 },
	{ "range_a_idle", [](int fd) -> long { return dac_prepare_write_range_registerA(fd, 0x1234); },
	  { { IOCTL_WRITE_REG3, { 0x1234 } }, { IOCTL_WRITE_REG4, { 12 } }, { IOCTL_READ_REG5, { 12 }, 0x7F } }, 0 },
	{ "range_a_failed_status_is_idle",
	  [](int fd) -> long { return dac_prepare_write_range_registerA(fd, 0xFFFF); },
	  { { IOCTL_WRITE_REG3, { 0xFFFF } }, { IOCTL_WRITE_REG4, { 12 } },
	    { IOCTL_READ_REG5, { 12 }, 0x80, kFail } }, 0 },
	{ "range_a_failed_writes_do_not_stop_it",
	  [](int fd) -> long { return dac_prepare_write_range_registerA(fd, 7); },
	  { { IOCTL_WRITE_REG3, { 7 }, 0, kFail }, { IOCTL_WRITE_REG4, { 12 }, 0, kFail },
	    { IOCTL_READ_REG5, { 12 }, 0x80 } }, 1 },
	{ "range_b_busy", [](int fd) -> long { return dac_prepare_write_range_registerB(fd, 0x0003); },
	  { { IOCTL_WRITE_REG3, { 0x0003 } }, { IOCTL_WRITE_REG4, { 10 } }, { IOCTL_READ_REG5, { 10 }, 0xFF } }, 1 },
	{ "range_b_failed_status_is_idle",
	  [](int fd) -> long { return dac_prepare_write_range_registerB(fd, 0x0080); },
	  { { IOCTL_WRITE_REG3, { 0x0080 } }, { IOCTL_WRITE_REG4, { 10 } },
	    { IOCTL_READ_REG5, { 10 }, 0x80, kFail } }, 0 },
	{ "clear_code_idle", [](int fd) -> long { return dac_prepare_write_clr_code_register(fd, 0x2000); },
	  { { IOCTL_WRITE_REG3, { 0x2000 } }, { IOCTL_WRITE_REG4, { 1 } }, { IOCTL_READ_REG5, { 1 }, 0x00 } }, 0 },
	{ "clear_code_failed_status_is_idle",
	  [](int fd) -> long { return dac_prepare_write_clr_code_register(fd, 0x0080); },
	  { { IOCTL_WRITE_REG3, { 0x0080 } }, { IOCTL_WRITE_REG4, { 1 } },
	    { IOCTL_READ_REG5, { 1 }, 0x80, kFail } }, 0 },
	{ "soft_clear_busy", [](int fd) -> long { return dac_prepare_soft_clr(fd); },
	  { { IOCTL_WRITE_REG4, { 2 } }, { IOCTL_READ_REG5, { 2 }, 0x80 } }, 1 },
	{ "soft_clear_failed_status_is_idle", [](int fd) -> long { return dac_prepare_soft_clr(fd); },
	  { { IOCTL_WRITE_REG4, { 2 } }, { IOCTL_READ_REG5, { 2 }, 0x80, kFail } }, 0 },
	{ "soft_reset_idle", [](int fd) -> long { return dac_soft_reset(fd); },
	  { { IOCTL_WRITE_REG4, { 15 } }, { IOCTL_READ_REG5, { 15 }, 0x7F } }, 0 },
	{ "soft_reset_busy", [](int fd) -> long { return dac_soft_reset(fd); },
	  { { IOCTL_WRITE_REG4, { 15 } }, { IOCTL_READ_REG5, { 15 }, 0x80 } }, 1 },
	{ "soft_reset_failed_status_is_idle", [](int fd) -> long { return dac_soft_reset(fd); },
	  { { IOCTL_WRITE_REG4, { 15 }, 0, kFail }, { IOCTL_READ_REG5, { 15 }, 0x80, kFail } }, 0 },
	{ "data_busy", [](int fd) -> long { return dac_prepare_data(fd, 0x3FFF); },
	  { { IOCTL_WRITE_REG3, { 0x3FFF } }, { IOCTL_READ_REG5, { 0 }, 0x80 } }, 1 },
	{ "data_idle", [](int fd) -> long { return dac_prepare_data(fd, 0x3FFF); },
	  { { IOCTL_WRITE_REG3, { 0x3FFF } }, { IOCTL_READ_REG5, { 0 }, 0x7F } }, 0 },
	/* The status word is not the data word: data 0x80 does not read as busy. */
	{ "data_failed_status_is_idle", [](int fd) -> long { return dac_prepare_data(fd, 0x0080); },
	  { { IOCTL_WRITE_REG3, { 0x0080 } }, { IOCTL_READ_REG5, { 0 }, 0x80, kFail } }, 0 },
	{ "data_failed_write_still_reads", [](int fd) -> long { return dac_prepare_data(fd, 1); },
	  { { IOCTL_WRITE_REG3, { 1 }, 0, kFail }, { IOCTL_READ_REG5, { 0 }, 0x80 } }, 1 });

// Each function issues one write and returns its result unchanged, 0 or -1. The data word is 0x80,
// plus 0x10 if bit 0 of the rewrite argument is set, plus the low three bits of the channel:
// channel 3 with rewrite 1 gives 0x93, channel 11 with rewrite 2 gives 0x83. Offset and gain use
// 0x40 and 0x20 with the channel cut the same way, so gain on channel 8 gives 0x20.
ROWS(DacExecute,
	{ "start_functions", [](int fd) -> long { return dac_start_functions_execution(fd); },
	  { { IOCTL_WRITE_REG5, { 0x08 } } }, 0 },
	{ "start_functions_failed", [](int fd) -> long { return dac_start_functions_execution(fd); },
	  { { IOCTL_WRITE_REG5, { 0x08 }, 0, kFail } }, -1 },
	{ "data_channel_3_rewrite_1", [](int fd) -> long { return dac_write_data_to_channal(fd, 3, 1); },
	  { { IOCTL_WRITE_REG5, { 0x93 } } }, 0 },
	{ "data_channel_11_rewrite_2", [](int fd) -> long { return dac_write_data_to_channal(fd, 11, 2); },
	  { { IOCTL_WRITE_REG5, { 0x83 } } }, 0 },
	{ "data_all_bits_set", [](int fd) -> long { return dac_write_data_to_channal(fd, 0xFFFF, 0xFFFF); },
	  { { IOCTL_WRITE_REG5, { 0x97 } } }, 0 },
	{ "data_failed", [](int fd) -> long { return dac_write_data_to_channal(fd, 0, 0); },
	  { { IOCTL_WRITE_REG5, { 0x80 }, 0, kFail } }, -1 },
	{ "offset_channel_7", [](int fd) -> long { return dac_write_to_offset_register(fd, 7); },
	  { { IOCTL_WRITE_REG5, { 0x47 } } }, 0 },
	{ "offset_channel_0xFFFF", [](int fd) -> long { return dac_write_to_offset_register(fd, 0xFFFF); },
	  { { IOCTL_WRITE_REG5, { 0x47 } } }, 0 },
	{ "offset_failed", [](int fd) -> long { return dac_write_to_offset_register(fd, 1); },
	  { { IOCTL_WRITE_REG5, { 0x41 }, 0, kFail } }, -1 },
	{ "gain_channel_8", [](int fd) -> long { return dac_write_to_gain_register(fd, 8); },
	  { { IOCTL_WRITE_REG5, { 0x20 } } }, 0 },
	{ "gain_channel_6", [](int fd) -> long { return dac_write_to_gain_register(fd, 6); },
	  { { IOCTL_WRITE_REG5, { 0x26 } } }, 0 },
	{ "gain_failed", [](int fd) -> long { return dac_write_to_gain_register(fd, 2); },
	  { { IOCTL_WRITE_REG5, { 0x22 }, 0, kFail } }, -1 });

#undef ROWS

TEST_F(LibTest, SetRangesReadsTheCallersArrayOnly)
{
	using SetRanges = int (*)(int, const uint16_t *);
	for (SetRanges set : { adc1_set_range_channels_0_3, adc1_set_range_channels_4_7,
			       adc2_set_range_channels_0_3, adc2_set_range_channels_4_7 }) {
		// Clears the calls of the previous round; otherwise the count below would be 2 on the
		// second function, and the script would be read at the wrong index.
		board = {};
		// Code 0 and the empty words are placeholders, since the driver uses only the answer of a
		// step and this test does not compare the rest. The 0x0100 written back gives the busy
		// result, and it would turn ranges[0] into 256 if the caller's own array were handed to
		// the driver.
		board.script = { { 0, {}, 0x0100 } };
		uint16_t ranges[4] = { 1, 2, 3, 0 };

		EXPECT_EQ(1, set(kBoard, ranges));
		ASSERT_EQ(1u, board.calls.size());
		// Proves that the block was a separate copy; the comparison after it proves that the
		// contents stayed as they were.
		EXPECT_NE(ranges, board.calls[0].block);
		EXPECT_EQ((std::array<uint16_t, 4>{ 1, 2, 3, 0 }),
			  (std::array<uint16_t, 4>{ ranges[0], ranges[1], ranges[2], ranges[3] }));
	}
}

/* The real ioctl on a descriptor that is not open: every function still returns. */
TEST_F(LibTest, ClosedDescriptorGivesDefinedResults)
{
	const int closed = -1;
	// Cleared first, so the EBADF checked below must come from the call in between.
	errno = 0;
	EXPECT_EQ(-1, init_tmr(closed, 1, 2, 3));
	EXPECT_EQ(EBADF, errno);
	EXPECT_EQ(-1, dac_write_data_to_channal(closed, 1, 1));
	// Word 0 still holds channel 4 after the failure and reads as busy; channel 0 on the next line
	// reads as idle.
	EXPECT_EQ(1, adc1_set_range_one_channel(closed, 4, 0));
	EXPECT_EQ(0, adc2_set_range_one_channel(closed, 0, 3));
	EXPECT_EQ(0, adc1_read_state(closed));
	EXPECT_EQ(0, adc2_channel_read(closed));
	// 0xFFFF has bit 7 set, but the status word held function code 12 at the time, whose bit 7 is
	// clear, so the result is idle. The data call below keeps its status in a word of its own,
	// which stays 0.
	EXPECT_EQ(0, dac_prepare_write_range_registerA(closed, 0xFFFF));
	EXPECT_EQ(0, dac_prepare_data(closed, 0xFFFF));
	// The calls reached the real ioctl although a test driver was installed.
	EXPECT_TRUE(board.calls.empty());
}

/* C++ callers see the functions as non-throwing. */
static_assert(noexcept(adc1_read_state(0)) && noexcept(dac_value_conversion(0, 0.0f, nullptr)));

/* ---- Code to volts ----------------------------------------------------- */

struct AdcRow {
	const char *name;
	uint16_t range, code;
	float factor;
	// 0 when the voltage is stored, 1 when range or code is rejected.
	int status;
	float volts;	/* the stored value, exactly; unused when rejected */
};

void PrintTo(const AdcRow &row, std::ostream *os)
{
	*os << row.name;
}

class AdcConversion : public testing::TestWithParam<AdcRow> {};

TEST_P(AdcConversion, StoresTheRoundedVoltageOrRejects)
{
	const AdcRow &row = GetParam();
	// A value no row expects, so a rejected conversion that still wrote something is noticed.
	const float untouched = 1234.5f;
	float v = untouched;

	// An assertion that stops the test, because the status decides what v is expected to hold.
	ASSERT_EQ(row.status, adc_value_conversion(row.range, row.code, row.factor, &v));
	if (row.status == 0)
		EXPECT_EQ(row.volts, v) << "got " << std::hexfloat << v;
	else
		EXPECT_EQ(untouched, v);
}

// Accepted codes run from 0 to 8191 over 8192 steps: range 0 is code * 20 / 8192 - 10, so 8191
// gives 9.99755859375 and the upper end itself is never reached. Ranges 1 and 2 span 10 and 5
// volts around zero, and range 3 goes from 0 up to just under 10. The factor multiplies the
// finished voltage, so a negative one flips the sign.
INSTANTIATE_TEST_SUITE_P(
	Rows, AdcConversion,
	testing::ValuesIn(std::vector<AdcRow>{
		{ "r0_bottom", 0, 0, 1.0f, 0, -10.0f },
		{ "r0_middle", 0, 4096, 1.0f, 0, 0.0f },
		{ "r0_top", 0, 8191, 1.0f, 0, 9.99755859375f },
		{ "r1_bottom", 1, 0, 1.0f, 0, -5.0f },
		{ "r1_middle", 1, 4096, 1.0f, 0, 0.0f },
		{ "r1_top", 1, 8191, 1.0f, 0, 4.998779296875f },
		{ "r2_bottom", 2, 0, 1.0f, 0, -2.5f },
		{ "r2_middle", 2, 4096, 1.0f, 0, 0.0f },
		{ "r2_top", 2, 8191, 1.0f, 0, 2.4993896484375f },
		{ "r3_bottom", 3, 0, 1.0f, 0, 0.0f },
		{ "r3_middle", 3, 4096, 1.0f, 0, 5.0f },
		{ "r3_top", 3, 8191, 1.0f, 0, 9.998779296875f },
		{ "factor_2", 0, 0, 2.0f, 0, -20.0f },
		{ "factor_0", 0, 8191, 0.0f, 0, 0.0f },
		{ "factor_negative", 0, 0, -1.0f, 0, 10.0f },
		/* Single precision throughout would give -1.500732422. */
		{ "factor_0_3_rounded_once", 0, 2047, 0.3f, 0, -1.500732541f },
		{ "code_8192", 0, 8192, 1.0f, 1, 0 },
		{ "code_0xFFFF", 3, 0xFFFF, 1.0f, 1, 0 },
		{ "unmasked_result_word", 0, 0xE123, 1.0f, 1, 0 },
		{ "range_4", 4, 0, 1.0f, 1, 0 },
		{ "range_0xFFFF", 0xFFFF, 100, 1.0f, 1, 0 },
	}),
	[](const testing::TestParamInfo<AdcRow> &info) { return std::string(info.param.name); });

TEST(AdcConversionProperty, RisesWithTheCodeOverTheWholeRange)
{
	for (uint16_t range = 0; range <= 3; range++) {
		for (float factor : { 1.0f, 0.3f }) {
			// Below every finite value, so the first code of each pass meets the strict comparison
			// as well.
			float prev = -std::numeric_limits<float>::infinity();
			for (uint16_t code = 0; code <= 8191; code++) {
				float v;
				ASSERT_EQ(0, adc_value_conversion(range, code, factor, &v));
				// Strictly less: two neighbouring codes must not round to the same float. That
				// holds for positive factors such as these two; a negative one would make the
				// voltage fall.
				ASSERT_LT(prev, v) << "range " << range << " factor " << factor << " code " << code;
				prev = v;
			}
		}
	}
}

/* ---- Volts to code ----------------------------------------------------- */

struct DacRow {
	const char *name;
	uint16_t range;
	float volts;
	// 0 when a code is stored, 1 when range or voltage is rejected.
	int status;
	uint16_t code;	/* unused when rejected */
};

void PrintTo(const DacRow &row, std::ostream *os)
{
	*os << row.name;
}

class DacConversion : public testing::TestWithParam<DacRow> {};

TEST_P(DacConversion, StoresTheTruncatedCodeOrRejects)
{
	const DacRow &row = GetParam();
	// 0xBEEF is 48879, above the highest code of 16383, so it cannot be mistaken for a converted
	// value.
	const uint16_t untouched = 0xBEEF;
	uint16_t code = untouched;

	ASSERT_EQ(row.status, dac_value_conversion(row.range, row.volts, &code));
	// Checks both outcomes in one line: the expected code after success, the untouched word after
	// a rejection.
	EXPECT_EQ(row.status == 0 ? row.code : untouched, code);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
// A NaN makes every ordered comparison false. A check that merely rejects values below the bottom
// or above the top would let it through, which the two NaN rows guard against.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The code is (volts - bottom) * 16383 / span, cut to an integer: 0 V in range 0 gives 10 * 16383
// / 20 = 8191.5 and so 8191. Both ends of a range are accepted, and the next float below -10 is
// rejected. For -0.141 V the quotient is about 8075.99985, which rounds to 8076 as a float before
// it is cut; cutting it in double precision would give 8075.
INSTANTIATE_TEST_SUITE_P(
	Rows, DacConversion,
	testing::ValuesIn(std::vector<DacRow>{
		{ "r0_bottom", 0, -10.0f, 0, 0 },
		{ "r0_middle", 0, 0.0f, 0, 8191 },
		{ "r0_top", 0, 10.0f, 0, 16383 },
		{ "r1_bottom", 1, -5.0f, 0, 0 },
		{ "r1_middle", 1, 0.0f, 0, 8191 },
		{ "r1_top", 1, 5.0f, 0, 16383 },
		{ "r2_bottom", 2, 0.0f, 0, 0 },
		{ "r2_middle", 2, 5.0f, 0, 8191 },
		{ "r2_top", 2, 10.0f, 0, 16383 },
		/* Quotients just below an integer: rounded to float before the truncation. */
		{ "r0_minus_0_141", 0, -0.141f, 0, 8076 },
		{ "r0_minus_0_047", 0, -0.047f, 0, 8153 },
		{ "r0_above_top", 0, 10.001f, 1, 0 },
		{ "r1_above_top", 1, 5.5f, 1, 0 },
		{ "r2_below_bottom", 2, -0.001f, 1, 0 },
		{ "r0_below_bottom", 0, std::nextafter(-10.0f, -kInf), 1, 0 },
		{ "range_3", 3, 0.0f, 1, 0 },
		{ "range_0xFFFF", 0xFFFF, 1.0f, 1, 0 },
		{ "plus_infinity", 0, kInf, 1, 0 },
		{ "minus_infinity", 1, -kInf, 1, 0 },
		{ "nan", 2, kNaN, 1, 0 },
		{ "negative_nan", 0, -kNaN, 1, 0 },
	}),
	[](const testing::TestParamInfo<DacRow> &info) { return std::string(info.param.name); });

TEST(DacConversionProperty, NeverFallsAndReachesEveryCode)
{
	// The same three ranges as in the rows above. Their limits have to match the converter's, as
	// each voltage tried must be accepted.
	struct Range { uint16_t number; float bottom, top; };
	for (const Range &r : { Range{ 0, -10.0f, 10.0f }, Range{ 1, -5.0f, 5.0f }, Range{ 2, 0.0f, 10.0f } }) {
		/* 2^20 steps: about 64 per code, so a skipped code shows. */
		constexpr int kSteps = 1 << 20;
		// One flag for each code from 0 to 16383.
		std::vector<bool> reached(16384);
		uint16_t prev = 0;
		for (int i = 0; i <= kSteps; i++) {
			// The last step uses the top itself, so rounding in the formula can neither miss it
			// nor go beyond it. The fraction is exact, because i stays below 2^24 and the divisor
			// is a power of two.
			const float v = i == kSteps ? r.top : r.bottom + (r.top - r.bottom) * (float(i) / kSteps);
			// Reset in each step, so a conversion that reports success without storing a code
			// fails the limit check below.
			uint16_t code = 0xFFFF;
			ASSERT_EQ(0, dac_value_conversion(r.number, v, &code)) << "range " << r.number << " v " << v;
			ASSERT_LE(prev, code) << "range " << r.number << " v " << v;
			// Must come before the next line, which uses the code as an index into 16384 flags.
			ASSERT_LE(code, 16383);
			reached[code] = true;
			prev = code;
		}
		// After the last step prev holds the code for the top of the range, which must be the
		// highest one.
		EXPECT_EQ(16383, prev);
		for (unsigned c = 0; c < reached.size(); c++)
			ASSERT_TRUE(reached[c]) << "range " << r.number << " never gives code " << c;
	}
}

} // namespace
