/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the bound of process ids, as on a 64-bit kernel. */
#ifndef _KSTUB_LINUX_THREADS_H
#define _KSTUB_LINUX_THREADS_H

#define PID_MAX_LIMIT		(4 * 1024 * 1024)

#endif
