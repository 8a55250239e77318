/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: sleeping locks.  Taking one may sleep (flagged under a
 * spinlock or in interrupt context); one taken twice, released unheld or
 * still held when control returns to the test is flagged.
 */
#ifndef _KSTUB_LINUX_MUTEX_H
#define _KSTUB_LINUX_MUTEX_H

#include "types.h"

struct mutex {
	const char *kstub_name;
};

#define DEFINE_MUTEX(name)	struct mutex name = { .kstub_name = #name }
#define mutex_init(lock)	((lock)->kstub_name = #lock)

void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

#endif
