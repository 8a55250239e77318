/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: error values carried in pointers, as in the kernel. */
#ifndef _KSTUB_LINUX_ERR_H
#define _KSTUB_LINUX_ERR_H

#include "types.h"

#define MAX_ERRNO	4095
#define IS_ERR_VALUE(x)	((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *ERR_PTR(long error)
{
	return (void *)error;
}

static inline long PTR_ERR(const void *ptr)
{
	return (long)ptr;
}

static inline bool IS_ERR(const void *ptr)
{
	return IS_ERR_VALUE((unsigned long)ptr);
}

#endif
