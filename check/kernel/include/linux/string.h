/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the compiler provides these. */
#ifndef _KSTUB_LINUX_STRING_H
#define _KSTUB_LINUX_STRING_H

#include "types.h"

void *memset(void *s, int c, size_t n);
void *memcpy(void *dest, const void *src, size_t n);

#endif
