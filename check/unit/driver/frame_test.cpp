// SPDX-License-Identifier: GPL-2.0-only
// The ioctl frame: code recognition, the words fetched before and
// delivered after the port sequence, EFAULT both ways.
#include "commands.hpp"
#include "kyra_command_list.h"

#include <fstream>
#include <regex>
#include <set>

namespace kyra_test {

TEST_P(Commands, TraceAndBlock)
{
	const CmdCase &c = GetParam();

	for (const Step &s : c.before)
		ASSERT_EQ(call(f0, s.cmd, s.words), 0);
	for (const auto &r : c.regs)
		regs()[r.first] = r.second;
	for (const auto &s : c.scripted)
		regs().script(s.first, s.second);
	for (const auto &p : c.ports)
		kstub::port(p.first) = p.second;

	Block b(c.in);
	EXPECT_EQ(call(f0, c.cmd, b), 0);
	EXPECT_EQ(world().trace, c.trace);
	EXPECT_EQ(b.w, expected_block(c.in, c.out));
}

namespace {

// Every command with the words it reads and writes, from word 0: the test
// side's list, held against the driver's own table.
struct Footprint {
	const char *name;
	unsigned cmd;
	unsigned in, out;
};

#define KYRA_FOOTPRINT(name, in, out) {#name, IOCTL_##name, in, out},
const Footprint kFootprints[] = {KYRA_COMMANDS(KYRA_FOOTPRINT)};
#undef KYRA_FOOTPRINT

class Frame : public OpenBoardTest, public ::testing::WithParamInterface<Footprint> {};

// What a command returns for the frame tests' blocks (all zeros or all
// ones) once its words are in: the wide registration's pid word names no
// process there.
long result_of(unsigned cmd)
{
	return cmd == IOCTL_REGISTER_PROCESS_WIDE ? -ESRCH : 0;
}

// The frame copies exactly the words a command uses, in and out.
TEST_P(Frame, CopiesOnlyTheWordsUsed)
{
	const Footprint &c = GetParam();
	Block b(std::vector<uint16_t>(9, 0));

	EXPECT_EQ(call(f0, c.cmd, b), result_of(c.cmd));
	EXPECT_EQ(world().copiedIn, 2 * c.in);
	EXPECT_EQ(world().copiedOut, 2 * c.out);
}

// An unreadable block: EFAULT before any port access, nothing delivered.
TEST_P(Frame, UnreadableBlock)
{
	const Footprint &c = GetParam();
	Block b(std::vector<uint16_t>(9, 1));

	b.map(false, true);
	EXPECT_EQ(call(f0, c.cmd, b), c.in ? -EFAULT : 0);
	if (c.in) {
		EXPECT_TRUE(world().trace.empty());
		EXPECT_EQ(world().copiedOut, 0u);
	}
}

// The ports a trace reaches, in order, and how (values aside: a second
// read-modify-write reads what the first wrote).
std::vector<std::pair<bool, uint16_t>> shape(const Trace &t)
{
	std::vector<std::pair<bool, uint16_t>> s;

	for (const Io &io : t)
		s.push_back({io.out, io.port});
	return s;
}

// An unwritable block: EFAULT after the same port sequence as with a
// writable one.
TEST_P(Frame, UnwritableBlock)
{
	const Footprint &c = GetParam();
	Block ok(std::vector<uint16_t>(9, 1)), ro(std::vector<uint16_t>(9, 1));

	ASSERT_EQ(call(f0, c.cmd, ok), result_of(c.cmd));
	Trace reference = world().trace;
	ro.map(true, false);
	EXPECT_EQ(call(f0, c.cmd, ro), c.out ? -EFAULT : result_of(c.cmd));
	EXPECT_EQ(shape(world().trace), shape(reference));
	EXPECT_EQ(ro.w, expected_block(std::vector<uint16_t>(9, 1), {}));
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, Frame, ::testing::ValuesIn(kFootprints),
			 row_name<Footprint>);

// The list names every command code kyra_ioctl.h defines, under the same
// name, and nothing else: a code added there without a row fails here.
TEST(CommandList, NamesEveryCodeOfTheHeader)
{
	std::ifstream header(KYRA_IOCTL_HEADER);
	std::regex define(R"(^#define\s+IOCTL_(\w+)\s+(0x[0-9A-Fa-f]+)u)");
	std::set<std::pair<std::string, unsigned long>> defined, listed;

	ASSERT_TRUE(header) << KYRA_IOCTL_HEADER;
	for (std::string line; std::getline(header, line);) {
		std::smatch m;

		if (std::regex_search(line, m, define))
			defined.insert({m[1], std::stoul(m[2], nullptr, 16)});
	}
	for (const Footprint &f : kFootprints)
		listed.insert({f.name, f.cmd});
#define KYRA_SCAN_ROW(name, in, out) listed.insert({#name, IOCTL_##name});
	KYRA_SCAN_COMMANDS(KYRA_SCAN_ROW)
#undef KYRA_SCAN_ROW
	// The command list's block is as long as its word 0 says: no fixed
	// footprint, its own tests (list_test.cpp).
	defined.erase({"RUN_LIST", IOCTL_RUN_LIST});
	EXPECT_GE(defined.size(), 65u);
	EXPECT_EQ(listed, defined);
}

struct Unknown {
	const char *name;
	unsigned cmd;
};

const Unknown kUnknown[] = {
	{"Nr13", 0xC0046B13},
	{"LongFormOf2E", 0xC0046B2E},
	{"Nr48", 0xC0046B48},
	{"ShortFormOf00", 0x00006B00},
	{"NrFF", 0xC0046BFF},
	{"ReadOnlyDirection", 0x80046B06},
	{"SizeEight", 0xC0086B06},
	{"OtherGroup", 0xC0046C06},
};

class UnknownCode : public OpenBoardTest, public ::testing::WithParamInterface<Unknown> {};

// Touches neither board nor block; result 0.
TEST_P(UnknownCode, DoesNothing)
{
	Block b({1, 2, 3, 4});

	EXPECT_EQ(call(f0, GetParam().cmd, b), 0);
	EXPECT_TRUE(world().trace.empty());
	EXPECT_EQ(world().copiedIn + world().copiedOut, 0u);
	EXPECT_EQ(b.w, expected_block({1, 2, 3, 4}, {}));
}

INSTANTIATE_TEST_SUITE_P(Frame, UnknownCode, ::testing::ValuesIn(kUnknown),
			 row_name<Unknown>);

// A block that ends inside the words a command reads is unreadable.
TEST_F(OpenBoardTest, BlockEndingInsideTheWordsReadIsUnreadable)
{
	Block b({40, 0xFFFF});

	kstub::map_user(b.w.data(), 2, true, true);
	EXPECT_EQ(call(f0, IOCTL_WRITE_REGISTER, b), -EFAULT);
	EXPECT_TRUE(world().trace.empty());
}

} // namespace
} // namespace kyra_test
