/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: 16-bit x86 port I/O.  Every access goes into the stand-in's
 * trace; reads are answered by its model of the bridge and board ports.
 */
#ifndef _KSTUB_ASM_IO_H
#define _KSTUB_ASM_IO_H

#include "../linux/types.h"

u16 inw(u16 port);
void outw(u16 value, u16 port);

#endif
