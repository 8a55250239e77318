/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: process identities.  struct pid is the stand-in's own, counted
 * object; a reference left at the end of a test fails it.
 */
#ifndef _KSTUB_LINUX_PID_H
#define _KSTUB_LINUX_PID_H

struct pid;
struct task_struct;

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_TGID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

/* Both need an RCU read section (or a reference) around their use. */
struct pid *find_vpid(int nr);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);

struct pid *get_pid(struct pid *pid);	/* NULL passes through */
void put_pid(struct pid *pid);		/* NULL is ignored */

#endif
