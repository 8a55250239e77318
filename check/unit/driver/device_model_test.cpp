// SPDX-License-Identifier: GPL-2.0-only
// The driver in the device model: its ID table, probe and remove per board
// (enable, I/O regions, the class device and its attributes), the unwind
// of every failure point, removal while a node is open and interrupts
// flow, and a board coming back into a free slot.
#include "fixture.hpp"
#include "kstub_c.hpp"

#include <functional>

namespace kyra_test {
namespace {

class DeviceModel : public DriverTest {
protected:

	std::vector<std::string> node_names()
	{
		std::vector<std::string> n;

		for (const kstub::Node &node : world().nodes)
			n.push_back(node.name + " " + std::to_string(node.major) + ":" +
				    std::to_string(node.minor));
		return n;
	}

	// The board is taken as the PCI core leaves it for a driver.
	void expect_taken(const kstub::PciFunction &f)
	{
		EXPECT_TRUE(f.bound) << f.name;
		EXPECT_EQ(f.enabled, 1) << f.name;
		EXPECT_EQ(f.reserved, (std::set<int>{1, 2})) << f.name;
	}

	// ... and as the driver must leave it when it goes.
	void expect_left(const kstub::PciFunction &f)
	{
		EXPECT_FALSE(f.bound) << f.name;
		EXPECT_EQ(f.enabled, 0) << f.name;
		EXPECT_TRUE(f.reserved.empty()) << f.name;
	}

	// Takes function f off the bus and puts it back, then rescans.
	void replug(kstub::PciFunction &f)
	{
		kstub::remove_function(f);
		f.present = true;
		kstub::rescan();
	}
};

// One row for this board alone: a PCI 9030 with other subsystem ids never
// matches, so the module's alias names exactly this card.
TEST_F(DeviceModel, IdTableNamesThisBoardOnly)
{
	ASSERT_EQ(load(), 0);
	auto ids = static_cast<const pci_device_id *>(kstub::device_table("pci"));
	ASSERT_NE(ids, nullptr) << "no MODULE_DEVICE_TABLE(pci, ...)";
	EXPECT_EQ(ids[0].vendor, 0x10B5u);
	EXPECT_EQ(ids[0].device, 0x9030u);
	EXPECT_EQ(ids[0].subvendor, 0xE1C5u);
	EXPECT_EQ(ids[0].subdevice, 0x0208u);
	EXPECT_EQ(ids[1].vendor | ids[1].subvendor | ids[1].class_mask, 0u)
		<< "one row, then the terminator";
}

// Each board: bound, enabled once, both I/O regions reserved, a node
// kyraPCI_<slot> in class kyra whose parent is the PCI device.  The foreign
// 9030 is not probed at all.  Unload gives everything back.
TEST_F(DeviceModel, ProbeTakesEachBoardAndUnloadGivesItBack)
{
	kstub::PciFunction &foreign = add_foreign();
	kstub::PciFunction &b0 = add_board();
	kstub::PciFunction &b1 = add_board("54321");

	ASSERT_EQ(load(), 0);
	EXPECT_EQ(world().className, "kyra");
	EXPECT_EQ(node_names(), (std::vector<std::string>{"kyraPCI_0 240:0", "kyraPCI_1 240:1"}));
	EXPECT_EQ(world().nodes[0].parent, &b0.dev->dev);
	EXPECT_EQ(world().nodes[1].parent, &b1.dev->dev);
	expect_taken(b0);
	expect_taken(b1);
	EXPECT_EQ(foreign.probes, 0);
	EXPECT_EQ(foreign.enables, 0);

	ASSERT_EQ(kstub::unload(), 0);
	expect_left(b0);
	expect_left(b1);
	EXPECT_TRUE(world().nodes.empty());
	EXPECT_FALSE(world().cls) << "the class goes at unload";
}

// One value per file, read-only, as documented.
TEST_F(DeviceModel, SysfsAttributes)
{
	add_board();
	add_board("65535").irq = 0x10005;
	ASSERT_EQ(load(), 0);

	struct Row {
		const char *node, *attr, *value;
	};
	const Row rows[] = {
		{"kyraPCI_0", "serial", "12345\n"},
		{"kyraPCI_0", "port0base", "0xe000\n"},
		{"kyraPCI_0", "port1base", "0xd000\n"},
		{"kyraPCI_0", "irq", "10\n"},
		{"kyraPCI_0", "open", "0\n"},
		{"kyraPCI_0", "interrupts", "0\n"},
		{"kyraPCI_1", "serial", "65535\n"},
		{"kyraPCI_1", "port0base", "0xe100\n"},
		{"kyraPCI_1", "port1base", "0xd100\n"},
		{"kyraPCI_1", "irq", "65541\n"},
	};
	for (const Row &r : rows)
		EXPECT_EQ(kstub::read_attr(r.node, r.attr), r.value) << r.node << "/" << r.attr;
	for (const kstub::Node &n : world().nodes)
		for (const attribute_group *const *g = n.groups; *g; g++)
			for (attribute **a = (*g)->attrs; *a; a++)
				EXPECT_EQ((*a)->mode, 0444) << (*a)->name;
}

// "open" follows the node; "interrupts" counts the interrupts the handler
// claimed (not another device's on the line), and keeps counting across
// opens while the board stays.
TEST_F(DeviceModel, OpenAndInterruptCount)
{
	add_board();
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	ASSERT_TRUE(f);
	EXPECT_EQ(kstub::read_attr("kyraPCI_0", "open"), "1\n");
	ASSERT_EQ(call(f, IOCTL_REGISTER_PROCESS, {uint16_t(kMyPid)}), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(board_interrupt(), std::vector<int>{1});
	intcsr() &= ~kStatus;
	EXPECT_EQ(kstub::raise(10), std::vector<int>{0}) << "not ours";
	EXPECT_EQ(kstub::read_attr("kyraPCI_0", "interrupts"), "3\n");
	ASSERT_EQ(kstub::release(f), 0);
	EXPECT_EQ(kstub::read_attr("kyraPCI_0", "open"), "0\n");

	f = open(0);
	ASSERT_EQ(call(f, IOCTL_REGISTER_PROCESS, {uint16_t(kMyPid)}), 0);
	EXPECT_EQ(board_interrupt(), std::vector<int>{1});
	EXPECT_EQ(kstub::read_attr("kyraPCI_0", "interrupts"), "4\n");
}

// ---- every failure point unwinds ------------------------------------------

struct Fault {
	const char *name;
	std::function<void(kstub::World &, kstub::PciFunction &)> inject;
	int load_result;		// module init
	std::vector<std::string> logTail;	// the driver's last lines
};

const char kRegistered[] =
	"Registeration is a success. The major ZETA device number is 240.\n";

const Fault kFaults[] = {
	{"ClassCreateFails", [](kstub::World &w, kstub::PciFunction &) { w.classResult = -ENOMEM; },
	 -ENOMEM, {kRegistered, "kyraPCI_: no device class (-12)\n"}},
	{"DriverRegistrationFails",
	 [](kstub::World &w, kstub::PciFunction &) { w.registerDriverResult = -EBUSY; },
	 -EBUSY, {kRegistered, "kyraPCI_: PCI driver not registered (-16)\n"}},
	{"EnableFails", [](kstub::World &, kstub::PciFunction &f) { f.enableError = -EIO; },
	 0, {kRegistered, "kyraPCI_ 0000:01:00.0: cannot be enabled, skipped\n"}},
	{"BridgePortsNotIo", [](kstub::World &, kstub::PciFunction &f) { f.bar1 = 0xF0000000; },
	 0, {kRegistered, "kyraPCI_ 0000:01:00.0: BAR 1 or 2 is not I/O, skipped\n"}},
	{"BoardPortsNotIo", [](kstub::World &, kstub::PciFunction &f) { f.bar2 = 0; },
	 0, {kRegistered, "kyraPCI_ 0000:01:00.0: BAR 1 or 2 is not I/O, skipped\n"}},
	{"BridgePortsInUse", [](kstub::World &, kstub::PciFunction &f) { f.busyRegions = {1}; },
	 0, {kRegistered, "kyraPCI_ 0000:01:00.0: I/O ports in use, skipped\n"}},
	{"BoardPortsInUse", [](kstub::World &, kstub::PciFunction &f) { f.busyRegions = {2}; },
	 0, {kRegistered, "kyraPCI_ 0000:01:00.0: I/O ports in use, skipped\n"}},
	{"NodeNotMade", [](kstub::World &w, kstub::PciFunction &) { w.failedNodes = {0}; },
	 0, {"SN[4] =  0x0035\n", "kyraPCI_ 0000:01:00.0: no device node (-12), skipped\n"}},
};

class Unwind : public DeviceModel, public ::testing::WithParamInterface<Fault> {};

// The stand-in flags a failed probe or init that leaves anything behind;
// here also: nothing of the board is reachable and the line is the last.
TEST_P(Unwind, LeavesNothingBehind)
{
	const Fault &c = GetParam();
	kstub::PciFunction &f = add_board();

	c.inject(world(), f);
	ASSERT_EQ(load(), c.load_result);
	std::vector<std::string> log = log_texts();
	ASSERT_GE(log.size(), c.logTail.size());
	EXPECT_EQ(std::vector<std::string>(log.end() - c.logTail.size(), log.end()), c.logTail);
	expect_left(f);
	EXPECT_TRUE(world().nodes.empty());
	if (c.load_result) {
		EXPECT_FALSE(world().chrdev);
		EXPECT_FALSE(world().cls);
		EXPECT_FALSE(world().driver);
		return;
	}
	EXPECT_EQ(kstub::open_minor(0).err, -ENODEV);
	// The fault gone, a rescan takes the board into slot 0.
	f.enableError = 0;
	f.busyRegions.clear();
	f.bar1 = port0() | 1;
	f.bar2 = port1() | 1;
	world().failedNodes.clear();
	kstub::rescan();
	expect_taken(f);
	EXPECT_EQ(node_names(), std::vector<std::string>{"kyraPCI_0 240:0"});
}

INSTANTIATE_TEST_SUITE_P(Probe, Unwind, ::testing::ValuesIn(kFaults), row_name<Fault>);

// ---- removal ------------------------------------------------------------------

TEST_F(DeviceModel, RemovedClosedBoardGoesWholly)
{
	kstub::PciFunction &b0 = add_board();
	add_board("54321");
	ASSERT_EQ(load(), 0);
	world().trace.clear();

	kstub::remove_function(b0);
	expect_left(b0);
	EXPECT_EQ(b0.removes, 1);
	EXPECT_EQ(node_names(), std::vector<std::string>{"kyraPCI_1 240:1"});
	EXPECT_EQ(world().trace, (Trace{out(intcsr_port(0), kDisable)}))
		<< "the bridge's interrupt is left off, then nothing more";
	EXPECT_EQ(kstub::open_minor(0).err, -ENODEV);
	kstub::OpenFile *f1 = open(1);
	ASSERT_TRUE(f1);
	Block sn;
	EXPECT_EQ(call(f1, IOCTL_READ_SERIAL_NUMBER, sn), 0);
	EXPECT_EQ(sn[0], 54321);
}

// Removed while open with interrupts flowing: the handler goes before the
// ports, the file's later commands fail with ENODEV without touching a port,
// no signal follows, close and unload work and give everything back.
TEST_F(DeviceModel, RemovedWhileOpenAndInterruptsFlow)
{
	kstub::PciFunction &b0 = add_board();
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	ASSERT_TRUE(f);
	ASSERT_EQ(call(f, IOCTL_REGISTER_PROCESS, {uint16_t(kMyPid)}), 0);
	ASSERT_EQ(board_interrupt(), std::vector<int>{1});
	ASSERT_EQ(world().signals.size(), 1u);
	world().trace.clear();
	size_t irqEvents = world().irqEvents.size();

	kstub::remove_function(b0);
	ASSERT_EQ(world().irqEvents.size(), irqEvents + 1);
	EXPECT_EQ(world().irqEvents.back().kind, kstub::IrqEvent::Free);
	EXPECT_EQ(world().irqEvents.back().traceAt, 1u) << "handler detached after the disable write";
	EXPECT_EQ(world().trace, (Trace{out(intcsr_port(0), kDisable)}));
	expect_left(b0);
	EXPECT_EQ(kstub::node("kyraPCI_0"), nullptr) << "the node and its attributes go";

	world().trace.clear();
	struct Cmd {
		unsigned code;
		std::vector<uint16_t> words;
	};
	for (const Cmd &c : {Cmd{IOCTL_READ_REGISTER, {0}}, Cmd{IOCTL_WRITE_REGISTER, {1, 0x6300}},
			     Cmd{IOCTL_READ_SERIAL_NUMBER, {}},
			     Cmd{IOCTL_REGISTER_PROCESS, {uint16_t(kMyPid)}},
			     Cmd{IOCTL_DISABLE_INTERRUPTS, {}},
			     Cmd{IOCTL_RUN_LIST, {4, 0, KYRA_LIST_ENTRY(IOCTL_READ_REG5, 1, 0), 0}}})
		EXPECT_EQ(call(f, c.code, c.words), -ENODEV) << kstub::hex(c.code);
	EXPECT_TRUE(world().trace.empty());
	intcsr() |= kStatus;
	EXPECT_TRUE(kstub::raise(10).empty()) << "no handler is left on the line";
	EXPECT_EQ(world().signals.size(), 1u);
	EXPECT_EQ(kstub::open_minor(0).err, -ENODEV);

	EXPECT_EQ(kstub::release(f), 0);
	EXPECT_TRUE(world().trace.empty()) << "close touches no released port";
	EXPECT_EQ(kstub::unload(), 0);
}

// A board that comes back takes the lowest free slot: not one whose removed
// board is still open, which is free again once that file is closed.
TEST_F(DeviceModel, RescanTakesAFreeSlot)
{
	kstub::PciFunction &b0 = add_board();
	add_board("54321");
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	ASSERT_TRUE(f);

	replug(b0);
	EXPECT_EQ(node_names(), (std::vector<std::string>{"kyraPCI_1 240:1", "kyraPCI_2 240:2"}));
	expect_taken(b0);
	EXPECT_EQ(kstub::read_attr("kyraPCI_2", "serial"), "12345\n");
	EXPECT_EQ(call(f, IOCTL_READ_SERIAL_NUMBER), -ENODEV) << "the old file stays dead";
	kstub::OpenFile *f2 = open(2);
	ASSERT_TRUE(f2);
	Block sn;
	EXPECT_EQ(call(f2, IOCTL_READ_SERIAL_NUMBER, sn), 0);
	EXPECT_EQ(sn[0], 12345);
	EXPECT_EQ(kstub::release(f2), 0);

	EXPECT_EQ(kstub::release(f), 0);
	replug(b0);
	EXPECT_EQ(node_names(), (std::vector<std::string>{"kyraPCI_1 240:1", "kyraPCI_0 240:0"}));
	f = open(0);
	ASSERT_TRUE(f);
	EXPECT_EQ(kstub::read_attr("kyraPCI_0", "serial"), "12345\n");
}

// Eight boards, board 0 removed while its file is open: back on the bus
// it finds no free slot, only slot 0 held by that file.  It is taken and
// waits (the PCI core does not probe a device it has added again), with a
// line that says so, and gets the first slot that frees: slot 0 when the
// file closes, or another board's when that board goes first.  A further
// board finds nothing to wait for and is skipped as a ninth.
struct Held {
	const char *name;
	int boardThatGoes;	// -1: none, the held file closes
	unsigned slot;		// the waiting board's
};

const Held kHeld[] = {{"FileCloses", -1, 0}, {"AnotherBoardGoes", 3, 3}};

class HeldTable : public DeviceModel, public ::testing::WithParamInterface<Held> {};

TEST_P(HeldTable, ReturnedBoardWaitsForTheFirstFreeSlot)
{
	const Held &c = GetParam();
	std::vector<kstub::PciFunction *> b;

	for (int i = 0; i < 8; i++)
		b.push_back(&add_board(std::to_string(12345 + i).c_str()));
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	ASSERT_TRUE(f);

	replug(*b[0]);
	EXPECT_EQ(log_texts().back(), "kyraPCI_ 0000:01:00.0: board table held by an open "
				      "file of a removed board, waiting\n");
	expect_taken(*b[0]);
	EXPECT_EQ(kstub::node("kyraPCI_0"), nullptr);
	kstub::PciFunction &ninth = add_board();
	kstub::rescan();
	EXPECT_FALSE(ninth.bound);
	EXPECT_EQ(log_texts().back(), "kyraPCI_ 0000:01:08.0: more than 8 boards, skipped\n");

	const int probes = b[0]->probes;
	if (c.boardThatGoes < 0)
		EXPECT_EQ(kstub::release(f), 0);
	else
		kstub::remove_function(*b[c.boardThatGoes]);
	EXPECT_EQ(b[0]->probes, probes) << "not probed again";
	const std::string name = "kyraPCI_" + std::to_string(c.slot);
	ASSERT_NE(kstub::node(name), nullptr);
	EXPECT_EQ(kstub::read_attr(name, "serial"), "12345\n");
	kstub::OpenFile *back = open(c.slot);
	ASSERT_TRUE(back);
	Block sn;
	EXPECT_EQ(call(back, IOCTL_READ_SERIAL_NUMBER, sn), 0);
	EXPECT_EQ(sn[0], 12345);
	EXPECT_EQ(kstub::release(back), 0);
	if (c.boardThatGoes >= 0) {
		EXPECT_EQ(kstub::release(f), 0);
	}
	ASSERT_EQ(kstub::unload(), 0);
	expect_left(*b[0]);
}

INSTANTIATE_TEST_SUITE_P(Probe, HeldTable, ::testing::ValuesIn(kHeld), row_name<Held>);

// A board that waits for a slot and goes before one frees leaves nothing
// behind; the held slot is simply free once its file closes.
TEST_F(DeviceModel, WaitingBoardRemoved)
{
	std::vector<kstub::PciFunction *> b;

	for (int i = 0; i < 8; i++)
		b.push_back(&add_board());
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	ASSERT_TRUE(f);
	replug(*b[0]);
	expect_taken(*b[0]);
	kstub::remove_function(*b[0]);
	expect_left(*b[0]);
	EXPECT_EQ(kstub::release(f), 0);
	EXPECT_EQ(kstub::node("kyraPCI_0"), nullptr);
	b[0]->present = true;
	kstub::rescan();
	EXPECT_NE(kstub::node("kyraPCI_0"), nullptr);
}

// A board added when all eight slots are taken is left alone with a line.
TEST_F(DeviceModel, HotAddedNinthBoardIsSkipped)
{
	for (int i = 0; i < 8; i++)
		add_board();
	ASSERT_EQ(load(), 0);
	kstub::PciFunction &ninth = add_board();
	kstub::rescan();
	EXPECT_EQ(ninth.enables, 0);
	EXPECT_FALSE(ninth.bound);
	EXPECT_EQ(log_texts().back(), "kyraPCI_ 0000:01:08.0: more than 8 boards, skipped\n");
}

} // namespace
} // namespace kyra_test
