/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: user ids and credentials.  The caller's are those of
 * world().current; a task's are read under RCU, as __task_cred requires.
 */
#ifndef _KSTUB_LINUX_CRED_H
#define _KSTUB_LINUX_CRED_H

#include "types.h"

struct task_struct;

typedef struct {
	unsigned int val;
} kuid_t;

#define GLOBAL_ROOT_UID		((kuid_t){ 0 })

static inline bool uid_eq(kuid_t left, kuid_t right)
{
	return left.val == right.val;
}

struct cred {
	kuid_t uid, euid, suid;
};

kuid_t current_uid(void);
kuid_t current_euid(void);
/* The task's credentials as they are now; only inside an RCU section. */
const struct cred *__task_cred(struct task_struct *task);

#endif
