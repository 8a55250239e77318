// SPDX-License-Identifier: GPL-2.0-only
// The command list (IOCTL_RUN_LIST): traces of whole lists, the bounded
// wait for a converter, malformed lists refused before any port access,
// every entry equal to its command alone, and the bound in port accesses.
#include "fixture.hpp"
#include "kyra_command_list.h"

#include <map>
#include <random>

namespace kyra_test {
namespace {

struct Entry {
	unsigned cmd;
	std::vector<uint16_t> words;
	bool wait = false;
};

constexpr uint16_t kDone = 0xA5A5;	// word 1 as passed

// The block of a list: length, word 1, each entry's head and words.
std::vector<uint16_t> list_of(const std::vector<Entry> &entries)
{
	std::vector<uint16_t> w = {0, kDone};

	for (const Entry &e : entries) {
		w.push_back(KYRA_LIST_ENTRY(e.cmd, e.words.size(), e.wait ? KYRA_LIST_WAIT : 0));
		w.insert(w.end(), e.words.begin(), e.words.end());
	}
	w[0] = uint16_t(w.size());
	return w;
}

// Data word to register d, code to control register c, c read back.
Trace issue(uint16_t d, uint16_t word, uint16_t c, uint16_t code, uint16_t state)
{
	return reg_w(d, word) + reg_w(c, code) + reg_r(c, state);
}

struct ListCase {
	const char *name;
	std::map<uint16_t, uint16_t> regs;
	std::map<uint16_t, std::vector<uint16_t>> scripted;
	std::vector<Entry> list;
	long result;
	Trace trace;
	std::vector<uint16_t> out;	// the block afterwards (empty: as passed)
};

// One ADC1 sample as the library takes it: set range, select, start, each
// waited for while the converter is busy, then the result.
const std::vector<Entry> kSample = {
	{IOCTL_ADC1_SET_RANGE_ONE, {0, 0}, true},
	{IOCTL_ADC1_SET_CHANNEL_MODE, {0, 0, 1}, true},
	{IOCTL_ADC1_START, {0}, true},
	{IOCTL_READ_REG6, {0}},
};

const ListCase kCases[] = {
	{"SampleAsTheLibraryPolls", {}, {{7, {1, 0, 2, 2, 0, 1, 0}}, {6, {0x1234}}}, kSample, 0,
	 issue(6, 0x000, 7, 0x20, 1) + reg_r(7, 0) +
		 issue(6, 0x019, 7, 0x40, 2) + reg_r(7, 2) + reg_r(7, 0) +
		 reg_w(7, 0x80) + reg_r(7, 1) + reg_r(7, 0) + reg_r(6, 0x1234),
	 list_of({{IOCTL_ADC1_SET_RANGE_ONE, {0, 0}, true},
		 {IOCTL_ADC1_SET_CHANNEL_MODE, {0, 0, 1}, true},
		 {IOCTL_ADC1_START, {0}, true},
		 {IOCTL_READ_REG6, {0x1234}}})},
	{"IdleConverterNeedsNoPoll", {}, {{7, {0, 0, 0}}, {6, {7}}}, kSample, 0,
	 issue(6, 0x000, 7, 0x20, 0) + issue(6, 0x019, 7, 0x40, 0) + reg_w(7, 0x80) +
		 reg_r(7, 0) + reg_r(6, 7),
	 list_of({{IOCTL_ADC1_SET_RANGE_ONE, {0, 0}, true},
		 {IOCTL_ADC1_SET_CHANNEL_MODE, {0, 0, 1}, true},
		 {IOCTL_ADC1_START, {0}, true},
		 {IOCTL_READ_REG6, {7}}})},
	{"UnmarkedEntryDoesNotWait", {}, {{17, {3}}}, {{IOCTL_ADC2_START, {0}}}, 0,
	 reg_w(17, 0x80) + reg_r(17, 3), list_of({{IOCTL_ADC2_START, {3}}})},
	{"Adc2WaitsOnRegister17", {}, {{17, {3, 0}}}, {{IOCTL_ADC2_START, {0}, true}}, 0,
	 reg_w(17, 0x80) + reg_r(17, 3) + reg_r(17, 0), list_of({{IOCTL_ADC2_START, {0}, true}})},
	{"StateReadAloneCanWait", {}, {{7, {5, 5, 0}}}, {{IOCTL_READ_REG7, {0}, true}}, 0,
	 reg_r(7, 5) + reg_r(7, 5) + reg_r(7, 0), list_of({{IOCTL_READ_REG7, {0}, true}})},
	// Entries run in order on their own words; no-port commands too.
	{"MixedEntriesInOrder", {{33, 0x0C0C}}, {},
	 {{IOCTL_WRITE_REGISTER, {96, 0x1234}}, {IOCTL_READ_REG96, {0}},
	  {IOCTL_READ_RESOURCES, {0, 0, 0}}, {IOCTL_READ_ADC_CONFIG, {0}}},
	 0, reg_w(96, 0x1234) + reg_r(96, 0x1234) + reg_r(33, 0x0C0C),
	 list_of({{IOCTL_WRITE_REGISTER, {96, 0x1234}}, {IOCTL_READ_REG96, {0x1235}},
		 {IOCTL_READ_RESOURCES, {port0(), port1(), 10}}, {IOCTL_READ_ADC_CONFIG, {0x0C0C}}})},
	{"UnwrittenWordKeepsItsValue", {}, {}, {{IOCTL_READ_CHANNEL_KIND, {0}}}, 0, {},
	 list_of({{IOCTL_READ_CHANNEL_KIND, {0}}})},
	// 32 polls in all, then the list stops; word 1 counts the entries done.
	{"PollsRunOut", {{7, 1}}, {},
	 {{IOCTL_READ_REG5, {0}}, {IOCTL_ADC1_START, {0}, true}, {IOCTL_WRITE_REG3, {9}}},
	 -ETIMEDOUT, {},
	 [] {
		 auto w = list_of({{IOCTL_READ_REG5, {0}}, {IOCTL_ADC1_START, {0x80}, true},
				  {IOCTL_WRITE_REG3, {9}}});
		 w[1] = 1;
		 return w;
	 }()},
	{"PollBudgetIsPerCall", {}, {{7, std::vector<uint16_t>(21, 1)}, {17, std::vector<uint16_t>(20, 1)}},
	 {{IOCTL_READ_REG7, {0}, true}, {IOCTL_READ_REG17, {0}, true}}, -ETIMEDOUT, {},
	 [] {
		 auto w = list_of({{IOCTL_READ_REG7, {0}, true}, {IOCTL_READ_REG17, {1}, true}});
		 w[1] = 1;
		 return w;
	 }()},
};

class ListRuns : public OpenBoardTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListRuns, TraceAndWords)
{
	const ListCase &c = GetParam();

	for (const auto &r : c.regs)
		regs()[r.first] = r.second;
	for (const auto &r : c.scripted)
		regs().script(r.first, r.second);
	std::vector<uint16_t> in = list_of(c.list);
	Block b(in);
	EXPECT_EQ(call(f0, IOCTL_RUN_LIST, b), c.result);
	if (!c.trace.empty() || c.result == 0) {
		EXPECT_EQ(world().trace, c.trace);
	}
	std::vector<uint16_t> want = c.out;
	if (c.result == 0)
		want[1] = uint16_t(c.list.size());
	EXPECT_EQ(b.w, expected_block(in, want));
	EXPECT_EQ(world().copiedIn, 2 * in.size());
	EXPECT_EQ(world().copiedOut, 2 * in.size());
}

INSTANTIATE_TEST_SUITE_P(List, ListRuns, ::testing::ValuesIn(kCases), row_name<ListCase>);

TEST_F(OpenBoardTest, PollsRunOutAfterExactlyThePollBound)
{
	regs()[7] = 1;
	Block b(list_of({{IOCTL_READ_REG7, {0}, true}}));
	EXPECT_EQ(call(f0, IOCTL_RUN_LIST, b), -ETIMEDOUT);
	EXPECT_EQ(world().trace.size(), 2 * (1 + KYRA_LIST_POLLS_MAX));
	EXPECT_EQ(b[1], 0);
	EXPECT_EQ(b[3], 1);
}

// Malformed lists: EINVAL, no port touched, nothing written back.
struct Malformed {
	const char *name;
	std::vector<uint16_t> block;
};

std::vector<uint16_t> with_length(std::vector<uint16_t> w, uint16_t len)
{
	w[0] = len;
	return w;
}

std::vector<uint16_t> with_head(std::vector<uint16_t> w, uint16_t head)
{
	w[2] = head;
	return w;
}

const std::vector<uint16_t> kOne = list_of({{IOCTL_READ_REGISTER, {33}}});

const Malformed kMalformed[] = {
	{"LengthZero", with_length(kOne, 0)},
	{"HeaderOnly", with_length(kOne, 2)},
	{"LongerThanTheBound", with_length(kOne, KYRA_LIST_WORDS_MAX + 1)},
	{"EntryRunsPastTheEnd", with_length(kOne, 3)},
	{"LengthBeyondTheLastEntry", with_length(kOne, 5)},
	{"UnknownNumber", with_head(kOne, KYRA_LIST_ENTRY(0x13, 1, 0))},
	{"NumberPastTheLast", with_head(kOne, KYRA_LIST_ENTRY(0x44, 1, 0))},
	{"ShortFormOnly", with_head(kOne, KYRA_LIST_ENTRY(IOCTL_DISABLE_INTERRUPTS, 1, 0))},
	{"ListInAList", with_head(kOne, KYRA_LIST_ENTRY(IOCTL_RUN_LIST, 1, 0))},
	{"Registration", with_head(kOne, KYRA_LIST_ENTRY(IOCTL_REGISTER_PROCESS, 1, 0))},
	{"WideRegistration", list_of({{IOCTL_REGISTER_PROCESS_WIDE, {1, 0}}})},
	{"TooFewWords", list_of({{IOCTL_WRITE_REGISTER, {96}}})},
	{"TooManyWords", list_of({{IOCTL_READ_REGISTER, {33, 0}}})},
	{"WaitWithoutStateWord", list_of({{IOCTL_READ_REG6, {0}, true}})},
	{"UnknownFlag", with_head(kOne, KYRA_LIST_ENTRY(IOCTL_READ_REGISTER, 1, 0x4000))},
	{"MoreEntriesThanTheBound",
	 list_of(std::vector<Entry>(KYRA_LIST_ENTRIES_MAX + 1, Entry{IOCTL_READ_REG5, {0}}))},
	{"BadEntryAfterGoodOnes",
	 list_of({{IOCTL_WRITE_REGISTER, {96, 1}}, {IOCTL_READ_REG6, {0}, true}})},
};

class ListRefused : public OpenBoardTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(ListRefused, EinvalBeforeAnyPort)
{
	const std::vector<uint16_t> &in = GetParam().block;
	Block b(in);

	EXPECT_EQ(call(f0, IOCTL_RUN_LIST, b), -EINVAL);
	EXPECT_TRUE(world().trace.empty());
	EXPECT_EQ(world().copiedOut, 0u);
	EXPECT_EQ(b.w, expected_block(in, {}));
}

INSTANTIATE_TEST_SUITE_P(List, ListRefused, ::testing::ValuesIn(kMalformed),
			 row_name<Malformed>);

// The block out of reach: the words it reads before any port, or the
// words it writes back after the list ran.
TEST_F(OpenBoardTest, ListBlockOutOfReach)
{
	const std::vector<uint16_t> in = list_of({{IOCTL_WRITE_REGISTER, {96, 1}}});
	Block none(in), unwritable(in);

	none.map(false, false);
	EXPECT_EQ(call(f0, IOCTL_RUN_LIST, none), -EFAULT);
	EXPECT_TRUE(world().trace.empty());

	// Only word 0 readable: its length is read, the rest is not.
	kstub::unmap_user(none.w.data());
	kstub::map_user(none.w.data(), 2, true, true);
	EXPECT_EQ(call(f0, IOCTL_RUN_LIST, none), -EFAULT);
	EXPECT_TRUE(world().trace.empty());

	unwritable.map(true, false);
	EXPECT_EQ(call(f0, IOCTL_RUN_LIST, unwritable), -EFAULT);
	EXPECT_EQ(world().trace, reg_w(96, 1));
}

// Every command a list may hold, as its only entry, makes the same port
// accesses and leaves the same words as the command alone, in at most 8
// port accesses.
struct Command {
	unsigned code;
	const char *name;
	size_t in, out;
};
#define KYRA_COMMAND_ROW(name, in, out) {IOCTL_##name, #name, in, out},
const Command kCommands[] = {KYRA_COMMANDS(KYRA_COMMAND_ROW)};
#undef KYRA_COMMAND_ROW

bool listable(const Command &c)
{
	return c.code >> 16 == KYRA_IOCTL_LONG_BASE >> 16 && c.code != IOCTL_REGISTER_PROCESS &&
	       c.code != IOCTL_REGISTER_PROCESS_WIDE &&
	       std::max(c.in, c.out) + 3 <= KYRA_LIST_WORDS_MAX;
}

TEST_F(DriverTest, EachEntryEqualsItsCommandAlone)
{
	add_board();
	add_board();
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *alone = open(0), *listed = open(1);
	unsigned entries = 0;

	for (const Command &c : kCommands) {
		if (!listable(c))
			continue;
		SCOPED_TRACE(c.name);
		const unsigned nr = c.code & 0xFF;
		const size_t len = std::max(c.in, c.out);
		std::vector<uint16_t> words(len);

		for (size_t i = 0; i < len; i++)
			words[i] = uint16_t(0x1111 * (nr % 7) + 3 * i + 1);
		regs(0).regs = regs(1).regs = {{7, 0x0101}, {17, 0x0202}, {33, 0x3333}};
		Block a(words);
		ASSERT_EQ(call(alone, c.code, a), 0);
		Trace want = world().trace;
		for (Io &io : want)
			io.port += 0x100;	// board 1

		Block l(list_of({{c.code, words}}));
		ASSERT_EQ(call(listed, IOCTL_RUN_LIST, l), 0);
		EXPECT_EQ(world().trace, want);
		EXPECT_LE(world().trace.size(), 8u);
		for (size_t i = 0; i < len && c.code != IOCTL_READ_RESOURCES; i++)
			EXPECT_EQ(l[3 + i], a[i]) << "word " << i;	// not the board's ports
		entries++;
	}
	EXPECT_EQ(entries, 61u);
}

// The longest list: six byte-block writes and two range commands, the
// last one's wait taking every poll.  Random lists stay within the bound.
TEST_F(OpenBoardTest, PortAccessesWithinTheBound)
{
	std::vector<Entry> worst(6, Entry{IOCTL_WRITE_BLOCK1, std::vector<uint16_t>(8, 1)});
	worst.push_back({IOCTL_ADC1_SET_RANGE_ONE, {1, 1}});
	worst.push_back({IOCTL_ADC2_SET_RANGE_ONE, {1, 1}, true});
	std::vector<uint16_t> busy(KYRA_LIST_POLLS_MAX, 1);
	busy.push_back(0);
	regs().script(17, busy);
	Block b(list_of(worst));
	ASSERT_LE(list_of(worst).size(), KYRA_LIST_WORDS_MAX);
	EXPECT_EQ(call(f0, IOCTL_RUN_LIST, b), 0);
	EXPECT_EQ(world().trace.size(), 6 * 8 + 6 + 6 + 2 * KYRA_LIST_POLLS_MAX);
	EXPECT_LE(world().trace.size(), KYRA_LIST_PORTS_MAX);
	regs().scripted.clear();

	std::vector<Command> pool;
	for (const Command &c : kCommands)
		if (listable(c) && std::max(c.in, c.out) <= 16)
			pool.push_back(c);
	std::mt19937 rng(15);
	for (int round = 0; round < 500; round++) {
		std::vector<Entry> list;
		size_t total = KYRA_LIST_HEADER_WORDS;

		for (unsigned n = 1 + rng() % KYRA_LIST_ENTRIES_MAX; n; n--) {
			const Command &c = pool[rng() % pool.size()];
			const unsigned code = c.code;
			const size_t len = std::max(c.in, c.out);
			if (total + 1 + len > KYRA_LIST_WORDS_MAX)
				break;
			std::vector<uint16_t> w(len);
			for (uint16_t &x : w)
				x = uint16_t(rng());
			const unsigned nr = code & 0xFF;
			const bool state = nr == 0x2C || nr == 0x37 || (nr >= 0x2F && nr <= 0x33) ||
					   (nr >= 0x38 && nr <= 0x3C);
			list.push_back({code, w, state && rng() % 2});
			total += 1 + len;
		}
		regs()[7] = uint16_t(rng() % 3 ? 0 : 1);
		regs()[17] = uint16_t(rng() % 3 ? 0 : 1);
		for (int i = 0; i < 4; i++) {
			regs().script(7, {uint16_t(rng() % 2)});
			regs().script(17, {uint16_t(rng() % 2)});
		}
		Block r(list_of(list));
		const long err = call(f0, IOCTL_RUN_LIST, r);
		EXPECT_TRUE(err == 0 || err == -ETIMEDOUT) << "round " << round << ": " << err;
		EXPECT_LE(world().trace.size(), KYRA_LIST_PORTS_MAX) << "round " << round;
		regs().scripted.clear();
	}
}

} // namespace
} // namespace kyra_test
