/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the monotonic clock, the world's time (now, ns). */
#ifndef _KSTUB_LINUX_KTIME_H
#define _KSTUB_LINUX_KTIME_H

#include "types.h"

typedef s64 ktime_t;

ktime_t ktime_get(void);

static inline s64 ktime_to_ns(ktime_t kt)
{
	return kt;
}

#endif
