/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: interrupt lines.  request_threaded_irq hands the stand-in the
 * handler; a test raises a line and the stand-in runs every handler on it
 * in interrupt context.
 */
#ifndef _KSTUB_LINUX_INTERRUPT_H
#define _KSTUB_LINUX_INTERRUPT_H

#include "types.h"

typedef enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
} irqreturn_t;

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev);

#define IRQF_SHARED	0x00000080

int __must_check request_threaded_irq(unsigned int irq, irq_handler_t handler,
				      irq_handler_t thread_fn,
				      unsigned long flags, const char *name,
				      void *dev);
const void *free_irq(unsigned int irq, void *dev_id);

#endif
