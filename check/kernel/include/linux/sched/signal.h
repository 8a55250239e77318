/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: sending signals.  kill_pid checks the caller's right to
 * signal the target by the kernel's rule unless priv is set; send_sig, the
 * in-kernel form, checks nothing.  Both record what they send: kill_pid
 * to the process (any thread), send_sig to the one task; with priv 0 as a
 * signal from the caller (SI_USER), else from the kernel (SI_KERNEL).
 */
#ifndef _KSTUB_LINUX_SCHED_SIGNAL_H
#define _KSTUB_LINUX_SCHED_SIGNAL_H

#include "../sched.h"

#define SIGUSR1		10

int send_sig(int sig, struct task_struct *p, int priv);
int kill_pid(struct pid *pid, int sig, int priv);

#endif
