/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: the task is opaque to the driver. */
#ifndef _KSTUB_LINUX_SCHED_H
#define _KSTUB_LINUX_SCHED_H

#include "pid.h"

struct task_struct;

/* The calling process (world().current); its process id and identity. */
struct task_struct *kstub_current(void);
#ifndef __cplusplus
#define current kstub_current()
#endif
int task_tgid_vnr(struct task_struct *task);
struct pid *task_tgid(struct task_struct *task);

/* A point where the task may give way (counted); may sleep. */
void cond_resched(void);

#endif
