/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the interfaces are those of 6.1. */
#ifndef _KSTUB_LINUX_VERSION_H
#define _KSTUB_LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#define LINUX_VERSION_CODE	KERNEL_VERSION(6, 1, 0)

#endif
