/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the fixed-width types of kernel code. */
#ifndef _KSTUB_LINUX_TYPES_H
#define _KSTUB_LINUX_TYPES_H

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include "compiler.h"
#include "version.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef long ssize_t;

/* The fixed-width types of headers shared with user space. */
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;

typedef __PTRDIFF_TYPE__ ssize_t;	/* as the C library has them */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
typedef unsigned int __poll_t;
#endif
typedef __INT64_TYPE__ loff_t;

#endif
