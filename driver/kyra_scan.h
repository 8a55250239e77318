/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Timed acquisition (scans) of the KYRA-PCI driver: the engine in
 * kyra_scan.c, what it uses of kyra-PCI_LNX.c and the hooks that file
 * calls.  kyra_ioctl.h describes the commands, the blocks and the record.
 *
 * While a scan is started the hard interrupt handler reads the timer
 * port's count (before it acknowledges the bridge: a tick raised after the
 * read is a new interrupt, or shows in the next count), stamps it with the
 * time and wakes the interrupt thread, kyra_scan_thread().  The thread
 * takes the latest stamp, samples every channel of the scan under
 * kyraPCI_lock, held for that one scan, and appends one record.  A tick
 * the thread could not serve within its period (a later stamp replaced
 * it, or the count moved on during the scan) is missed: the converters
 * and inputs no longer show its values.  The work of one tick is bounded:
 * KYRA_SCAN_TICK_PORTS(n) port accesses for a scan of n channels
 * (kyra_ioctl.h).
 */
#ifndef KYRA_SCAN_H
#define KYRA_SCAN_H

#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/wait.h>
#include <linux/version.h>

/* Both files' poll(), before 4.16 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 16, 0)
#define __poll_t	unsigned int
#define EPOLLIN		POLLIN
#define EPOLLRDNORM	POLLRDNORM
#define EPOLLERR	POLLERR
#define EPOLLHUP	POLLHUP
#endif

struct kyraPCI_Info;
struct kyra_scan;

/*
 * What the scan ticks left selected on the board, under kyraPCI_lock;
 * all zero: nothing known (kyra-PCI_LNX.c's tick sequences).
 */
struct kyra_scan_ports {
	bool ra_known;
	u16 ra;				/* the register select */
	u16 adc_word[2];		/* each converter's channel word; 0: unknown */
};

/* A slot's scan state, in struct kyraPCI_Info; set up at each open. */
struct kyra_scan_slot {
	/*
	 * The scan set up on the open file, or NULL.  Changes with mutex,
	 * kyraPCI_lock and lock all held, taken in that order; read under
	 * any of them.
	 */
	struct kyra_scan *scan;
	struct mutex mutex;		/* set-up, end, read() */
	spinlock_t lock;		/* the scan's buffer, counters, state */
	wait_queue_head_t wait;		/* readers and pollers of records */
	bool gone;			/* board removed; under kyraPCI_lock and lock */
	/* The handler's view, under kyraPCI_IRQlock. */
	bool ticking;			/* started: stamp the ticks */
	bool tick_new;			/* a stamp the thread has not taken */
	u16 tick_count;			/* the timer port at the latest tick */
	u64 tick_ns;			/* its CLOCK_MONOTONIC time */
	struct kyra_scan_ports ports;	/* under kyraPCI_lock */
};

/* kyra-PCI_LNX.c, for the engine.  The port helpers run under kyraPCI_lock. */
extern spinlock_t kyraPCI_lock;
extern spinlock_t kyraPCI_IRQlock;
struct kyra_scan_slot *kyra_scan_slot_of(struct kyraPCI_Info *s);
u16 kyra_adc_state(const struct kyraPCI_Info *s, u16 adc);
u16 kyra_adc_send_ranges(struct kyraPCI_Info *s, u16 adc_half, u16 ranges);
u16 kyra_adc_ranges(struct kyraPCI_Info *s, u16 adc_half);
u16 kyra_tick_adc_select(struct kyraPCI_Info *s, u16 adc, u16 channel, u16 coding);
u16 kyra_tick_adc_convert(struct kyraPCI_Info *s, u16 adc);
u16 kyra_tick_adc_state(struct kyraPCI_Info *s, u16 adc);
u16 kyra_tick_adc_result(struct kyraPCI_Info *s, u16 adc);
void kyra_tick_adc_forget(struct kyraPCI_Info *s, u16 adc);
u16 kyra_tick_di_group(struct kyraPCI_Info *s, u16 group);
u16 kyra_timer_port_read(const struct kyraPCI_Info *s);
void kyra_scan_timer_start(struct kyraPCI_Info *s, u32 period_us, u16 groups);
void kyra_timer_halt(const struct kyraPCI_Info *s);
void kyra_scan_ticks(struct kyraPCI_Info *s, bool on);

/* The hooks, in kyra_scan.c. */
void kyra_scan_open(struct kyra_scan_slot *ss);
long kyra_scan_setup_ioctl(struct kyraPCI_Info *s, u16 __user *block,
			   bool attached);
long kyra_scan_start(struct kyraPCI_Info *s, u16 *w, u16 unused);
long kyra_scan_stop(struct kyraPCI_Info *s, u16 *w, u16 unused);
long kyra_scan_status(struct kyraPCI_Info *s, u16 *w, u16 unused);
bool kyra_scan_hard(struct kyraPCI_Info *s, u64 now_ns);
irqreturn_t kyra_scan_thread(int irq, void *dev);
bool kyra_scan_set_up(struct kyraPCI_Info *s);
ssize_t kyra_scan_read(struct kyraPCI_Info *s, char __user *buf, size_t len,
		       bool nonblocking);
__poll_t kyra_scan_poll(struct kyraPCI_Info *s, struct file *filp,
			poll_table *wait);
void kyra_scan_gone(struct kyraPCI_Info *s);
void kyra_scan_release(struct kyraPCI_Info *s, bool present);

#endif /* KYRA_SCAN_H */
