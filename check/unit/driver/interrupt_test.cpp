// SPDX-License-Identifier: GPL-2.0-only
// Exclusive open, release, the interrupt handler, registration of the
// process to signal, and disabling.
#include "fixture.hpp"

namespace kyra_test {
namespace {

class Interrupts : public OpenBoardTest {
protected:
	long register_pid(kstub::OpenFile *f, int nr)
	{
		return call(f, IOCTL_REGISTER_PROCESS, {uint16_t(nr)});
	}
	long disable(kstub::OpenFile *f)
	{
		world().trace.clear();
		return kstub::ioctl(f, IOCTL_DISABLE_INTERRUPTS, 0);
	}
	// What one handled interrupt of board b does at the bridge.
	static Trace acknowledged(uint16_t before, unsigned b = 0)
	{
		return {in(intcsr_port(b), before), out(intcsr_port(b), kEnable)};
	}
	std::vector<kstub::Signal> signals_to(int nr, size_t n)
	{
		return std::vector<kstub::Signal>(n, kstub::Signal{nr, kSigusr1});
	}
};

TEST_F(DriverTest, OpenAttachesASharedHandlerAndWritesNothing)
{
	add_board();
	ASSERT_EQ(load(), 0);
	world().trace.clear();
	ASSERT_TRUE(open(0));
	ASSERT_EQ(world().actions.size(), 1u);
	const kstub::IrqAction &a = world().actions[0];
	EXPECT_EQ(a.irq, 10u);
	EXPECT_EQ(a.flags, 0x80u);
	EXPECT_EQ(a.name, "kyraPCI_");
	EXPECT_NE(a.thread, nullptr);	/* the scans' (kyra_scan.c) */
	EXPECT_NE(a.dev, nullptr);
	EXPECT_TRUE(world().trace.empty());
}

// An open node pins the module; a refused open takes nothing.
TEST_F(Interrupts, SecondOpenFailsAndTheFirstKeepsWorking)
{
	int refs = world().moduleRefs;
	kstub::Open second = kstub::open_minor(0);

	EXPECT_EQ(second.err, -1);
	EXPECT_EQ(world().moduleRefs, refs);
	EXPECT_GT(refs, 0);
	EXPECT_EQ(world().actions.size(), 1u);
	regs()[33] = 0xFFFF;
	Block b({33});
	EXPECT_EQ(call(f0, IOCTL_READ_REGISTER, b), 0);
	EXPECT_EQ(b[0], 0xFFFF);
}

struct NoNode {
	const char *name;
	unsigned minor;
};

const NoNode kNoNodes[] = {{"Minor8", 8}, {"Minor3WithOneBoard", 3}, {"Minor255", 255}};

class OpenRefused : public DriverTest, public ::testing::WithParamInterface<NoNode> {};

TEST_P(OpenRefused, NoDevice)
{
	add_board();
	ASSERT_EQ(load(), 0);
	int refs = world().moduleRefs;

	world().trace.clear();
	EXPECT_EQ(kstub::open_minor(GetParam().minor).err, -ENODEV);
	EXPECT_TRUE(world().irqEvents.empty());
	EXPECT_EQ(world().moduleRefs, refs);
	EXPECT_TRUE(world().trace.empty());
}

INSTANTIATE_TEST_SUITE_P(Open, OpenRefused, ::testing::ValuesIn(kNoNodes),
			 row_name<NoNode>);

// The bridge as something before the driver left it: enabled.
TEST_F(Interrupts, BeforeRegistrationAcknowledgedWithoutSignal)
{
	intcsr() = kEnable;
	EXPECT_EQ(board_interrupt(), std::vector<int>{1});
	EXPECT_EQ(world().trace, acknowledged(kEnable | kStatus));
	EXPECT_TRUE(world().signals.empty());
}

TEST_F(Interrupts, OwnPidSignalledOncePerInterrupt)
{
	EXPECT_EQ(register_pid(f0, kMyPid), 0);
	EXPECT_EQ(world().trace, Trace{out(intcsr_port(), kEnable)});
	for (int i = 0; i < 3; i++) {
		world().trace.clear();
		EXPECT_EQ(board_interrupt(), std::vector<int>{1});
		EXPECT_EQ(world().trace, acknowledged(kEnable | kStatus));
	}
	EXPECT_EQ(world().signals, signals_to(kMyPid, 3));
}

TEST_F(Interrupts, PidWithoutProcessIsNobody)
{
	EXPECT_EQ(register_pid(f0, 999), 0);
	EXPECT_EQ(world().trace, Trace{out(intcsr_port(), kEnable)});
	world().trace.clear();
	EXPECT_EQ(board_interrupt(), std::vector<int>{1});
	EXPECT_EQ(world().trace, acknowledged(kEnable | kStatus));
	EXPECT_TRUE(world().signals.empty());
}

struct Permission {
	const char *name;
	kstub::Cred caller, target;
	long result;
};

const Permission kPermissions[] = {
	{"OtherUsersProcessRefused", {1000, 1000, 1000, false}, {0, 0, 0, false}, -EPERM},
	{"SameUsersOtherProcess", {1000, 1000, 1000, false}, {1000, 1000, 1000, false}, 0},
	{"RootMaySignalAnyone", {0, 0, 0, true}, {1000, 1000, 1000, false}, 0},
	{"CallerUidIsTargetSavedUid", {1000, 1000, 1000, false}, {0, 0, 1000, false}, 0},
	{"CallerEuidIsTargetUid", {1001, 2000, 1001, false}, {2000, 0, 0, false}, 0},
	{"TargetEuidAloneDoesNotCount", {1000, 1000, 1000, false}, {0, 1000, 0, false}, -EPERM},
	// kill(2) would let CAP_KILL through, but no delivery would: refused
	// up front rather than accepted and never delivered.
	{"CapKillWithoutMatchingIdsRefused", {1000, 1000, 1000, true}, {0, 0, 0, false}, -EPERM},
};

class Registration : public Interrupts, public ::testing::WithParamInterface<Permission> {};

// A refused registration changes nothing: the earlier one still gets the
// signals.  An allowed one replaces it.
TEST_P(Registration, RightToSignal)
{
	const Permission &c = GetParam();

	me->cred = c.caller;
	kstub::add_process(77, c.target);
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	EXPECT_EQ(register_pid(f0, 77), c.result);
	EXPECT_EQ(world().trace, c.result ? Trace{} : Trace{out(intcsr_port(), kEnable)});
	board_interrupt();
	EXPECT_EQ(world().signals, signals_to(c.result ? kMyPid : 77, 1));
}

INSTANTIATE_TEST_SUITE_P(Interrupts, Registration, ::testing::ValuesIn(kPermissions),
			 row_name<Permission>);

// The registration holds the identity, not the number: once the process
// has gone nothing is sent, also not to a newcomer with the same number.
TEST_F(Interrupts, RegisteredProcessGone)
{
	kstub::add_process(77, me->cred);
	ASSERT_EQ(register_pid(f0, 77), 0);
	kstub::exit_process(77);
	world().trace.clear();
	EXPECT_EQ(board_interrupt(), std::vector<int>{1});
	EXPECT_EQ(world().trace, acknowledged(kEnable | kStatus));

	kstub::add_process(77, me->cred);
	EXPECT_EQ(board_interrupt(), std::vector<int>{1});
	EXPECT_TRUE(world().signals.empty());
}

TEST_F(Interrupts, DisableKeepsRegistrationAndRegisterEnablesAgain)
{
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	EXPECT_EQ(disable(f0), 0);
	EXPECT_EQ(world().trace, Trace{out(intcsr_port(), kDisable)});

	EXPECT_EQ(register_pid(f0, kMyPid), 0);
	EXPECT_EQ(world().trace, Trace{out(intcsr_port(), kEnable)});
	EXPECT_EQ(board_interrupt(), std::vector<int>{1});
	EXPECT_EQ(world().signals, signals_to(kMyPid, 1));
}

// Disabled, the bridge does not drive the line, though its status bit may
// still show the board's input active: a call from another device on the
// shared line is not claimed, and the interrupt stays off.
TEST_F(Interrupts, SharedLineCallWhileDisabledNotClaimed)
{
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	ASSERT_EQ(disable(f0), 0);
	world().trace.clear();
	intcsr() |= kStatus;
	EXPECT_EQ(kstub::raise(10), std::vector<int>{0});
	EXPECT_EQ(world().trace, Trace{in(intcsr_port(), kDisable | kStatus)});
	EXPECT_TRUE(world().signals.empty());
}

TEST_F(Interrupts, ForeignInterruptNotClaimed)
{
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	world().trace.clear();
	EXPECT_EQ(kstub::raise(10), std::vector<int>{0});
	EXPECT_EQ(world().trace, Trace{in(intcsr_port(), kEnable)});
	EXPECT_TRUE(world().signals.empty());
}

TEST_F(DriverTest, SharedLineEachBoardClaimsOnlyItsOwn)
{
	add_board();
	add_board().irq = 10;
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *a = open(0), *b = open(1);
	kstub::add_process(77, me->cred);
	ASSERT_EQ(call(a, IOCTL_REGISTER_PROCESS, {kMyPid}), 0);
	ASSERT_EQ(call(b, IOCTL_REGISTER_PROCESS, {77}), 0);
	world().trace.clear();

	intcsr(1) |= kStatus;
	EXPECT_EQ(kstub::raise(10), (std::vector<int>{0, 1}));
	EXPECT_EQ(world().trace, (Trace{in(intcsr_port(0), kEnable),
					in(intcsr_port(1), kEnable | kStatus),
					out(intcsr_port(1), kEnable)}));
	EXPECT_EQ(world().signals, (std::vector<kstub::Signal>{{77, kSigusr1}}));
}

// Release disables at the bridge first, then detaches the handler: on a
// level-triggered line a latched request would fire with nobody to claim it.
TEST_F(Interrupts, ReleaseDisablesThenDetaches)
{
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	void *dev = world().actions.at(0).dev;
	world().trace.clear();

	EXPECT_EQ(kstub::release(f0), 0);
	EXPECT_EQ(world().trace, Trace{out(intcsr_port(), kDisable)});
	EXPECT_EQ(intcsr(), kDisable);
	EXPECT_TRUE(world().actions.empty());
	ASSERT_EQ(world().irqEvents.back().kind, kstub::IrqEvent::Free);
	EXPECT_EQ(world().irqEvents.back().irq, 10u);
	EXPECT_EQ(world().irqEvents.back().dev, dev);
	EXPECT_EQ(world().irqEvents.back().traceAt, 1u) << "free_irq after the INTCSR write";
}

// A board that has gone reads all ones: not claimed, nothing written, no
// signal, whatever else shares the line.
TEST_F(Interrupts, VanishedBoardNotClaimed)
{
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	world().trace.clear();
	intcsr() = 0xFFFF;
	EXPECT_EQ(kstub::raise(10), std::vector<int>{0});
	EXPECT_EQ(world().trace, Trace{in(intcsr_port(), 0xFFFF)});
	EXPECT_TRUE(world().signals.empty());
}

// The signal comes from the kernel (no sender named) and goes to the
// process, so that any of its threads may take it.
TEST_F(Interrupts, SignalFromTheKernelToTheProcess)
{
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	board_interrupt();
	ASSERT_EQ(world().signals.size(), 1u);
	EXPECT_TRUE(world().signals[0].kernel) << "sent as SI_USER, naming a sender";
	EXPECT_TRUE(world().signals[0].process) << "sent to one thread only";
}

// The registrant's ids are kept and checked at every delivery against the
// target's ids of that moment (the rule F_SETOWN applies): a target that
// made itself another user's stops receiving, unless the registrant was
// root when it registered.
struct Delivery {
	const char *name;
	kstub::Cred registrant, target, targetLater, registrantLater;
	bool signalled;
};

const kstub::Cred kUser{1000, 1000, 1000, false}, kRoot{0, 0, 0, true},
	kOther{2000, 2000, 2000, false};

const Delivery kDeliveries[] = {
	{"Unchanged", kUser, kUser, kUser, kUser, true},
	{"TargetBecameRoot", kUser, kUser, kRoot, kUser, false},
	{"TargetRootKeepingSavedUid", kUser, kUser, {0, 0, 1000, false}, kUser, true},
	{"TargetRootKeepingRealUid", kUser, kUser, {1000, 0, 0, false}, kUser, true},
	{"TargetBecameOtherUser", kUser, kUser, kOther, kUser, false},
	{"RootRegistrantAnyTarget", kRoot, kUser, kOther, kRoot, true},
	{"RegistrantIdsAsWhenRegistering", kRoot, kUser, kOther, kUser, true},
	{"RegistrantLaterRootDoesNotCount", kUser, kUser, kOther, kRoot, false},
	{"RegistrantEuidMatchesTargetSuid", {1001, 2000, 1001, false}, {2000, 2000, 2000, false},
	 {0, 0, 2000, false}, {1001, 2000, 1001, false}, true},
};

class DeliveryRight : public Interrupts, public ::testing::WithParamInterface<Delivery> {};

TEST_P(DeliveryRight, CheckedAtEachInterrupt)
{
	const Delivery &c = GetParam();

	me->cred = c.registrant;
	kstub::Process &target = kstub::add_process(77, c.target);
	ASSERT_EQ(register_pid(f0, 77), 0);
	board_interrupt();
	target.cred = c.targetLater;
	me->cred = c.registrantLater;
	board_interrupt();
	EXPECT_EQ(world().signals, signals_to(77, c.signalled ? 2 : 1));

	target.cred = c.target;	// and back: delivery resumes
	board_interrupt();
	EXPECT_EQ(world().signals.size(), c.signalled ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Interrupts, DeliveryRight, ::testing::ValuesIn(kDeliveries),
			 row_name<Delivery>);

// A 16-bit word where process ids go beyond 16 bits: the caller itself if
// its id's low half is the word, else the one live process whose id's low
// half it is, EOVERFLOW when several match; never a process nobody named.
// 0 is nobody: the documented way to count without a signal.
struct PidWord {
	const char *name;
	int caller;
	std::vector<int> others;	// live processes besides the caller
	uint16_t word;
	long result;
	int signalled;			// the process receiving, 0 for none
};

const PidWord kPidWords[] = {
	{"OwnPidBelow65536", 4000, {}, 4000, 0, 4000},
	{"OwnPidAbove65535NotTheStranger", 69536, {4000}, 4000, 0, 69536},
	{"OwnPidAbove65535AloneMatching", 69536, {}, 4000, 0, 69536},
	{"OwnSmallPidBeforeAnAlias", 4000, {69536}, 4000, 0, 4000},
	{"OtherSmallPid", 4242, {77}, 77, 0, 77},
	{"OtherPidAbove65535", 4242, {70000}, 70000 & 0xFFFF, 0, 70000},
	{"TwoMatchesRefused", 4242, {4464, 70000}, 4464, -EOVERFLOW, 0},
	{"NoMatchIsNobody", 4242, {70001}, 999, 0, 0},
	{"ZeroIsNobodyNotAStranger", 4242, {65536}, 0, 0, 0},
	{"ZeroIsNobodyNotACallerWhoseLowHalfIsZero", 131072, {65536}, 0, 0, 0},
};

class PidWordCase : public Interrupts, public ::testing::WithParamInterface<PidWord> {};

TEST_P(PidWordCase, NamesOnlyWhomTheCallerMeant)
{
	const PidWord &c = GetParam();

	world().current = c.caller == me->nr ? me : &kstub::add_process(c.caller, me->cred);
	for (int nr : c.others)
		kstub::add_process(nr, me->cred);
	EXPECT_EQ(register_pid(f0, c.word), c.result);
	EXPECT_EQ(world().trace, c.result ? Trace{} : Trace{out(intcsr_port(), kEnable)});
	board_interrupt();
	EXPECT_EQ(world().signals, signals_to(c.signalled, c.signalled ? 1 : 0));
	world().current = me;
}

INSTANTIATE_TEST_SUITE_P(Interrupts, PidWordCase, ::testing::ValuesIn(kPidWords),
			 row_name<PidWord>);

// The wide registration: the process id in full, words 0 (low) and 1.
struct WidePid {
	const char *name;
	uint32_t nr;
	kstub::Cred target;
	long result;
	int signalled;
};

const WidePid kWidePids[] = {
	{"Own", 4242, kUser, 0, 4242},	// the fixture's caller
	{"Above65535", 69536, kUser, 0, 69536},
	{"OtherUsersRefused", 69536, kRoot, -EPERM, 0},
	{"NoProcess", 4000, kUser, -ESRCH, 0},
	{"Zero", 0, kUser, -ESRCH, 0},
	{"BeyondEveryPid", 0xFFFFFFFFu, kUser, -ESRCH, 0},
};

class WideRegistration : public Interrupts, public ::testing::WithParamInterface<WidePid> {};

TEST_P(WideRegistration, FullProcessId)
{
	const WidePid &c = GetParam();

	kstub::add_process(69536, c.target);
	EXPECT_EQ(call(f0, IOCTL_REGISTER_PROCESS_WIDE,
		       {uint16_t(c.nr & 0xFFFF), uint16_t(c.nr >> 16)}), c.result);
	EXPECT_EQ(world().copiedIn, 4u);
	EXPECT_EQ(world().trace, c.result ? Trace{} : Trace{out(intcsr_port(), kEnable)});
	board_interrupt();
	EXPECT_EQ(world().signals, signals_to(c.signalled, c.signalled ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Interrupts, WideRegistration, ::testing::ValuesIn(kWidePids),
			 row_name<WidePid>);

// A thread's id names its process, as for kill(2): the registration holds
// the process, whose signals go on after that thread has ended, and a
// thread is no second match for its own process's 16-bit word.
struct ThreadId {
	const char *name;
	unsigned code;
	int process, thread;
	std::vector<uint16_t> words;
};

const ThreadId kThreadIds[] = {
	{"Word", IOCTL_REGISTER_PROCESS, 798, 800, {800}},
	{"Wide", IOCTL_REGISTER_PROCESS_WIDE, 798, 800, {800, 0}},
	{"WideAbove65535", IOCTL_REGISTER_PROCESS_WIDE, 798, 70000, {70000 & 0xFFFF, 1}},
	{"WordOfAProcessAndItsThread", IOCTL_REGISTER_PROCESS, 4000, 69536, {4000}},
};

class ThreadIdCase : public Interrupts, public ::testing::WithParamInterface<ThreadId> {};

TEST_P(ThreadIdCase, NamesItsProcess)
{
	const ThreadId &c = GetParam();

	kstub::add_process(c.process, me->cred);
	kstub::add_thread(c.thread, c.process);
	ASSERT_EQ(call(f0, c.code, c.words), 0);
	board_interrupt();
	kstub::exit_process(c.thread);
	board_interrupt();
	EXPECT_EQ(world().signals, signals_to(c.process, 2));
}

INSTANTIATE_TEST_SUITE_P(Interrupts, ThreadIdCase, ::testing::ValuesIn(kThreadIds),
			 row_name<ThreadId>);

// A refused wide registration leaves the earlier one in place.
TEST_F(Interrupts, RefusedWideRegistrationChangesNothing)
{
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	EXPECT_EQ(call(f0, IOCTL_REGISTER_PROCESS_WIDE, {4000, 0}), -ESRCH);
	board_interrupt();
	EXPECT_EQ(world().signals, signals_to(kMyPid, 1));
}

// A 32-bit caller on a 64-bit kernel arrives through the compat entry: the
// same commands, the same result.
TEST_F(Interrupts, CompatEntryRunsTheSameCommands)
{
	regs()[33] = 0xBEEF;
	Block b({33});
	EXPECT_EQ(kstub::compat_ioctl(f0, IOCTL_READ_REGISTER, b.arg()), 0);
	EXPECT_EQ(b[0], 0xBEEF);
	Block r({uint16_t(kMyPid)});
	EXPECT_EQ(kstub::compat_ioctl(f0, IOCTL_REGISTER_PROCESS, r.arg()), 0);
	EXPECT_EQ(kstub::compat_ioctl(f0, IOCTL_DISABLE_INTERRUPTS, 0), 0);
	EXPECT_EQ(intcsr(), kDisable);
}

TEST_F(Interrupts, NextOpenStartsWithNobodyRegistered)
{
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	ASSERT_EQ(kstub::release(f0), 0);
	kstub::OpenFile *again = open(0);
	ASSERT_TRUE(again);
	world().trace.clear();
	intcsr() = kEnable;	// enabled by something other than this driver
	EXPECT_EQ(board_interrupt(), std::vector<int>{1});
	EXPECT_EQ(world().trace, acknowledged(kEnable | kStatus));
	EXPECT_TRUE(world().signals.empty());
}

TEST_F(Interrupts, UnloadRefusedWhileOpen)
{
	EXPECT_EQ(kstub::unload(), -EBUSY);
	ASSERT_EQ(kstub::release(f0), 0);
	EXPECT_EQ(kstub::unload(), 0);
}

// The platform refuses the line: the node works without interrupts, and
// registration neither enables the bridge nor succeeds.
TEST_F(DriverTest, RefusedLine)
{
	add_board();
	world().refusedLines = {10};
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	ASSERT_TRUE(f);
	EXPECT_TRUE(world().actions.empty());
	regs()[33] = 0xFFFF;
	Block b({33});
	EXPECT_EQ(call(f, IOCTL_READ_REGISTER, b), 0);
	EXPECT_EQ(b[0], 0xFFFF);

	EXPECT_EQ(call(f, IOCTL_REGISTER_PROCESS, {kMyPid}), -EIO);
	EXPECT_TRUE(world().trace.empty());

	world().trace.clear();
	EXPECT_EQ(kstub::release(f), 0);
	EXPECT_EQ(world().trace, Trace{out(intcsr_port(), kDisable)});
	EXPECT_EQ(world().irqEvents.size(), 1u) << "nothing to free";
}

// An interrupt may come between any two port accesses of a session; it is
// taken at once or, while interrupts are off, when they are on again.  The
// stand-in's lock checks must hold throughout.
TEST_F(Interrupts, InterruptAtEveryPortAccess)
{
	world().onPortAccess = [this](const Io &) {
		if (!world().inIrq)
			board_interrupt();
	};
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	ASSERT_EQ(call(f0, IOCTL_READ_REGISTER, {33}), 0);
	ASSERT_EQ(call(f0, IOCTL_ADC1_SET_RANGE_ONE, {2, 3}), 0);
	ASSERT_EQ(disable(f0), 0);
	ASSERT_EQ(register_pid(f0, kMyPid), 0);
	ASSERT_EQ(kstub::release(f0), 0);
	world().onPortAccess = nullptr;
	EXPECT_FALSE(world().signals.empty());
	EXPECT_TRUE(world().pendingLines.empty());
}

// The virtual-board build differs only in how it reaches the ports: the
// same session gives the same trace.
TEST_F(DriverTest, VirtualBoardBuildSameTrace)
{
	std::vector<Trace> traces;

	for (const char *img : {image(), KYRA_DRIVER_VBOARD_IMAGE}) {
		SetUp();
		boards_ = 0;
		add_board();
		ASSERT_EQ(load(img), 0);
		kstub::OpenFile *f = open(0);
		regs()[33] = 0xFFFF;
		regs()[48] = 0x22;
		call(f, IOCTL_READ_ADC_CONFIG, {});
		call(f, IOCTL_WRITE_REG48_PAIR1, {1});
		call(f, IOCTL_INIT_TIMER, {999, 0xFFFF, 5});
		call(f, IOCTL_REGISTER_PROCESS, {kMyPid});
		world().trace.clear();
		intcsr() |= kStatus;
		kstub::raise(10);
		kstub::release(f);
		traces.push_back(world().trace);
		EXPECT_EQ(world().signals.size(), 1u);
		kstub::finish();
		for (const std::string &v : world().violations)
			ADD_FAILURE() << img << ": " << v;
	}
	EXPECT_EQ(traces[0], traces[1]);
	EXPECT_FALSE(traces[0].empty());
}

} // namespace
} // namespace kyra_test
