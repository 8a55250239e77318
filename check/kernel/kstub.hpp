// SPDX-License-Identifier: GPL-2.0-only
// Userspace stand-in for the kernel interfaces the driver calls: what a
// test configures and reads back.  The C side the driver links against is
// declared in include/ and implemented in the .cpp files beside this one.
//
// One World per test: reset() makes a fresh one; the driver is loaded from
// its shared object into it (load()) and unloaded at the end (finish()),
// so its globals start at zero as after a real module load.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

struct file;
struct inode;
struct file_operations;
struct pci_dev;
struct pci_bus;
struct pid;
struct task_struct;
struct spinlock;
struct mutex;
struct device;
struct attribute_group;
struct pci_driver;
struct kyra_board;

// The driver's device class ("struct class" on the C side).
struct kstub_class {
	std::string name;
};
struct wait_queue_head;

// The stand-in's process identity and task; opaque to the driver.
struct pid {
	int nr;
	int count;		// references, the live process's own included
	bool freed;
	task_struct *task;	// NULL once the process has gone
};

struct task_struct {
	int nr;
	bool reaped;
};

namespace kstub {

// ---- ports ---------------------------------------------------------------

struct Io {
	bool out;	// outw, else inw
	uint16_t port;
	uint16_t value;	// written, or returned
	bool operator==(const Io &o) const
	{
		return out == o.out && port == o.port && value == o.value;
	}
};
std::ostream &operator<<(std::ostream &os, const Io &io);
using Trace = std::vector<Io>;

// The register file behind a board's RA (+12) and RD (+14) ports: a write
// to RA selects, RD reaches the selected register.  A register reads as
// what was stored last, unless reads are scripted: each scripted value
// answers one read, in order, before the stored value does again.
struct RegisterFile {
	uint16_t selected = 0;
	std::map<uint16_t, uint16_t> regs;
	std::map<uint16_t, std::deque<uint16_t>> scripted;
	uint16_t &operator[](uint16_t reg) { return regs[reg]; }
	void script(uint16_t reg, std::vector<uint16_t> values)
	{
		scripted[reg].insert(scripted[reg].end(), values.begin(),
				     values.end());
	}
};

// ---- PCI -----------------------------------------------------------------

constexpr int kVpdNever = 1 << 30;

// A model of the device behind a function.  When a function has one, it
// answers the function's configuration space and its two I/O regions in
// place of the bridge the stand-in sets up and of its register file and
// port words (the trace, the hooks and the protocol checks stay).
// check/stack puts a whole board of board/kyra_model.c here.
struct Device {
	virtual ~Device() = default;
	virtual uint32_t config_read(int where, int size) = 0;
	virtual void config_write(int where, int size, uint32_t value) = 0;
	// bar: 1 (bridge registers, port0base) or 2 (board ports, port1base)
	virtual uint16_t port_read(int bar, unsigned off) = 0;
	virtual void port_write(int bar, unsigned off, uint16_t value) = 0;
};

struct PciFunction {
	uint16_t vendor = 0x10B5, device = 0x9030;
	uint16_t subvendor = 0xE1C5, subsystem = 0x0208;
	uint32_t bar1 = 0, bar2 = 0;	// raw; bit 0 set for I/O space
	unsigned irq = 0;
	// Without a model of its own, a function's configuration space and VPD
	// are the bridge of board/kyra_model.c, set up from the fields above
	// and these at the first access: the EEPROM bytes that differ from the
	// model's image (erased, serial 12345 at 0xCE), the address-word reads
	// before the flag sets, and address -> how many reads started at it the
	// EEPROM never answers (kVpdNever: all).
	std::map<uint8_t, uint8_t> eeprom;
	int vpdPolls = 3;
	std::map<uint16_t, int> vpdLostWrites;
	int enableError = 0;	// pci_enable_device result
	Device *model = nullptr;	// not owned
	std::set<int> busyRegions;	// BARs pci_request_region refuses
	bool present = true;	// on the bus (remove_function takes it off)

	// Observed.
	int enables = 0;	// pci_enable_device calls
	int enabled = 0;	// enables not yet undone by pci_disable_device
	std::set<int> reserved;	// BARs the driver holds
	bool bound = false;	// the driver's probe took it, remove not yet run
	int probes = 0, removes = 0;
	int refs = 0;		// pci_dev references held by the driver
	// VPD protocol as seen by the bridge: "w00CC", "r4" (consecutive
	// address-word reads), "d" (data dword read).
	std::vector<std::string> vpd;

	// Internal.
	unsigned index = 0;
	std::unique_ptr<kyra_board> bridge;	// set up at the first access
	int vpdReadsTotal = 0;	// address-word reads
	bool vpdFlagSeen = false;	// since the address was last written
	bool vpdForced = false;	// the flag shown after an unbounded wait
	std::string name;
	std::unique_ptr<pci_dev> dev;
	std::unique_ptr<pci_bus> bus;

	// Five ASCII bytes at 0xCE..0xD2, as the board keeps its serial.
	void set_serial_bytes(const std::array<uint8_t, 5> &b);
	void set_serial(const char *digits);
	uint16_t port0base() const { return bar1 & ~1u; }
	uint16_t port1base() const { return bar2 & ~1u; }
	PciFunction();
	~PciFunction();
};

// ---- processes -------------------------------------------------------------

struct Cred {
	unsigned uid = 0, euid = 0, suid = 0;
	bool capKill = false;	// CAP_KILL in the target's namespace
};

struct Process {
	int nr;
	Cred cred;
	bool alive = true;
	pid *identity = nullptr;
	task_struct *task = nullptr;
	int group = 0;		// a thread of process group; 0: a process
};

struct Signal {
	int nr;		// pid number of the receiving process
	int sig;
	bool process = true;	// to the process (any thread), else to one task
	bool kernel = true;	// from the kernel (SI_KERNEL), else SI_USER
	bool operator==(const Signal &o) const
	{
		return nr == o.nr && sig == o.sig && process == o.process &&
		       kernel == o.kernel;
	}
};
std::ostream &operator<<(std::ostream &os, const Signal &s);

// ---- interrupts -------------------------------------------------------------

using IrqHandler = int (*)(int, void *);

struct IrqAction {
	unsigned irq;
	IrqHandler handler;
	IrqHandler thread;
	unsigned long flags;
	std::string name;
	void *dev;
};

struct IrqEvent {
	enum Kind { Request, Free } kind;
	unsigned irq;
	void *dev;
	int result;
	size_t traceAt;	// trace length when it happened
};

// ---- log, character device, user memory -----------------------------------

struct LogLine {
	char level;		// 0 for the default level, else '0'..'7'
	std::string text;	// as formatted, level prefix removed
	bool duringInit;
	bool duringProbe;	// in the driver's probe or remove
};

struct Chrdev {
	unsigned major, baseminor, count;
	std::string name;
	const file_operations *fops;
};

// A block of the calling process's memory that the driver may copy from
// (readable) and to (writable).  Memory no block covers is unmapped.
struct UserRegion {
	uintptr_t start;
	size_t len;
	bool readable, writable;
};

// An open file of the device, as the VFS would hold it.
struct OpenFile {
	std::unique_ptr<inode> ino;
	std::unique_ptr<file> filp;
	bool open = false;
};

// A device the driver made in its class: a node devtmpfs would offer.
struct Node {
	std::string name;
	unsigned major, minor;
	const device *parent;
	const attribute_group *const *groups;
	std::unique_ptr<device> dev;
};

// ---- the world --------------------------------------------------------------

struct LockState {
	std::string name;
	bool held = false;
	bool usedInIrq = false;
	bool usedIrqsOn = false;
};

struct World {
	// Configuration, set before load().
	std::deque<PciFunction> pci;
	int chrdevResult = 240;		// dynamic major, or a negative error
	std::set<unsigned> refusedLines;	// request_threaded_irq fails
	std::deque<Process> processes;
	Process *current = nullptr;
	std::deque<pid> pids;
	std::deque<task_struct> tasks;
	// Locks that interrupt context takes: flagged when taken with
	// interrupts on outside it, even before any interrupt ran.
	std::set<std::string> irqLocks;
	// Optional protocol checks on port accesses: board ports (+0..15)
	// only under boardPortLock, bridge registers only under bridgeLock.
	std::string boardPortLock, bridgeLock;
	std::function<void(const PciFunction &, int where)> onConfigRead;
	std::function<void(const Io &)> onPortAccess;
	// Device model faults: class_create, pci_register_driver results;
	// minors whose device_create fails (-ENOMEM).
	int classResult = 0, registerDriverResult = 0;
	std::set<unsigned> failedNodes;
	// A board or bridge port outside the regions the driver reserved.
	bool requireReservedPorts = true;
	// Called while the driver waits on a queue (it may raise lines);
	// false, or no hook: a signal ends the wait.
	std::function<bool()> onWait;
	// Interrupt threads woken by their handlers (IRQ_WAKE_THREAD) run
	// once the driver has returned to the test, or while it waits; held,
	// they wait for run_threads(), and wakes of one thread merge.
	bool holdThreads = false;
	// vzalloc calls that fail (return NULL) before the next succeeds.
	int vmallocFailures = 0;

	// Time, in ns: what the device models' clocks follow.
	uint64_t now = 0;

	// Ports.
	std::map<uint16_t, RegisterFile> regfiles;	// by port1base
	std::map<uint16_t, uint16_t> words;		// every other port
	Trace trace;

	// Observed.
	std::vector<std::string> violations;
	std::vector<LogLine> log;
	std::vector<IrqAction> actions;
	std::vector<IrqEvent> irqEvents;
	unsigned long threadRuns = 0;	// interrupt thread functions run
	unsigned long reschedules = 0;	// cond_resched calls
	std::map<const void *, size_t> vmallocs;	// live vzalloc blocks
	std::vector<Signal> signals;
	std::vector<UserRegion> user;
	unsigned long copiedIn = 0, copiedOut = 0;	// bytes
	int waits = 0;			// waits the driver began
	std::unique_ptr<Chrdev> chrdev;
	int chrdevRegistrations = 0;
	int moduleRefs = 0;
	int pciGetDeviceCalls = 0;
	pci_driver *driver = nullptr;	// registered PCI driver
	std::unique_ptr<kstub_class> cls;	// the driver's device class
	std::string className;
	std::deque<Node> nodes;
	std::deque<OpenFile> files;

	// Execution state.
	bool inIrq = false;
	bool irqsOff = false;
	bool userAccess = false;	// a user-access window is open
	int rcuDepth = 0;
	bool initRunning = false;
	std::map<const spinlock *, LockState> locks;
	std::vector<const spinlock *> held;
	std::set<std::pair<std::string, std::string>> lockOrder;
	std::vector<const mutex *> heldMutexes;
	std::map<std::string, int> mutexTakes;	// mutex_lock calls by name
	int inProbe = 0;
	std::set<unsigned> pendingLines;
	int entryDepth = 0;		// calls from the test into the driver
	std::set<std::pair<unsigned, void *>> threadsWoken;	// (line, dev)

	// Driver image.
	void *image = nullptr;
	int (*initFn)(void) = nullptr;
	void (*exitFn)(void) = nullptr;
	bool loaded = false;
};

World &world();
void reset();
void violate(const std::string &what);
std::string hex(unsigned v, int width = 4);

// Configuration helpers.
PciFunction &add_function();
Process &add_process(int nr, Cred cred);
// A thread of a live process: its own id, the process's credentials.
Process &add_thread(int nr, int process);
void exit_process(int nr);	// the task goes; references keep its pid
RegisterFile &regfile(uint16_t port1base);
uint16_t &port(uint16_t addr);

// The PCI core: probes the registered driver on every present, unbound,
// matching function (a rescan; also hot addition after add_function), or
// takes one function off the bus, running the driver's remove first.
void rescan();
void remove_function(PciFunction &f);

// The driver's class devices: by name (nullptr when absent), and one of
// an attribute's values as its show gives it ("" and a violation if none).
Node *node(const std::string &name);
std::string read_attr(const std::string &nodeName, const char *attr);

// Loading: path of the driver's shared object.  load() returns what the
// driver's init returned; unload() refuses (-EBUSY) while references to the
// module are held, as delete_module does.
int load(const char *image);
int unload();
const char *modinfo(const char *tag);
// The table MODULE_DEVICE_TABLE(type, ...) names, or nullptr.
const void *device_table(const char *type);

// Files: the VFS side of the character device registered by the driver.
struct Open {
	int err;
	OpenFile *f;
};
Open open_minor(unsigned minor);
long ioctl(OpenFile *f, unsigned cmd, unsigned long arg);
// The same through the compat entry, as a 32-bit caller's ioctl arrives.
long compat_ioctl(OpenFile *f, unsigned cmd, unsigned long arg);
int release(OpenFile *f);
// read() as the VFS calls it, into buf mapped as user memory (writable or
// not); nonblocking sets O_NONBLOCK on the file.
long read(OpenFile *f, void *buf, size_t len, bool nonblocking = false,
	  bool writable = true);
// poll(): the driver's mask, and the queue it registered (or none).
struct Poll {
	unsigned mask;
	wait_queue_head *queue;
};
Poll poll(OpenFile *f);
// wake_up_interruptible calls on a queue so far.
unsigned long wakeups(const wait_queue_head *queue);

// Raise an interrupt line: runs every handler on it in interrupt context
// (at once, or when interrupts are next enabled).  Returns the handlers'
// results in order of attachment.
std::vector<int> raise(unsigned line);
// Runs the interrupt threads woken so far (each once, however often it
// was woken); returns how many ran.
unsigned run_threads();

// User memory.
void map_user(const void *start, size_t len, bool readable, bool writable);
void unmap_user(const void *start);

// End of test: closes what is still open (as process exit would), unloads
// the driver, and records every leaked reference as a violation.
void finish();

// Names for the internals the C side shares.
const char *lock_name(const spinlock *lock);
bool holds_mutex(const std::string &name);
pid *pid_of(int nr);
int pid_refs(pid *p);	// references beyond the process's own

} // namespace kstub
