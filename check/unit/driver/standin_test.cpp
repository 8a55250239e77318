// SPDX-License-Identifier: GPL-2.0-only
// The stand-in's own guards: each misuse a driver could commit is flagged.
// Without these the guards checked after every driver test could be
// silently vacuous.
#include "fixture.hpp"
#include "kstub_c.hpp"
#include "kyra_model.h"

namespace kyra_test {
namespace {

// Shared by the rows below, which pass through init_locks first if they take either lock. The row
// for an uninitialised lock uses a local of its own instead, so it does not depend on whether an
// earlier row set these up.
spinlock_t lockA, lockB;

// Registers each lock under its source spelling with the ampersand. The expected violations name
// it without one, as in "under lockA".
void init_locks()
{
	kstub_spin_lock_init(&lockA, "&lockA");
	kstub_spin_lock_init(&lockB, "&lockB");
}

// A function whose configuration space a device model of its own answers,
// as check/stack's boards do: its VPD protocol is checked all the same.
struct ModelledBridge : kstub::Device {
	kyra_board b;
	ModelledBridge()
	{
		kyra_board_setup s;

		kyra_board_default_setup(&s);
		// Set after the defaults, which would otherwise overwrite it, and before init, which takes
		// the setup. With several polls to go, a data read straight after the address write comes
		// before the completion flag.
		s.vpd_polls = 5;
		kyra_board_init(&b, &s, nullptr, nullptr);
	}
	uint32_t config_read(int where, int size) override
	{
		return kyra_cfg_read(&b, unsigned(where), unsigned(size));
	}
	void config_write(int where, int size, uint32_t value) override
	{
		kyra_cfg_write(&b, unsigned(where), unsigned(size), value);
	}
	uint16_t port_read(int, unsigned) override { return 0xFFFF; }
	void port_write(int, unsigned, uint16_t) override {}
};

// The first function, found as a driver finds it (the reference held).
pci_dev *get_function()
{
	// The null third argument starts the search from the beginning. The caller owes one
	// pci_dev_put, and a row must have added a function first, since the result is used unchecked.
	return pci_get_device(0x10B5, 0x9030, nullptr);
}

// A word written to the first function's configuration space.
void write_config(int where, u16 value)
{
	// The reference is held across the write and then dropped. Without it a row would also be
	// flagged for the missing reference or for a leak, besides the write it is about.
	pci_dev *d = get_function();

	pci_bus_write_config_word(d->bus, d->devfn, where, value);
	pci_dev_put(d);
}

struct Misuse {
	const char *name;
	void (*act)();
	const char *flagged;	// part of the violation expected
};

const Misuse kMisuses[] = {
	{"CopyUnderSpinlock",
	 [] {
		 // A length of 0 moves no bytes: the calling context alone must raise the violation.
		 char buf[2];
		 init_locks();
		 spin_lock(&lockA);
		 (void)!copy_from_user(buf, buf, 0);
		 spin_unlock(&lockA);
	 },
	 "copy_from_user may sleep but is called under lockA"},
	{"RequestIrqUnderSpinlock",
	 [] {
		 unsigned long flags;
		 init_locks();
		 spin_lock_irqsave(&lockA, flags);
		 (void)!request_threaded_irq(3, [](int, void *) { return IRQ_NONE; }, nullptr,
					     IRQF_SHARED, "x", &lockA);
		 spin_unlock_irqrestore(&lockA, flags);
		 // Done after the unlock, with the same cookie as the request, so the row leaves no
		 // handler registered.
		 free_irq(3, &lockA);
	 },
	 "request_threaded_irq may sleep but is called under lockA"},
	{"IrqLockWithInterruptsOn",
	 [] {
		 init_locks();
		 // Naming the lock here declares it as one the interrupt handler takes, so a plain
		 // spin_lock with interrupts on is already the misuse and no handler has to run.
		 kstub::world().irqLocks = {"lockA"};
		 spin_lock(&lockA);
		 spin_unlock(&lockA);
	 },
	 "lockA taken outside the interrupt handler with interrupts on"},
	{"LockInIrqAndWithInterruptsOn",
	 [] {
		 init_locks();
		 spin_lock(&lockA);
		 spin_unlock(&lockA);
		 kstub::world().inIrq = kstub::world().irqsOff = true;
		 spin_lock(&lockA);
		 spin_unlock(&lockA);
		 kstub::world().inIrq = kstub::world().irqsOff = false;
	 },
	 "lockA is taken in interrupt context and elsewhere with interrupts on"},
	{"LockTwice",
	 [] {
		 init_locks();
		 spin_lock(&lockA);
		 spin_lock(&lockA);
		 spin_unlock(&lockA);
	 },
	 "already held"},
	{"LockOrderInverted",
	 [] {
		 init_locks();
		 // A before B sets the order, and B before A then contradicts it. Both pairs are fully
		 // released, so no deadlock is needed for the report.
		 spin_lock(&lockA);
		 spin_lock(&lockB);
		 spin_unlock(&lockB);
		 spin_unlock(&lockA);
		 spin_lock(&lockB);
		 spin_lock(&lockA);
		 spin_unlock(&lockA);
		 spin_unlock(&lockB);
	 },
	 "lock order inverted"},
	{"LockNeverInitialised",
	 [] {
		 spinlock_t l{};
		 spin_lock(&l);
	 },
	 "never initialised"},
	{"LockHeldAtReturn",
	 [] {
		 init_locks();
		 kstub::Entry e("entry");
		 // Still held when e goes out of scope at the end of the lambda. The "entry" in the
		 // expected text is the name given to e.
		 spin_lock(&lockA);
	 },
	 "entry returned with lockA held"},
	{"FindVpidOutsideRcu", [] { (void)find_vpid(1); }, "find_vpid outside an RCU"},
	{"PidTaskOutsideRcu",
	 [] { (void)pid_task(kstub::add_process(5, {}).identity, PIDTYPE_PID); },
	 "pid_task outside an RCU"},
	{"SendSigOutsideRcu", [] { send_sig(10, kstub::add_process(5, {}).task, 0); },
	 "send_sig to a task held neither by RCU nor by a reference"},
	{"PidUsedAfterFree",
	 [] {
		 // The pointer is kept across the exit without get_pid, so put_pid meets a struct that the
		 // exit has already freed.
		 pid *p = kstub::add_process(5, {}).identity;
		 kstub::exit_process(5);
		 put_pid(p);
	 },
	 "put_pid on the freed struct pid of 5"},
	{"PidReferenceLeaked", [] { get_pid(kstub::add_process(5, {}).identity); },
	 "struct pid of 5: 1 references leaked"},
	{"ModuleReferenceLeaked", [] { try_module_get(THIS_MODULE); },
	 "module references left: 1"},
	{"PciDevReferenceLeaked",
	 [] {
		 kstub::add_function();
		 pci_get_device(0x10B5, 0x9030, nullptr);
	 },
	 "pci_dev 0000:01:00.0: 1 references leaked"},
	{"ConfigReadWithoutReference",
	 [] {
		 u16 v;
		 kstub::PciFunction &f = kstub::add_function();
		 // Goes through f.dev directly and not through pci_get_device, so the device exists but no
		 // reference was taken.
		 pci_bus_read_config_word(f.dev->bus, f.dev->devfn, 0, &v);
	 },
	 "without holding a reference"},
	{"VpdDataBeforeFlag",
	 [] {
		 u32 v;
		 pci_dev *d;
		 kstub::add_function().vpdPolls = 5;
		 d = pci_get_device(0x10B5, 0x9030, nullptr);
		 // Bit 15 of the VPD address word is clear, which asks for a read of address 0xCC. A
		 // correct reader would now poll 0x4E until bit 15 is set. This row goes straight to the
		 // data at 0x50.
		 pci_bus_write_config_word(d->bus, d->devfn, 0x4E, 0xCC);
		 pci_bus_read_config_dword(d->bus, d->devfn, 0x50, &v);
		 pci_dev_put(d);
	 },
	 "read before the completion flag"},
	{"VpdDataBeforeFlagOfAModelledBoard",
	 [] {
		 // Static because the function keeps a raw pointer to it, and finish and reset run after
		 // the lambda has returned.
		 static ModelledBridge model;
		 u32 v;
		 kstub::add_function().model = &model;
		 pci_dev *d = get_function();
		 pci_bus_write_config_word(d->bus, d->devfn, 0x4E, 0xCC);
		 pci_bus_read_config_dword(d->bus, d->devfn, 0x50, &v);
		 pci_dev_put(d);
	 },
	 "read before the completion flag"},
	{"VpdWriteToTheEeprom",
	 [] {
		 kstub::add_function();
		 // Bit 15 set turns the request into a write: 0x80CC is the write flag plus address
		 // 0x00CC, the address in the expected text.
		 write_config(0x4E, 0x80CC);
	 },
	 "VPD write to the EEPROM of 0000:01:00.0 at 0x00CC"},
	{"ConfigWriteBesideTheVpdAddress",
	 [] {
		 kstub::add_function();
		 write_config(0x04, 0);
	 },
	 "only the VPD address is ever written"},
	{"VpdWaitUnbounded",
	 [] {
		 u16 v = 0;
		 kstub::add_function().vpdLostWrites[0xCC] = kstub::kVpdNever;
		 pci_dev *d = get_function();
		 pci_bus_write_config_word(d->bus, d->devfn, 0x4E, 0xCC);
		 while (!(v & 0x8000))
			 pci_bus_read_config_word(d->bus, d->devfn, 0x4E, &v);
		 pci_dev_put(d);
	 },
	 "polled 1000000 times: the wait is unbounded"},
	{"FreeIrqNeverRequested", [] { free_irq(3, &lockA); }, "trying to free an interrupt"},
	{"PortNobodyDecodes", [] { outw(1, 0x80); }, "which no device decodes"},
	{"BoardPortWithoutLock",
	 [] {
		 init_locks();
		 // Bit 0 marks an I/O BAR, so 0xD001 means base 0xD000, and port 0xD00E is offset 0xE
		 // inside it.
		 kstub::add_function().bar2 = 0xD001;
		 kstub::world().boardPortLock = "lockA";
		 (void)inw(0xD00E);
	 },
	 "board port 0xD00E without lockA"},
	{"PortOfAnUnreservedRegion",
	 [] {
		 kstub::add_function().bar2 = 0xD001;
		 (void)inw(0xD00E);
	 },
	 "0xD00E of 0000:01:00.0 BAR 2, which the driver has not reserved"},
	{"DisableOfADeviceNotEnabled",
	 [] { pci_disable_device(kstub::add_function().dev.get()); },
	 "which is not enabled"},
	{"MutexUnderSpinlock",
	 [] {
		 static DEFINE_MUTEX(m);
		 init_locks();
		 spin_lock(&lockA);
		 mutex_lock(&m);
		 mutex_unlock(&m);
		 spin_unlock(&lockA);
	 },
	 "mutex_lock may sleep but is called under lockA"},
	{"MutexHeldAtReturn",
	 [] {
		 // Each mutex row has its own static m, so the one left locked here cannot affect the
		 // other row. Being static, it also outlives the Entry.
		 static DEFINE_MUTEX(m);
		 kstub::Entry e("entry");
		 mutex_lock(&m);
	 },
	 "entry returned with m held"},
	{"UserAccessUnderSpinlock",
	 [] {
		 u16 user = 1, v;
		 init_locks();
		 kstub::map_user(&user, sizeof(user), true, false);
		 spin_lock(&lockA);
		 if (user_read_access_begin(&user, sizeof(user))) {
			 // A fault jumps to out, which stands before the end call, so the window closes on
			 // both paths.
			 unsafe_get_user(v, &user, out);
		 out:
			 user_read_access_end();
		 }
		 spin_unlock(&lockA);
	 },
	 "unsafe_get_user may sleep but is called under lockA"},
	{"CallInsideUserAccess",
	 [] {
		 u16 user = 1;
		 kstub::map_user(&user, sizeof(user), true, true);
		 if (user_write_access_begin(&user, sizeof(user))) {
			 (void)!copy_to_user(&user, &user, sizeof(user));
			 user_write_access_end();
		 }
	 },
	 "copy_to_user called inside a user-access window"},
	{"UnsafeAccessOutsideWindow",
	 [] {
		 u16 user = 1;
		 kstub::map_user(&user, sizeof(user), true, true);
		 // The word is mapped for reading and writing, which leaves the missing window as the
		 // misuse.
		 unsafe_put_user(2, &user, out);
	 out:;
	 },
	 "unsafe_put_user outside a user-access window"},
	{"UserAccessOpenAtReturn",
	 [] {
		 u16 user = 1;
		 kstub::Entry e("entry");
		 (void)user_read_access_begin(&user, sizeof(user));
	 },
	 "entry returned with a user-access window open"},
};

class Guard : public ::testing::TestWithParam<Misuse> {};

TEST_P(Guard, Flagged)
{
	kstub::reset();
	GetParam().act();
	// Leaks show up only once the row is over, so this has to run before the violations are read.
	kstub::finish();

	std::string all;
	for (const std::string &v : kstub::world().violations)
		all += v + "\n";
	// A substring of the joined text is enough: a row may raise further violations, and these are
	// printed if the expected one is absent.
	EXPECT_NE(all.find(GetParam().flagged), std::string::npos) << all;
	kstub::reset();
}

INSTANTIATE_TEST_SUITE_P(StandIn, Guard, ::testing::ValuesIn(kMisuses), row_name<Misuse>);

// Copies stop at the first byte not reachable and say how much is left;
// what could not be copied in reads as zero.
TEST(StandIn, PartialCopy)
{
	kstub::reset();
	uint16_t user[4] = {1, 2, 3, 4}, k[4] = {9, 9, 9, 9};

	// Maps 4 of the 8 bytes, readable but not writable. Copying 8 in therefore leaves 4 and turns
	// k[2] from 9 into 0, while copying 2 out leaves both. Neither counts as a misuse.
	kstub::map_user(user, 4, true, false);
	EXPECT_EQ(copy_from_user(k, user, 8), 4u);
	EXPECT_EQ(k[0], 1);
	EXPECT_EQ(k[1], 2);
	EXPECT_EQ(k[2], 0);
	EXPECT_EQ(copy_to_user(user, k, 2), 2u);
	EXPECT_TRUE(kstub::world().violations.empty());
	kstub::reset();
}

// Every load starts from zeroed globals: what one load remembered (a range
// word) is gone after unload and load.
TEST_F(DriverTest, EachLoadStartsFromZero)
{
	add_board();
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	ASSERT_EQ(call(f, IOCTL_ADC1_SET_RANGE_4_7, {1, 1, 1, 1}), 0);
	// The file is closed before the unload, as an open file pins its module.
	ASSERT_EQ(kstub::release(f), 0);
	ASSERT_EQ(kstub::unload(), 0);

	ASSERT_EQ(load(), 0);
	f = open(0);
	regs().script(7, {0});
	ASSERT_EQ(call(f, IOCTL_ADC1_SET_RANGE_ONE, {7, 2}), 0);
	// The word carries range 2 for channel 7 alone. Had the 1s set during the first load survived,
	// the bits of channels 4 to 6 would be in it too.
	EXPECT_EQ(world().trace[1], out(rd_port(), 0x020));
}

} // namespace
} // namespace kyra_test
