/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: wait queues.  Nothing really sleeps: a wait calls the test's
 * wait hook (the world's onWait), which may raise interrupts; the waiter
 * wakes only when wake_up_interruptible is called on its queue, as in the
 * kernel, so a missing wake-up shows as a wait that ends by a signal.
 * Without a hook, or when it returns false, a signal ends the wait.
 */
#ifndef _KSTUB_LINUX_WAIT_H
#define _KSTUB_LINUX_WAIT_H

#include "types.h"
#include "errno.h"

typedef struct wait_queue_head {
	unsigned int kstub_magic;	/* set by init_waitqueue_head */
	unsigned long kstub_wakeups;	/* wake_up_interruptible calls */
} wait_queue_head_t;

void init_waitqueue_head(wait_queue_head_t *wq);
void wake_up_interruptible(wait_queue_head_t *wq);

/* Sleeps until woken (0) or ended by a signal (-ERESTARTSYS). */
int kstub_wait(wait_queue_head_t *wq);

#define wait_event_interruptible(wq, condition)				\
	({								\
		int __ret = 0;						\
		while (!(condition)) {					\
			__ret = kstub_wait(&(wq));			\
			if (__ret)					\
				break;					\
		}							\
		__ret;							\
	})

#endif
