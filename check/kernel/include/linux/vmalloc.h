/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: virtually contiguous memory.  Both calls may sleep; the
 * stand-in counts the blocks, fails vzalloc when a test asks, and flags a
 * block never freed or freed twice.
 */
#ifndef _KSTUB_LINUX_VMALLOC_H
#define _KSTUB_LINUX_VMALLOC_H

#include "types.h"

void *vzalloc(unsigned long size);
void vfree(const void *addr);

#endif
