/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: copies from and to the calling process.  Both return the
 * number of bytes not copied; the stand-in fails them for memory a test
 * marks unreadable or unwritable, and both may sleep.
 */
#ifndef _KSTUB_LINUX_UACCESS_H
#define _KSTUB_LINUX_UACCESS_H

#include "types.h"
#include "version.h"

unsigned long __must_check copy_from_user(void *to, const void __user *from,
					  unsigned long n);
unsigned long __must_check copy_to_user(void __user *to, const void *from,
					unsigned long n);

/* One value of a scalar type; 0 or -EFAULT. */
int __must_check kstub_get_user(void *to, const void __user *from,
				unsigned long n);
#define get_user(x, ptr)	kstub_get_user(&(x), (ptr), sizeof(*(ptr)))

/*
 * A user-access window: between begin and end only unsafe_get_user() and
 * unsafe_put_user(), which jump to label on a fault.  The stand-in flags a
 * window opened twice, an access outside one, any call that may sleep
 * inside one, and a window left open at return.
 */
bool kstub_user_access_begin(const void __user *ptr, unsigned long len,
			     bool write);
void kstub_user_access_end(void);
int __must_check kstub_unsafe_access(void *kernel, const void __user *user,
				     unsigned long n, bool write);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 7, 0)
#define user_read_access_begin(ptr, len)  kstub_user_access_begin(ptr, len, false)
#define user_read_access_end()		  kstub_user_access_end()
#define user_write_access_begin(ptr, len) kstub_user_access_begin(ptr, len, true)
#define user_write_access_end()		  kstub_user_access_end()
#endif
#define unsafe_get_user(x, ptr, label)					\
	do {								\
		if (kstub_unsafe_access(&(x), (ptr), sizeof(*(ptr)), false)) \
			goto label;					\
	} while (0)
#define unsafe_put_user(x, ptr, label)					\
	do {								\
		__typeof__(*(ptr)) kstub_v = (x);			\
		if (kstub_unsafe_access(&kstub_v, (ptr), sizeof(*(ptr)), true)) \
			goto label;					\
	} while (0)

#endif
