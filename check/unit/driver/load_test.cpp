// SPDX-License-Identifier: GPL-2.0-only
// Module load: registration, the PCI scan, slots, the serial number from
// the bridge's VPD, the log lines, and unload.
#include "fixture.hpp"

#include <cstdio>

namespace kyra_test {
namespace {

const char kRegistered[] =
	"Registeration is a success. The major ZETA device number is 240.\n";

std::string line(const char *fmt, unsigned v)
{
	char buf[64];

	snprintf(buf, sizeof(buf), fmt, v);
	return buf;
}

// The lines of board n (ports as add_board gives them) with a readable serial.
std::vector<std::string> board_log(unsigned n, const char *serial)
{
	std::vector<std::string> l = {
		line("port0base =  0x%04x\n", port0(n)),
		line("port1base =  0x%04x\n", port1(n)),
		line("irq =  0x%04x\n", 10 + n),
	};
	for (unsigned i = 0; i < 5; i++)
		l.push_back("SN[" + std::to_string(i) + "] =  " +
			    line("0x%04x\n", uint8_t(serial[i])));
	return l;
}

std::vector<std::string> operator+(std::vector<std::string> a,
				   const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::vector<std::string> slice(const std::vector<std::string> &v, size_t from, size_t to)
{
	return std::vector<std::string>(v.begin() + from, v.begin() + to);
}


std::string serial_of(unsigned n)
{
	return std::to_string(12345 + n);
}

struct Dev {
	enum Kind { Board, Foreign, WrongSubsystem, OtherBridge } kind = Board;
	int enableError = 0;
	bool vpdNever = false;
};

struct LoadCase {
	const char *name;
	std::vector<Dev> devs;
	std::vector<std::string> log;
	std::vector<unsigned> slots;	// board number (add_board order) per minor
};

std::vector<Dev> boards(unsigned n)
{
	return std::vector<Dev>(n, Dev{});
}

std::vector<std::string> boards_log(unsigned n)
{
	std::vector<std::string> l;

	for (unsigned i = 0; i < n; i++)
		l = l + board_log(i, serial_of(i).c_str());
	return l;
}

const LoadCase kLoadCases[] = {
	{"NoBoard", {}, {kRegistered}, {}},
	{"OneBoard", boards(1), std::vector<std::string>{kRegistered} + boards_log(1), {0}},
	{"TwoBoardsInEnumerationOrder", boards(2),
	 std::vector<std::string>{kRegistered} + boards_log(2), {0, 1}},
	{"NinthBoardSkippedWithOneLine", boards(9),
	 std::vector<std::string>{kRegistered} + boards_log(8) +
		 std::vector<std::string>{"kyraPCI_ 0000:01:08.0: more than 8 boards, skipped\n"},
	 {0, 1, 2, 3, 4, 5, 6, 7}},
	{"ForeignSubsystemNeverEnabled", {{Dev::Foreign}, {Dev::Board}},
	 std::vector<std::string>{kRegistered} + boards_log(1), {0}},
	{"WrongSubsystemIdNotTaken", {{Dev::WrongSubsystem}, {Dev::Board}},
	 std::vector<std::string>{kRegistered} + boards_log(1), {0}},
	{"OtherPlxBridgeIgnored", {{Dev::OtherBridge}, {Dev::Board}},
	 std::vector<std::string>{kRegistered} + boards_log(1), {0}},
	{"EnableFailureSkippedWithLine", {{Dev::Board, -EIO}, {Dev::Board}},
	 std::vector<std::string>{kRegistered,
				  "kyraPCI_ 0000:01:00.0: cannot be enabled, skipped\n"} +
		 board_log(1, "12346"),
	 {1}},
	{"UnreadableSerialStillTaken", {{Dev::Board, 0, true}, {Dev::Board}},
	 std::vector<std::string>{kRegistered} +
		 slice(board_log(0, "12345"), 0, 3) +
		 std::vector<std::string>{
			 "kyraPCI_ 0000:01:00.0: serial number not readable, using 0\n"} +
		 board_log(1, "12346"),
	 {0, 1}},
};

class Load : public DriverTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Load, SlotsAndLog)
{
	const LoadCase &c = GetParam();
	std::vector<kstub::PciFunction *> board;	// by add_board order
	std::vector<bool> enabled;

	for (const Dev &d : c.devs) {
		kstub::PciFunction *f = nullptr;

		switch (d.kind) {
		case Dev::Board:
			f = &add_board(serial_of(unsigned(board.size())).c_str());
			board.push_back(f);
			break;
		case Dev::Foreign:
			f = &add_foreign();
			break;
		case Dev::WrongSubsystem:
			f = &add_foreign(0xE1C5, 0x0209);
			break;
		case Dev::OtherBridge:
			f = &add_foreign(0xE1C5, 0x0208);
			f->device = 0x9050;
			break;
		}
		f->enableError = d.enableError;
		if (d.vpdNever)
			f->vpdLostWrites[0x00CC] = kstub::kVpdNever;
		// Only this board is enabled: no other PCI 9030, no board
		// beyond the table.
		enabled.push_back(d.kind == Dev::Board && board.size() <= KYRA_MAX_BOARDS);
	}

	ASSERT_EQ(load(), 0);
	EXPECT_EQ(log_texts(), c.log);
	// The load log's fixed lines at the default level; the driver's own notes
	// about a board it skips or cannot read as warnings or errors.
	auto level_of = [](const std::string &t) {
		if (t.rfind("kyraPCI_ ", 0) != 0)
			return '\0';
		return t.find("cannot be enabled") != std::string::npos ? '3' : '4';
	};
	for (const kstub::LogLine &l : world().log)
		EXPECT_EQ(l.level, level_of(l.text)) << l.text;
	for (size_t i = 0; i < c.devs.size(); i++)
		EXPECT_EQ(world().pci[i].enables, enabled[i] ? 1 : 0)
			<< "PCI function " << i;
	// The scan's one port access per board taken: its bridge's interrupt
	// off, the latch cleared.  Nothing else on the bus is touched.
	Trace scan;
	for (unsigned n : c.slots)
		scan.push_back(out(intcsr_port(n), kDisable));
	EXPECT_EQ(world().trace, scan);

	for (unsigned minor = 0; minor < KYRA_MAX_BOARDS; minor++) {
		kstub::Open o = kstub::open_minor(minor);

		if (minor >= c.slots.size()) {
			EXPECT_EQ(o.err, -ENODEV) << "minor " << minor;
			continue;
		}
		ASSERT_EQ(o.err, 0) << "minor " << minor;
		unsigned n = c.slots[minor];
		Block res, sn;
		EXPECT_EQ(call(o.f, IOCTL_READ_RESOURCES, res), 0);
		EXPECT_EQ(res.w, expected_block({}, {port0(n), port1(n), uint16_t(10 + n)}))
			<< "minor " << minor;
		EXPECT_EQ(call(o.f, IOCTL_READ_SERIAL_NUMBER, sn), 0);
		uint16_t serial = c.devs[0].vpdNever && n == 0 ? 0 : 12345 + n;
		EXPECT_EQ(sn[0], serial) << "minor " << minor;
		EXPECT_EQ(kstub::release(o.f), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Discovery, Load, ::testing::ValuesIn(kLoadCases),
			 row_name<LoadCase>);

TEST_F(DriverTest, RegistrationFailureStopsBeforeTheScan)
{
	add_board();
	world().chrdevResult = -EBUSY;

	EXPECT_EQ(load(), -EBUSY);
	EXPECT_EQ(log_texts(), std::vector<std::string>{
		"Sorry, registering the character device ZETA failed with -16\n"});
	EXPECT_EQ(world().pciGetDeviceCalls, 0);
	EXPECT_EQ(world().pci[0].enables, 0);
}

TEST_F(DriverTest, RegistersOneChrdevOf256MinorsAndRemovesItAtUnload)
{
	ASSERT_EQ(load(), 0);
	ASSERT_TRUE(world().chrdev);
	EXPECT_EQ(world().chrdev->major, 240u);
	EXPECT_EQ(world().chrdev->baseminor, 0u);
	EXPECT_EQ(world().chrdev->count, 256u);
	EXPECT_EQ(world().chrdev->name, "kyraPCI_");
	size_t lines = world().log.size();

	EXPECT_EQ(kstub::unload(), 0);
	EXPECT_FALSE(world().chrdev);
	EXPECT_EQ(world().log.size(), lines) << "unload logs nothing";
}

TEST_F(DriverTest, ModuleMetadata)
{
	ASSERT_EQ(load(), 0);
	EXPECT_STREQ(kstub::modinfo("license"), "GPL");
	EXPECT_STREQ(kstub::modinfo("description"), "kyra-PCI device driver ver 3.8.0");
	EXPECT_STREQ(kstub::modinfo("version"), "3.8.0-15-generic");
}

// A line number above 255 is kept whole; the resources report its low 16 bits.
TEST_F(DriverTest, WideInterruptLine)
{
	add_board().irq = 0x10005;
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(world().log[3].text, "irq =  0x10005\n");

	kstub::OpenFile *f = open(0);
	ASSERT_TRUE(f);
	ASSERT_FALSE(world().actions.empty());
	EXPECT_EQ(world().actions[0].irq, 0x10005u);
	Block res;
	EXPECT_EQ(call(f, IOCTL_READ_RESOURCES, res), 0);
	EXPECT_EQ(res[2], 0x0005);
}

// ---- serial number ---------------------------------------------------------

struct SerialCase {
	const char *name;
	std::array<uint8_t, 5> bytes;
	uint16_t bSN;
};

const SerialCase kSerialCases[] = {
	{"Digits12345", {'1', '2', '3', '4', '5'}, 12345},
	{"Digits65535", {'6', '5', '5', '3', '5'}, 65535},
	{"Digits65536WrapToZero", {'6', '5', '5', '3', '6'}, 0},
	{"Digits70000Wrap", {'7', '0', '0', '0', '0'}, 4464},
	{"Digits99999Wrap", {'9', '9', '9', '9', '9'}, 34463},
	{"BytesFFNotDigits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 6217},
};

class Serial : public DriverTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(Serial, FromFiveEepromBytes)
{
	const SerialCase &c = GetParam();

	add_board().set_serial_bytes(c.bytes);
	ASSERT_EQ(load(), 0);
	std::vector<std::string> sn = slice(log_texts(), 4, 9);
	std::vector<std::string> want;
	for (unsigned i = 0; i < 5; i++)
		want.push_back("SN[" + std::to_string(i) + "] =  " +
			       line("0x%04x\n", c.bytes[i]));
	EXPECT_EQ(sn, want);

	kstub::OpenFile *f = open(0);
	Block b;
	EXPECT_EQ(call(f, IOCTL_READ_SERIAL_NUMBER, b), 0);
	EXPECT_EQ(b.w, expected_block({}, {c.bSN}));
}

INSTANTIATE_TEST_SUITE_P(Discovery, Serial, ::testing::ValuesIn(kSerialCases),
			 row_name<SerialCase>);

// ---- the VPD wait ------------------------------------------------------------

struct VpdCase {
	const char *name;
	int polls;				// reads before the flag sets
	std::map<uint16_t, int> lost;		// address writes the bridge ignores
	std::vector<std::string> protocol;	// as the bridge saw it
};

const VpdCase kVpdCases[] = {
	{"FlagAfterThreePolls", 3, {}, {"w00CC", "r4", "d", "w00D0", "r4", "d"}},
	{"FlagAtOnce", 0, {}, {"w00CC", "r1", "d", "w00D0", "r1", "d"}},
	{"FlagOnThe4095thPoll", 4094, {}, {"w00CC", "r4095", "d", "w00D0", "r4095", "d"}},
	{"AddressRewrittenAfter4095Polls", 3, {{0x00CC, 1}, {0x00D0, 2}},
	 {"w00CC", "r4095", "w00CC", "r4", "d",
	  "w00D0", "r4095", "w00D0", "r4095", "w00D0", "r4", "d"}},
};

class Vpd : public DriverTest, public ::testing::WithParamInterface<VpdCase> {};

TEST_P(Vpd, ReadProtocol)
{
	const VpdCase &c = GetParam();
	kstub::PciFunction &f = add_board();

	f.vpdPolls = c.polls;
	f.vpdLostWrites = c.lost;
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(f.vpd, c.protocol);
	kstub::OpenFile *o = open(0);
	Block b;
	EXPECT_EQ(call(o, IOCTL_READ_SERIAL_NUMBER, b), 0);
	EXPECT_EQ(b[0], 12345);
}

INSTANTIATE_TEST_SUITE_P(Discovery, Vpd, ::testing::ValuesIn(kVpdCases),
			 row_name<VpdCase>);

// A flag that never sets: the address is rewritten after every 4095 polls a
// bounded number of times, then the read is given up (the stand-in flags a
// wait of a million polls), and the second dword is not tried.
TEST_F(DriverTest, VpdWaitIsBounded)
{
	kstub::PciFunction &f = add_board();

	f.vpdLostWrites[0x00CC] = kstub::kVpdNever;
	ASSERT_EQ(load(), 0);
	ASSERT_GE(f.vpd.size(), 4u) << "the address is written again";
	ASSERT_EQ(f.vpd.size() % 2, 0u);
	for (size_t i = 0; i < f.vpd.size(); i += 2) {
		EXPECT_EQ(f.vpd[i], "w00CC");
		EXPECT_EQ(f.vpd[i + 1], "r4095");
	}
	EXPECT_EQ(log_texts().back(),
		  "kyraPCI_ 0000:01:00.0: serial number not readable, using 0\n");
}

// The first dword came, the second never does: the two lines already
// logged stay, the failure line follows, the serial is 0.
TEST_F(DriverTest, VpdSecondDwordUnreadable)
{
	kstub::PciFunction &f = add_board();

	f.vpdLostWrites[0x00D0] = kstub::kVpdNever;
	ASSERT_EQ(load(), 0);
	std::vector<std::string> tail = slice(log_texts(), log_texts().size() - 3, log_texts().size());
	EXPECT_EQ(tail, (std::vector<std::string>{
		"SN[0] =  0x0031\n", "SN[1] =  0x0032\n",
		"kyraPCI_ 0000:01:00.0: serial number not readable, using 0\n"}));
	kstub::OpenFile *o = open(0);
	Block b;
	EXPECT_EQ(call(o, IOCTL_READ_SERIAL_NUMBER, b), 0);
	EXPECT_EQ(b[0], 0);
}

// A board may come with its interrupt enabled and a request latched (it
// vanished while interrupting and came back): probe turns it off and
// clears the latch before the node appears, so that no request nobody
// claims holds a shared line.
TEST_F(DriverTest, ProbeQuietsTheBridgeBeforeTheNodeAppears)
{
	add_board();
	intcsr() = 0x0157;
	bool nodeAtWrite = true;

	world().onPortAccess = [&](const Io &io) {
		if (io.out && io.port == intcsr_port())
			nodeAtWrite = kstub::node("kyraPCI_0") != nullptr;
	};
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(world().trace, Trace{out(intcsr_port(), kDisable)});
	EXPECT_FALSE(nodeAtWrite);
	EXPECT_NE(kstub::node("kyraPCI_0"), nullptr);
	world().onPortAccess = nullptr;
}

// An open racing with the scan sees a slot empty or complete: probe holds
// kyraPCI_mutex while it reads a board and fills its slot, and open takes
// the same mutex before it looks at a slot, so an open waits for the probe.
TEST_F(DriverTest, OpenWaitsForTheProbeInProgress)
{
	add_board("12345");
	add_board("54321");
	std::vector<std::string> seen;

	world().onConfigRead = [&](const kstub::PciFunction &f, int where) {
		if (where != 0x4E || f.vpd.size() != 2 || f.vpd[1] != "r1")
			return;		// once per board, at its first poll
		seen.push_back(f.name + (world().inProbe ? " in probe" : "") +
			       (kstub::holds_mutex("kyraPCI_mutex") ? " under kyraPCI_mutex" : ""));
	};
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{
		"0000:01:00.0 in probe under kyraPCI_mutex",
		"0000:01:01.0 in probe under kyraPCI_mutex"}));

	int before = world().mutexTakes["kyraPCI_mutex"];
	kstub::OpenFile *f = open(1);
	ASSERT_TRUE(f);
	EXPECT_GT(world().mutexTakes["kyraPCI_mutex"], before) << "open takes the mutex";
	EXPECT_EQ(call(f, IOCTL_READ_SERIAL_NUMBER), 0);
}

} // namespace
} // namespace kyra_test
