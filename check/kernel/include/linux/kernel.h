/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the few general helpers the driver uses. */
#ifndef _KSTUB_LINUX_KERNEL_H
#define _KSTUB_LINUX_KERNEL_H

#include "types.h"
#include "printk.h"

#ifdef __cplusplus
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#else
/* Like the kernel's: refuses to compile for a pointer. */
#define __kstub_must_be_array(a) \
	((int)sizeof(struct { int:(-!!__builtin_types_compatible_p( \
		__typeof__(a), __typeof__(&(a)[0]))); }))
#define ARRAY_SIZE(arr) \
	(sizeof(arr) / sizeof((arr)[0]) + __kstub_must_be_array(arr))
#endif

/* Unlike the kernel's, no type check: the driver is built by Kbuild too. */
#define max(a, b)	((a) > (b) ? (a) : (b))
#ifndef __cplusplus	/* the stand-in's C++ has std::min */
#define min(a, b)	((a) < (b) ? (a) : (b))
#define min3(a, b, c)	min(min(a, b), c)
#define min_t(type, a, b)	min((type)(a), (type)(b))
#define ALIGN(x, a)	(((x) + (a) - 1) & ~((__typeof__(x))(a) - 1))
#endif

#endif
