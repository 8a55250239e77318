/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the task is opaque to the driver. */
#ifndef _KSTUB_LINUX_SCHED_H
#define _KSTUB_LINUX_SCHED_H

#include "pid.h"

struct task_struct;

#endif
