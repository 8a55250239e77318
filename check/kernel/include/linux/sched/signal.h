/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: sending signals.  kill_pid checks the caller's right to
 * signal the target by the kernel's rule; send_sig, the in-kernel form,
 * checks nothing.  Both record what they send.
 */
#ifndef _KSTUB_LINUX_SCHED_SIGNAL_H
#define _KSTUB_LINUX_SCHED_SIGNAL_H

#include "../sched.h"

#define SIGUSR1		10

int send_sig(int sig, struct task_struct *p, int priv);
int kill_pid(struct pid *pid, int sig, int priv);

#endif
