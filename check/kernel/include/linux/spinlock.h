/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: spinlocks that check how they are used instead of spinning.
 * The stand-in knows each lock by the name spin_lock_init gives it and
 * flags a lock taken twice, a sleeping call under a lock, a lock that
 * interrupt context takes being taken elsewhere with interrupts on, and
 * a lock still held when control returns to the test.
 */
#ifndef _KSTUB_LINUX_SPINLOCK_H
#define _KSTUB_LINUX_SPINLOCK_H

#include "types.h"

typedef struct spinlock {
	unsigned int kstub_magic;	/* set by spin_lock_init */
} spinlock_t;

void kstub_spin_lock_init(spinlock_t *lock, const char *name);
#define spin_lock_init(lock)	kstub_spin_lock_init(lock, #lock)

void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);

unsigned long kstub_spin_lock_irqsave(spinlock_t *lock);
#define spin_lock_irqsave(lock, flags) \
	((flags) = kstub_spin_lock_irqsave(lock))
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);

#endif
