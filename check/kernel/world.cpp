// SPDX-License-Identifier: GPL-2.0-only
// The stand-in's world: violations, locks, RCU, printk, the module image,
// the character device and the files opened on it.
#include "kstub_c.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <sstream>

struct module {
	int unused;
};

extern "C" {
struct module __this_module;
}

namespace kstub {

namespace {
constexpr unsigned kLockMagic = 0x5A17C0DE;
// Never destroyed: a process's exit handlers (the full stack's among them)
// may still reach it after static destructors have run.
World *g_world;
} // namespace

World &world()
{
	if (!g_world)
		g_world = new World;
	return *g_world;
}

void reset()
{
	if (g_world && g_world->image)
		dlclose(g_world->image);
	delete g_world;
	g_world = new World;
}

void violate(const std::string &what)
{
	world().violations.push_back(what);
}

std::string hex(unsigned v, int width)
{
	char buf[16];

	snprintf(buf, sizeof(buf), "0x%0*X", width, v);
	return buf;
}

std::ostream &operator<<(std::ostream &os, const Io &io)
{
	return os << (io.out ? "out " : "in  ") << hex(io.port) << ' '
		  << hex(io.value);
}

std::ostream &operator<<(std::ostream &os, const Signal &s)
{
	return os << "signal " << s.sig << " to " << (s.process ? "process " : "task ")
		  << s.nr << (s.kernel ? " from the kernel" : " from the caller");
}

// ---- locks ---------------------------------------------------------------

const char *lock_name(const spinlock *lock)
{
	auto it = world().locks.find(lock);
	return it == world().locks.end() ? "(uninitialised lock)"
					  : it->second.name.c_str();
}

bool holds(const std::string &name)
{
	for (const spinlock *l : world().held)
		if (world().locks[l].name == name)
			return true;
	return false;
}

void might_sleep(const char *what)
{
	if (world().userAccess)
		violate(std::string(what) + " called inside a user-access window");
	might_fault(what);
}

void might_fault(const char *what)
{
	World &w = world();

	for (const spinlock *l : w.held)
		violate(std::string(what) + " may sleep but is called under " +
			lock_name(l));
	if (w.inIrq)
		violate(std::string(what) + " may sleep but is called in interrupt context");
	else if (w.irqsOff && w.held.empty())
		violate(std::string(what) + " may sleep but is called with interrupts off");
	if (w.rcuDepth)
		violate(std::string(what) + " may sleep but is called in an RCU read section");
}

static LockState *lock_state(const spinlock *lock, const char *op)
{
	World &w = world();
	auto it = w.locks.find(lock);

	if (it == w.locks.end() || lock->kstub_magic != kLockMagic) {
		violate(std::string(op) + " on a lock never initialised");
		return nullptr;
	}
	return &it->second;
}

static void take(const spinlock *lock, const char *op)
{
	World &w = world();
	LockState *s = lock_state(lock, op);

	if (!s)
		return;
	if (s->held) {
		violate(std::string(op) + " of " + s->name +
			", already held: deadlock");
		return;
	}
	for (const spinlock *h : w.held) {
		const std::string &outer = w.locks[h].name;

		if (w.lockOrder.count({s->name, outer}))
			violate("lock order inverted: " + s->name + " taken under " +
				outer + ", elsewhere the other way round");
		w.lockOrder.insert({outer, s->name});
	}
	if (w.inIrq) {
		s->usedInIrq = true;
	} else if (!w.irqsOff) {
		s->usedIrqsOn = true;
		if (w.irqLocks.count(s->name))
			violate(s->name + " taken outside the interrupt handler with interrupts on");
	}
	if (s->usedInIrq && s->usedIrqsOn) {
		violate(s->name + " is taken in interrupt context and elsewhere with interrupts on");
		s->usedIrqsOn = false;	/* report once */
	}
	s->held = true;
	w.held.push_back(lock);
}

static void drop(const spinlock *lock, const char *op)
{
	World &w = world();
	LockState *s = lock_state(lock, op);

	if (!s)
		return;
	if (!s->held) {
		violate(std::string(op) + " of " + s->name + ", which is not held");
		return;
	}
	s->held = false;
	for (auto it = w.held.begin(); it != w.held.end(); ++it)
		if (*it == lock) {
			w.held.erase(it);
			break;
		}
}

Entry::Entry(const char *what) : what_(what)
{
	world().entryDepth++;
}

Entry::~Entry()
{
	World &w = world();

	w.entryDepth--;

	for (const spinlock *l : w.held) {
		violate(std::string(what_) + " returned with " + lock_name(l) +
			" held");
		w.locks[l].held = false;
	}
	w.held.clear();
	if (w.rcuDepth) {
		violate(std::string(what_) + " returned inside an RCU read section");
		w.rcuDepth = 0;
	}
	if (w.irqsOff) {
		violate(std::string(what_) + " returned with interrupts off");
		w.irqsOff = false;
	}
	if (w.userAccess) {
		violate(std::string(what_) + " returned with a user-access window open");
		w.userAccess = false;
	}
	for (const mutex *m : w.heldMutexes)
		violate(std::string(what_) + " returned with " + m->kstub_name +
			" held");
	w.heldMutexes.clear();
	if (!w.entryDepth)
		run_woken_threads();
}

} // namespace kstub

using namespace kstub;

extern "C" {

void kstub_spin_lock_init(spinlock_t *lock, const char *name)
{
	LockState s;

	s.name = name[0] == '&' ? name + 1 : name;
	lock->kstub_magic = kLockMagic;
	world().locks[lock] = s;
}

void spin_lock(spinlock_t *lock)
{
	take(lock, "spin_lock");
}

void spin_unlock(spinlock_t *lock)
{
	drop(lock, "spin_unlock");
}

unsigned long kstub_spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags = world().irqsOff;

	world().irqsOff = true;
	take(lock, "spin_lock_irqsave");
	return flags;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	drop(lock, "spin_unlock_irqrestore");
	world().irqsOff = flags != 0;
	if (!flags)
		deliver_pending();
}

void rcu_read_lock(void)
{
	world().rcuDepth++;
}

void rcu_read_unlock(void)
{
	if (world().rcuDepth-- <= 0) {
		violate("rcu_read_unlock without rcu_read_lock");
		world().rcuDepth = 0;
	}
}

int printk(const char *fmt, ...)
{
	va_list ap, ap2;
	LogLine line{0, {}, world().initRunning, world().inProbe > 0};
	int n;

	va_start(ap, fmt);
	va_copy(ap2, ap);
	n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	std::string text(n > 0 ? n : 0, '\0');
	if (n > 0)
		vsnprintf(&text[0], n + 1, fmt, ap2);
	va_end(ap2);
	while (text.size() >= 2 && text[0] == '\001') {
		line.level = text[1];
		text.erase(0, 2);
	}
	line.text = text;
	world().log.push_back(line);
	return n;
}

bool try_module_get(struct module *module)
{
	if (module != &__this_module) {
		violate("try_module_get of a module other than the driver");
		return false;
	}
	world().moduleRefs++;
	return true;
}

void module_put(struct module *module)
{
	if (module != &__this_module) {
		violate("module_put of a module other than the driver");
		return;
	}
	if (world().moduleRefs-- <= 0) {
		violate("module_put without a reference");
		world().moduleRefs = 0;
	}
}

int __register_chrdev(unsigned int major, unsigned int baseminor,
		      unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	World &w = world();

	might_sleep("__register_chrdev");
	w.chrdevRegistrations++;
	if (w.chrdev) {
		violate("__register_chrdev while already registered");
		return -EBUSY;
	}
	if (w.chrdevResult < 0)
		return w.chrdevResult;
	if (major == 0)
		major = w.chrdevResult;
	w.chrdev.reset(new Chrdev{major, baseminor, count, name, fops});
	return major;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor,
			 unsigned int count, const char *name)
{
	World &w = world();

	might_sleep("__unregister_chrdev");
	if (!w.chrdev || w.chrdev->major != major ||
	    w.chrdev->baseminor != baseminor || w.chrdev->count != count ||
	    w.chrdev->name != name) {
		violate("__unregister_chrdev(" + std::to_string(major) + ", " +
			std::to_string(baseminor) + ", " + std::to_string(count) +
			", \"" + name + "\") matches no registration");
		return;
	}
	w.chrdev.reset();
}

// A 32-bit caller's address arrives zero-extended: widening it changes
// nothing in the stand-in.
long compat_ptr_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	return filp->f_op->unlocked_ioctl(filp, cmd, arg);
}

} // extern "C"

namespace kstub {

// ---- the image -----------------------------------------------------------

// What the driver registered and did not take back, each a violation.
static void left_behind(const char *when)
{
	World &w = world();
	std::string what(when);

	if (w.chrdev)
		violate(what + " the character device registered");
	if (!w.actions.empty())
		violate(what + " an interrupt handler attached");
	if (w.driver)
		violate(what + " its PCI driver registered");
	if (w.cls)
		violate(what + " its device class");
}

int load(const char *path)
{
	World &w = world();
	int err;

	if (w.image) {
		violate("load: the driver is already loaded");
		return -EBUSY;
	}
	w.image = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (!w.image) {
		violate(std::string("load: ") + dlerror());
		return -ENOEXEC;
	}
	w.initFn = reinterpret_cast<int (*)(void)>(dlsym(w.image, "init_module"));
	w.exitFn = reinterpret_cast<void (*)(void)>(dlsym(w.image, "cleanup_module"));
	if (!w.initFn) {
		violate("load: the driver has no module_init");
		return -ENOEXEC;
	}
	{
		Entry e("module init");

		w.initRunning = true;
		err = w.initFn();
		w.initRunning = false;
	}
	if (err) {
		// A failed init leaves nothing behind: the image goes again.
		left_behind("module init failed but left");
		dlclose(w.image);
		w.image = nullptr;
		return err;
	}
	w.loaded = true;
	return 0;
}

const char *modinfo(const char *tag)
{
	World &w = world();

	if (!w.image)
		return nullptr;
	return static_cast<const char *>(
		dlsym(w.image, (std::string("kstub_modinfo_") + tag).c_str()));
}

const void *device_table(const char *type)
{
	World &w = world();
	const void *const *table;

	if (!w.image)
		return nullptr;
	table = static_cast<const void *const *>(
		dlsym(w.image, (std::string("kstub_device_table_") + type).c_str()));
	return table ? *table : nullptr;
}

static void close_image(const char *path_hint)
{
	World &w = world();
	Dl_info info{};
	std::string path;

	if (w.initFn && dladdr(reinterpret_cast<void *>(w.initFn), &info) &&
	    info.dli_fname)
		path = info.dli_fname;
	dlclose(w.image);
	w.image = nullptr;
	w.loaded = false;
	if (!path.empty()) {
		void *again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);

		if (again) {
			violate(std::string(path_hint) +
				": the driver image stayed mapped; its globals would not start at zero");
			dlclose(again);
		}
	}
}

int unload()
{
	World &w = world();

	if (!w.loaded)
		return -ENOENT;
	if (w.moduleRefs > 0)
		return -EBUSY;
	if (!w.exitFn) {
		violate("unload: the driver has no module_exit");
		return -EBUSY;
	}
	{
		Entry e("module exit");

		w.exitFn();
	}
	left_behind("module exit left");
	close_image("unload");
	return 0;
}

// ---- files -----------------------------------------------------------------

Open open_minor(unsigned minor)
{
	World &w = world();

	if (!w.chrdev || minor < w.chrdev->baseminor ||
	    minor >= w.chrdev->baseminor + w.chrdev->count)
		return {-ENXIO, nullptr};
	const file_operations *fops = w.chrdev->fops;

	w.files.emplace_back();
	OpenFile &f = w.files.back();
	f.ino.reset(new inode{});
	f.ino->i_rdev = MKDEV(w.chrdev->major, minor);
	f.filp.reset(new file{});
	f.filp->f_op = fops;
	f.filp->private_data = nullptr;
	// The VFS pins the owner for as long as the file is open.
	if (fops->owner && !try_module_get(fops->owner))
		return {-ENXIO, nullptr};
	int err = 0;
	if (fops->open) {
		Entry e("open");

		err = fops->open(f.ino.get(), f.filp.get());
	}
	if (err) {
		if (fops->owner)
			module_put(fops->owner);
		return {err, nullptr};
	}
	f.open = true;
	return {0, &f};
}

long ioctl(OpenFile *f, unsigned cmd, unsigned long arg)
{
	if (!f || !f->open) {
		violate("ioctl on a file that is not open");
		return -EBADF;
	}
	if (!f->filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	Entry e("ioctl");

	return f->filp->f_op->unlocked_ioctl(f->filp.get(), cmd, arg);
}

long compat_ioctl(OpenFile *f, unsigned cmd, unsigned long arg)
{
	if (!f || !f->open) {
		violate("ioctl on a file that is not open");
		return -EBADF;
	}
	if (!f->filp->f_op->compat_ioctl)
		return -ENOTTY;	// what the kernel answers for a file without one
	Entry e("compat ioctl");

	return f->filp->f_op->compat_ioctl(f->filp.get(), cmd, arg);
}

int release(OpenFile *f)
{
	int err = 0;

	if (!f || !f->open) {
		violate("release of a file that is not open");
		return -EBADF;
	}
	const file_operations *fops = f->filp->f_op;

	if (fops->release) {
		Entry e("release");

		err = fops->release(f->ino.get(), f->filp.get());
	}
	f->open = false;
	if (fops->owner)
		module_put(fops->owner);
	return err;
}

void finish()
{
	World &w = world();

	for (OpenFile &f : w.files)
		if (f.open)
			release(&f);
	if (w.loaded && unload() == -EBUSY) {
		violate("module references leaked: " + std::to_string(w.moduleRefs));
		if (w.exitFn) {
			Entry e("module exit");

			w.exitFn();
		}
		close_image("finish");
	}
	if (w.moduleRefs)
		violate("module references left: " + std::to_string(w.moduleRefs));
	for (const PciFunction &f : w.pci) {
		if (f.refs)
			violate("pci_dev " + f.name + ": " + std::to_string(f.refs) +
				" references leaked");
		if (f.enabled)
			violate("pci_dev " + f.name + " left enabled");
		if (!f.reserved.empty())
			violate("pci_dev " + f.name + ": regions left reserved");
	}
	for (const Node &n : w.nodes)
		violate("device " + n.name + " left behind");
	for (const pid &p : w.pids) {
		int extra = p.count - (p.task ? 1 : 0);

		if (!p.freed && extra > 0)
			violate("struct pid of " + std::to_string(p.nr) + ": " +
				std::to_string(extra) + " references leaked");
	}
	for (const IrqAction &a : w.actions)
		violate("interrupt handler left attached to line " +
			std::to_string(a.irq));
	for (const auto &m : w.vmallocs)
		violate("vzalloc block of " + std::to_string(m.second) +
			" bytes leaked");
	if (w.chrdev)
		violate("character device left registered");
}

} // namespace kstub
