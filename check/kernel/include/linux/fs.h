/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: the parts of the file layer a character driver sees.
 * __register_chrdev hands the stand-in the driver's file operations; the
 * stand-in then opens, issues ioctls on and releases files as the VFS
 * would, taking the owner's module reference around each open file.
 */
#ifndef _KSTUB_LINUX_FS_H
#define _KSTUB_LINUX_FS_H

#include "types.h"
#include "kdev_t.h"

struct module;
struct file_operations;

struct inode {
	u32 i_rdev;			/* dev_t */
};

#define O_NONBLOCK	04000

struct file {
	const struct file_operations *f_op;
	unsigned int f_flags;
	void *private_data;
};

struct poll_table_struct;

struct file_operations {
	struct module *owner;
	int (*open)(struct inode *inode, struct file *filp);
	int (*release)(struct inode *inode, struct file *filp);
	ssize_t (*read)(struct file *filp, char __user *buf, size_t len,
			loff_t *ppos);
	unsigned int (*poll)(struct file *filp, struct poll_table_struct *wait);	/* __poll_t */
	long (*unlocked_ioctl)(struct file *filp, unsigned int cmd,
			       unsigned long arg);
	long (*compat_ioctl)(struct file *filp, unsigned int cmd,
			     unsigned long arg);
};

/* The unlocked ioctl with the 32-bit caller's address widened. */
long compat_ptr_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);

static inline unsigned int iminor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

int __register_chrdev(unsigned int major, unsigned int baseminor,
		      unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor,
			 unsigned int count, const char *name);

#endif
