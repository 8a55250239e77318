// SPDX-License-Identifier: GPL-2.0-only
// The device model as the driver sees it: sleeping locks, its class and
// the devices (nodes) in it with their attributes, as devtmpfs and sysfs
// would offer them.
#include "kstub_c.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace kstub {

namespace {
constexpr size_t kPageSize = 4096;
} // namespace

Node *node(const std::string &name)
{
	for (Node &n : world().nodes)
		if (n.name == name)
			return &n;
	return nullptr;
}

std::string read_attr(const std::string &nodeName, const char *attr)
{
	Node *n = node(nodeName);

	if (!n) {
		violate("sysfs read of " + nodeName + "/" + attr + ": no such device");
		return "";
	}
	for (const attribute_group *const *g = n->groups; g && *g; g++)
		for (attribute **a = (*g)->attrs; a && *a; a++) {
			if (std::string((*a)->name) != attr)
				continue;
			auto *da = reinterpret_cast<device_attribute *>(*a);
			std::string buf(kPageSize, '\0');
			ssize_t len;
			{
				Entry e("sysfs show");

				len = da->show(n->dev.get(), da, &buf[0]);
			}
			if (len < 0 || size_t(len) > kPageSize) {
				violate(nodeName + "/" + attr + ": show returned " +
					std::to_string(len));
				return "";
			}
			buf.resize(size_t(len));
			return buf;
		}
	violate("sysfs read of " + nodeName + "/" + attr + ": no such attribute");
	return "";
}

bool holds_mutex(const mutex *m)
{
	for (const mutex *h : world().heldMutexes)
		if (h == m)
			return true;
	return false;
}

bool holds_mutex(const std::string &name)
{
	for (const mutex *h : world().heldMutexes)
		if (name == h->kstub_name)
			return true;
	return false;
}

} // namespace kstub

using namespace kstub;

extern "C" {

void mutex_lock(struct mutex *lock)
{
	World &w = world();

	might_sleep("mutex_lock");
	if (holds_mutex(lock)) {
		violate(std::string("mutex_lock of ") + lock->kstub_name +
			", already held: deadlock");
		return;
	}
	w.heldMutexes.push_back(lock);
	w.mutexTakes[lock->kstub_name]++;
}

void mutex_unlock(struct mutex *lock)
{
	World &w = world();

	for (auto it = w.heldMutexes.begin(); it != w.heldMutexes.end(); ++it)
		if (*it == lock) {
			w.heldMutexes.erase(it);
			return;
		}
	violate(std::string("mutex_unlock of ") + lock->kstub_name +
		", which is not held");
}

kstub_class *kstub_class_create(struct module *owner, const char *name)
{
	World &w = world();

	might_sleep("class_create");
	if (w.cls) {
		violate(std::string("class_create(\"") + name + "\") while the class " +
			w.className + " exists");
		return static_cast<kstub_class *>(ERR_PTR(-EEXIST));
	}
	if (owner != &__this_module)
		violate("class_create with an owner other than the driver");
	if (w.classResult)
		return static_cast<kstub_class *>(ERR_PTR(w.classResult));
	w.cls.reset(new kstub_class{name});
	w.className = name;
	return w.cls.get();
}

void class_destroy(kstub_class *cls)
{
	World &w = world();

	might_sleep("class_destroy");
	if (!cls || cls != w.cls.get()) {
		violate("class_destroy of a class never created");
		return;
	}
	if (!w.nodes.empty())
		violate("class_destroy with " + std::to_string(w.nodes.size()) +
			" device(s) still in it");
	w.cls.reset();
}

struct device *device_create_with_groups(kstub_class *cls, struct device *parent,
					 u32 devt, void *drvdata,
					 const struct attribute_group **groups,
					 const char *fmt, ...)
{
	World &w = world();
	char name[64];
	va_list ap;

	might_sleep("device_create_with_groups");
	if (!cls || cls != w.cls.get()) {
		violate("device_create in a class never created");
		return static_cast<device *>(ERR_PTR(-EINVAL));
	}
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	for (const Node &n : w.nodes)
		if (n.name == name || n.dev->devt == devt) {
			violate(std::string("device_create of ") + name + ": exists");
			return static_cast<device *>(ERR_PTR(-EEXIST));
		}
	if (w.failedNodes.count(MINOR(devt)))
		return static_cast<device *>(ERR_PTR(-ENOMEM));
	w.nodes.push_back(Node{name, MAJOR(devt), MINOR(devt), parent, groups,
			       std::make_unique<device>()});
	device *d = w.nodes.back().dev.get();
	d->parent = parent;
	d->driver_data = drvdata;
	d->devt = devt;
	return d;
}

void device_destroy(kstub_class *cls, u32 devt)
{
	World &w = world();

	might_sleep("device_destroy");
	if (!cls || cls != w.cls.get())
		violate("device_destroy in a class never created");
	for (auto it = w.nodes.begin(); it != w.nodes.end(); ++it)
		if (it->dev->devt == devt) {
			w.nodes.erase(it);
			return;
		}
	violate("device_destroy of " + std::to_string(MAJOR(devt)) + ":" +
		std::to_string(MINOR(devt)) + ", which does not exist");
}

int kstub_dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	World &w = world();
	std::string who = "(unknown device)";
	char msg[512];
	va_list ap;

	for (const PciFunction &f : w.pci)
		if (&f.dev->dev == dev)
			who = std::string(w.driver ? w.driver->name : "") + " " + f.name;
	for (const Node &n : w.nodes)
		if (n.dev.get() == dev)
			who = w.className + " " + n.name;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	return printk("%s%s: %s", level, who.c_str(), msg);
}

// Both return what they wrote, without the terminating zero.
static int emit(char *buf, size_t size, const char *fmt, va_list ap)
{
	if (size == 0)
		return 0;
	int n = vsnprintf(buf, size, fmt, ap);
	return n < int(size) ? n : int(size) - 1;
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = emit(buf, kPageSize, fmt, ap);
	va_end(ap);
	return n;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = emit(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

} // extern "C"
