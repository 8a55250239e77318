/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the fixed-width types of kernel code. */
#ifndef _KSTUB_LINUX_TYPES_H
#define _KSTUB_LINUX_TYPES_H

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include "compiler.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef long ssize_t;

#endif
