/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: the interfaces are those of 6.1, unless a build sets
 * KSTUB_LINUX_VERSION lower to take the driver's branches for older
 * kernels; the headers then offer what that kernel offers.
 */
#ifndef _KSTUB_LINUX_VERSION_H
#define _KSTUB_LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#ifndef KSTUB_LINUX_VERSION
#define KSTUB_LINUX_VERSION	KERNEL_VERSION(6, 1, 0)
#endif
#define LINUX_VERSION_CODE	KSTUB_LINUX_VERSION

#endif
