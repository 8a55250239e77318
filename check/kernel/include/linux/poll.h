/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: poll.  poll_wait records the queue in the test's table; the
 * test reads back the mask and whether the queue was woken afterwards.
 */
#ifndef _KSTUB_LINUX_POLL_H
#define _KSTUB_LINUX_POLL_H

#include "types.h"
#include "fs.h"
#include "wait.h"
#include "version.h"

#define POLLIN		0x0001
#define POLLERR		0x0008
#define POLLHUP		0x0010
#define POLLRDNORM	0x0040
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
#define EPOLLIN		0x00000001
#define EPOLLERR	0x00000008
#define EPOLLHUP	0x00000010
#define EPOLLRDNORM	0x00000040
#endif

typedef struct poll_table_struct {
	wait_queue_head_t *kstub_queue;	/* the queue poll_wait named */
} poll_table;

void poll_wait(struct file *filp, wait_queue_head_t *wq, poll_table *p);

#endif
