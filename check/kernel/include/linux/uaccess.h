/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: copies from and to the calling process.  Both return the
 * number of bytes not copied; the stand-in fails them for memory a test
 * marks unreadable or unwritable, and both may sleep.
 */
#ifndef _KSTUB_LINUX_UACCESS_H
#define _KSTUB_LINUX_UACCESS_H

#include "types.h"

unsigned long __must_check copy_from_user(void *to, const void __user *from,
					  unsigned long n);
unsigned long __must_check copy_to_user(void __user *to, const void *from,
					unsigned long n);

/* One value of a scalar type; 0 or -EFAULT. */
int __must_check kstub_get_user(void *to, const void __user *from,
				unsigned long n);
#define get_user(x, ptr)	kstub_get_user(&(x), (ptr), sizeof(*(ptr)))

#endif
