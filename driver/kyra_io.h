/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Port access of the KYRA-PCI driver: the one place where the two builds
 * differ.  The ordinary build reaches the x86 I/O ports; the virtual-board
 * build (KYRA_VBOARD) reaches the boards that kyra_vboard.ko models.
 */
#ifndef KYRA_IO_H
#define KYRA_IO_H

#include <linux/types.h>

#ifdef KYRA_VBOARD

u16 kyra_vboard_inw(unsigned int port);
void kyra_vboard_outw(u16 value, unsigned int port);

static inline u16 kyra_inw(unsigned int port)
{
	return kyra_vboard_inw(port);
}

static inline void kyra_outw(u16 value, unsigned int port)
{
	kyra_vboard_outw(value, port);
}

#else

#include <linux/io.h>

static inline u16 kyra_inw(unsigned int port)
{
	return inw(port);
}

static inline void kyra_outw(u16 value, unsigned int port)
{
	outw(value, port);
}

#endif

#endif /* KYRA_IO_H */
