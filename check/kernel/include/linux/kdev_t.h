/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: device numbers, 12-bit major and 20-bit minor as in the kernel. */
#ifndef _KSTUB_LINUX_KDEV_T_H
#define _KSTUB_LINUX_KDEV_T_H

#define MINORBITS	20
#define MINORMASK	((1U << MINORBITS) - 1)
#define MAJOR(dev)	((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev)	((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi)	(((ma) << MINORBITS) | (mi))

#endif
