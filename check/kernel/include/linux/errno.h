/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the error numbers the driver returns or meets (x86 values). */
#ifndef _KSTUB_LINUX_ERRNO_H
#define _KSTUB_LINUX_ERRNO_H

#define EPERM		1
#define ESRCH		3
#define EIO		5
#define ENXIO		6
#define ENOMEM		12
#define EFAULT		14
#define EBUSY		16
#define EAGAIN		11
#define ENODEV		19
#define EEXIST		17
#define EINVAL		22
#define ENOSPC		28
#define EOVERFLOW	75
#define ETIMEDOUT	110
#define ERESTARTSYS	512	/* kernel-internal: a signal ended a wait */

#endif
