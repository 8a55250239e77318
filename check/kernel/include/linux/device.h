/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: the device model as a character driver sees it: a class, the
 * devices (nodes) made in it with their attribute groups, and drvdata.
 * The stand-in keeps each device and lets a test read its attributes.
 */
#ifndef _KSTUB_LINUX_DEVICE_H
#define _KSTUB_LINUX_DEVICE_H

#include "types.h"
#include "err.h"
#include "kdev_t.h"
#include "printk.h"

struct module;

struct device {
	struct device *parent;
	void *driver_data;
	u32 devt;
};

/* "class" is a C++ keyword: the stand-in's C++ side names it kstub_class. */
#ifdef __cplusplus
#define KSTUB_CLASS struct kstub_class
#else
#define KSTUB_CLASS struct class
#endif
KSTUB_CLASS;

struct attribute {
	const char *name;
	unsigned short mode;
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr,
			char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr,
			 const char *buf, size_t count);
};

struct attribute_group {
	const char *name;
	struct attribute **attrs;
};

#define __ATTR_RO(_name) {						\
	.attr	= { .name = #_name, .mode = 0444 },			\
	.show	= _name##_show,						\
}
#define DEVICE_ATTR_RO(_name) \
	struct device_attribute dev_attr_##_name = __ATTR_RO(_name)

#define ATTRIBUTE_GROUPS(_name)						\
static const struct attribute_group _name##_group = {			\
	.attrs = _name##_attrs,						\
};									\
static const struct attribute_group *_name##_groups[] = {		\
	&_name##_group,							\
	NULL,								\
}

static inline void *dev_get_drvdata(const struct device *dev)
{
	return dev->driver_data;
}

static inline void dev_set_drvdata(struct device *dev, void *data)
{
	dev->driver_data = data;
}

/* The 6.1 form; from 6.4 the owner argument is gone. */
KSTUB_CLASS *kstub_class_create(struct module *owner, const char *name);
#define class_create(owner, name)	kstub_class_create(owner, name)
void class_destroy(KSTUB_CLASS *cls);

struct device *device_create_with_groups(KSTUB_CLASS *cls,
					 struct device *parent, u32 devt,
					 void *drvdata,
					 const struct attribute_group **groups,
					 const char *fmt, ...)
	__attribute__((format(printf, 6, 7)));
void device_destroy(KSTUB_CLASS *cls, u32 devt);

/* As the kernel's: "<driver> <device>: " before the message. */
int kstub_dev_printk(const char *level, const struct device *dev,
		     const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define dev_err(dev, fmt, ...)	kstub_dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...)	kstub_dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...)	kstub_dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)

/* sysfs_emit() came with 5.10; before it, scnprintf() into PAGE_SIZE. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 10, 0)
int sysfs_emit(char *buf, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
#endif

#endif
