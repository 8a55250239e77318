// SPDX-License-Identifier: GPL-2.0
/*
 * kyra_vboard: modelled KYRA-PCI boards on a virtual PCI root bus.
 *
 * The boards live in a PCI domain of their own; configuration space is
 * answered by the model (kyra_model.c).  Their ports are not in the
 * machine's I/O space: the driver's virtual-board build reaches them through
 * kyra_vboard_inw() and kyra_vboard_outw().  Each board's interrupt line is
 * a real interrupt descriptor, a level-triggered line of a chip of our own
 * that the kernel masks and unmasks, raised from an hrtimer in
 * hard-interrupt context so that the driver's handler runs as it would for
 * a card.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/debugfs.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/ioport.h>
#include <linux/irq.h>
#include <linux/ktime.h>
#include <linux/minmax.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/numa.h>
#include <linux/pci.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "kyra_io.h"
#include "kyra_model.h"

#define VB_MAX_BOARDS	16
#define VB_DOMAIN	0x1006B		/* above every firmware segment */
#define VB_IO_BASE	0x4000		/* unused by the QEMU guests */
/*
 * Per slot: BAR1, then BAR2 at +0x80.  x86 places an I/O BAR only in the
 * first 0x100 of each 0x400 (the ISA alias rule); a slot of 0x400 lets a
 * board removed and rescanned get its ports back.
 */
#define VB_IO_STRIDE	0x400
#define VB_BAR2_OFFSET	0x80

/*
 * Delivery: one timer event per expiry, and the next expiry a gap later,
 * so that events which fell due while the hrtimer was late reach the
 * driver's handler one by one.  Further behind than VB_MAX_LAG_NS they
 * merge, as on a card whose interrupts outrun the CPU; the gap also bounds
 * the expiry rate of a very fast timer.  The gap is delivery_gap_us, or
 * half the timer's period if that is shorter: a late timer catches up at
 * twice its rate, and no event of a timer that keeps up is merged.  A long
 * gap spaces the late ones out for a process that counts signals.
 */
#define VB_GAP_MAX_US	1000
/* Raise times board 0 keeps (debugfs 0/raise_log), for latency figures. */
#define VB_RAISE_LOG	65536
#define VB_MAX_LAG_NS	(50 * NSEC_PER_MSEC)

static int delivery_gap_us = 200;
module_param(delivery_gap_us, int, 0444);
MODULE_PARM_DESC(delivery_gap_us,
		 "least time between two deliveries, 1 to 1000 us, at most half the timer period (default 200)");

static int boards = 1;
module_param(boards, int, 0444);
MODULE_PARM_DESC(boards, "number of boards, 0 to 16 (default 1)");

static int serials[VB_MAX_BOARDS];
static int nr_serials;
module_param_array(serials, int, &nr_serials, 0444);
MODULE_PARM_DESC(serials, "serial of board n, 0 to 99999 (default 12345 + n)");

static bool foreign;
module_param(foreign, bool, 0444);
MODULE_PARM_DESC(foreign, "a PCI 9030 with other subsystem ids, found first");

static bool share_irq;
module_param(share_irq, bool, 0444);
MODULE_PARM_DESC(share_irq, "boards 0 and 1 on one interrupt line");

static int foreign_irq_hz;
module_param(foreign_irq_hz, int, 0444);
MODULE_PARM_DESC(foreign_irq_hz,
		 "rate of another device's interrupts on board 0's line");

static int vpd_polls = 3;
module_param(vpd_polls, int, 0444);
MODULE_PARM_DESC(vpd_polls, "VPD address reads before the flag sets");

static int vpd_fault = -1;
module_param(vpd_fault, int, 0444);
MODULE_PARM_DESC(vpd_fault, "board whose VPD never completes (-1: none)");

static int busy_reads = 2;
module_param(busy_reads, int, 0444);
MODULE_PARM_DESC(busy_reads, "status reads that show a converter busy");

static char *signals;
module_param(signals, charp, 0444);
MODULE_PARM_DESC(signals,
		 "signal sources, board.adcN.channel=kind[:key=value,...] separated by ';' (board/README.md)");

struct vb_board {
	struct kyra_board model;
	int index;			/* board number; -1: the foreign 9030 */
	unsigned int irq;		/* 0: no interrupt */
	struct hrtimer timer;
	bool deliver;			/* a raise waits for the hrtimer */
	u64 armed_at;			/* expiry of the queued hrtimer */
	u64 not_before;			/* earliest next expiry */
	u64 last_raise_ns;
	u64 unacked;			/* deliveries left asserted by every handler */
	/* A delivery whose handlers end at the unmask (a thread still to run). */
	bool await_unmask;
	bool await_alone;
	u64 await_raised;
	u64 port_accesses;		/* inw and outw of its ports */
	/* Furthest its clock fell behind the kernel's (debugfs lag_max_ns). */
	u64 lag_max_ns;
	u64 adc1_starts;		/* ADC1 conversions started on channel 0 */
};

struct vb_foreign_src {
	struct hrtimer timer;
	unsigned int irq;
	u64 period_ns;
	bool pending;
	u64 raised;
};

/* Guards every model, the delivery state and the foreign source. */
static DEFINE_RAW_SPINLOCK(vb_lock);
static bool vb_stopping;

static struct vb_board *vb_devs;	/* by slot: foreign first */
static int vb_ndevs;
static unsigned int vb_irq_base;
static int vb_nlines;
static struct vb_foreign_src vb_foreign;

/*
 * Deliveries under way on each line, and how many began.  The kernel drops
 * a delivery that finds the line's handlers running on another processor
 * (a level line fires again afterwards, and so does ours): only one that
 * ran alone shows that no handler acknowledged the request.  masked is the
 * chip's mask, set by the kernel (vb_irq_mask()): nothing is delivered on
 * a masked line.
 */
static struct vb_line {
	unsigned int running;
	u64 started;
	bool masked;
} vb_lines[VB_MAX_BOARDS];

static struct pci_bus *vb_bus;
static struct pci_sysdata vb_sysdata = {
	.domain = VB_DOMAIN,
	.node = NUMA_NO_NODE,
};
static struct resource vb_io = {
	.name = "kyra_vboard",
	.start = VB_IO_BASE,
	.flags = IORESOURCE_IO,
};
static struct resource vb_busn = {
	.name = "kyra_vboard bus",
	.start = 0,
	.end = 0,
	.flags = IORESOURCE_BUS,
};
static struct dentry *vb_debugfs;
static u64 *vb_raise_log;		/* raise k of board 0 at (k - 1) % VB_RAISE_LOG */
static struct debugfs_blob_wrapper vb_raise_blob;
/*
 * When board 0's ADC1 started conversion k on channel 0, at (k - 1) %
 * VB_RAISE_LOG (debugfs 0/start_log): the instant a scan's or a loop's
 * first sample is taken, for the bench's jitter figures.
 */
static u64 *vb_start_log;
static struct debugfs_blob_wrapper vb_start_blob;

/* --- model glue ------------------------------------------------------- */

static void vb_raise(struct kyra_board *kb)
{
	struct vb_board *b = kb->priv;

	b->last_raise_ns = ktime_get_ns();
	if (b->index == 0 && vb_raise_log)
		vb_raise_log[(kb->raised - 1) % VB_RAISE_LOG] = b->last_raise_ns;
	if (b->irq)
		b->deliver = true;
}

/* A request withdrawn before the hrtimer delivered it is not delivered. */
static void vb_lower(struct kyra_board *kb)
{
	struct vb_board *b = kb->priv;

	b->deliver = false;
}

static void vb_bad_access(struct kyra_board *kb, const char *what, u32 where,
			  u32 value)
{
	struct vb_board *b = kb->priv;

	pr_notice_ratelimited("board %d: %s at 0x%x (0x%x) ignored\n",
			      b->index, what, where, value);
}

static const struct kyra_board_ops vb_model_ops = {
	.raise = vb_raise,
	.lower = vb_lower,
	.bad_access = vb_bad_access,
};

/* --- signal sources --------------------------------------------------- */

static bool vb_is_sep(char c)
{
	return c == ';' || c == ' ' || c == '\t' || c == '\n';
}

static struct vb_board *vb_board_nr(int n)
{
	return &vb_devs[n + (foreign ? 1 : 0)];
}

/*
 * Checks the assignments in text (separated by ';' or white space) and,
 * with apply, sets each: on board only (its own file: no board number),
 * else on the board each names ("*": every board).  Nothing is set unless
 * apply; so a caller checks all, then applies all.
 */
static int vb_signals_parse(const char *text, size_t len,
			    struct vb_board *only, bool apply)
{
	struct kyra_signal_target t;
	struct kyra_signal sig;
	unsigned long flags;
	const char *why;
	size_t i = 0, end;
	int n, shown;

	for (; i < len; i = end) {
		if (vb_is_sep(text[i])) {
			end = i + 1;
			continue;
		}
		for (end = i; end < len && !vb_is_sep(text[end]); end++)
			;
		shown = min_t(size_t, end - i, 80);
		if (kyra_signal_parse_assign(text + i, end - i, !only, &t, &sig,
					     &why))
			goto bad;
		why = "no such board";
		if (!only && t.board >= boards)
			goto bad;
		if (!apply)
			continue;
		raw_spin_lock_irqsave(&vb_lock, flags);
		if (only)
			kyra_board_set_signals(&only->model, &t, &sig);
		for (n = 0; !only && n < boards; n++)
			if (t.board < 0 || t.board == n)
				kyra_board_set_signals(&vb_board_nr(n)->model,
						       &t, &sig);
		raw_spin_unlock_irqrestore(&vb_lock, flags);
	}
	return 0;
bad:
	/* At load, one line as for any parameter; a write is the writer's. */
	if (only)
		pr_notice("signal \"%.*s\": %s\n", shown, text + i, why);
	else
		pr_err("signals out of range: \"%.*s\": %s\n", shown, text + i,
		       why);
	return -EINVAL;
}

/*
 * The board's clock stays at a due event until the hrtimer has delivered
 * it, up to VB_MAX_LAG_NS behind the kernel's: the farthest it fell
 * behind is kept, so that a test can tell its own timing from the board's
 * on a guest too slow for the board's timer.
 */
static void vb_note_lag(struct vb_board *b, u64 now, u64 at)
{
	b->lag_max_ns = max(b->lag_max_ns, now - at);
}

/*
 * Brings the model's clock to now before a port access, leaving events
 * that are due to the hrtimer, which delivers them one at a time.  Only a
 * write (which may start the timer, from now) and an access while an
 * event may fall due need the clock: a read of a board whose timer does
 * not interrupt is answered without reading it.
 */
static void vb_sync(struct vb_board *b, bool write)
{
	bool pending;
	u64 now, at;

	lockdep_assert_held(&vb_lock);
	pending = kyra_board_next_event(&b->model, &at);
	if (!pending && !write)
		return;
	now = ktime_get_ns();
	if (pending && at <= now && now - at < VB_MAX_LAG_NS) {
		vb_note_lag(b, now, at);
		now = at - 1;
	}
	kyra_board_advance(&b->model, now);
}

static struct vb_line *vb_line(unsigned int irq)
{
	return &vb_lines[irq - vb_irq_base];
}

/*
 * Programs the board's hrtimer for a delivery or the next event.  A
 * request on a masked line waits for the unmask, which arms it, and the
 * board's next event waits with it.
 */
static void vb_arm(struct vb_board *b)
{
	u64 at;

	lockdep_assert_held(&vb_lock);
	if (vb_stopping || (b->deliver && vb_line(b->irq)->masked))
		return;
	if (b->deliver)
		at = ktime_get_ns();
	else if (!kyra_board_next_event(&b->model, &at))
		return;
	/* An expiry that comes too early finds nothing and re-arms. */
	if (hrtimer_is_queued(&b->timer) && b->armed_at <= at)
		return;
	b->armed_at = max(at, b->not_before);
	hrtimer_start(&b->timer, ns_to_ktime(b->armed_at),
		      HRTIMER_MODE_ABS_HARD);
}

/* delivery_gap_us, or half the period of a timer that interrupts. */
static u64 vb_gap_ns(const struct vb_board *b)
{
	u64 gap = delivery_gap_us * NSEC_PER_USEC, at;

	if (kyra_board_next_event(&b->model, &at))
		gap = min_t(u64, gap, kyra_timer_period(&b->model) / 2);
	return gap;
}

/* A delivery on irq begins; the token is 0 if another is under way. */
static u64 vb_line_enter(unsigned int irq)
{
	struct vb_line *l = vb_line(irq);

	lockdep_assert_held(&vb_lock);
	return l->running++ ? 0 : ++l->started;
}

/* It ends; true if no other delivery on the line overlapped it. */
static bool vb_line_leave(unsigned int irq, u64 token)
{
	struct vb_line *l = vb_line(irq);

	lockdep_assert_held(&vb_lock);
	l->running--;
	return token && l->started == token;
}

/*
 * Every handler of a delivery has run: a request still the one delivered
 * was acknowledged by none of them (counted only for a delivery that ran
 * alone).
 */
static void vb_delivered(struct vb_board *b, u64 raised, bool alone)
{
	lockdep_assert_held(&vb_lock);
	if (alone && b->model.line && b->model.raised == raised)
		b->unacked++;
}

/*
 * Called with vb_lock held; drops it around the handlers.  INTx is level
 * triggered, and the line's flow handler (handle_level_irq) masks it while
 * the handlers run: on an ordinary kernel they run before
 * generic_handle_irq() returns, and the kernel unmasks the line on the way
 * out; a threaded handler (every handler on a real-time kernel) runs
 * afterwards, and the line stays masked until its thread is done.  A
 * request still asserted at the unmask is delivered again, a gap later
 * like any expiry, until a handler acknowledges it or the bridge stops
 * driving it.  Every handler having returned IRQ_NONE, the kernel counts
 * each such delivery as unhandled.
 */
static void vb_deliver(struct vb_board *b, unsigned long *flags)
{
	u64 raised = b->model.raised, token;
	bool alone;

	if (!b->deliver || vb_line(b->irq)->masked)
		return;
	b->deliver = false;
	token = vb_line_enter(b->irq);
	raw_spin_unlock_irqrestore(&vb_lock, *flags);
	generic_handle_irq(b->irq);
	raw_spin_lock_irqsave(&vb_lock, *flags);
	alone = vb_line_leave(b->irq, token);
	/* Still asserted: it waits to be delivered again, the next event too. */
	if (b->model.line)
		b->deliver = true;
	if (vb_line(b->irq)->masked) {
		/* A thread still to run, or the line disabled: see the unmask. */
		b->await_unmask = true;
		b->await_raised = raised;
		b->await_alone = alone;
		return;
	}
	vb_delivered(b, raised, alone);
}

/* --- the lines' interrupt chip ---------------------------------------- */

/*
 * The kernel masks a line at each delivery (handle_level_irq), and when it
 * is disabled or has no handler; the board's request stays asserted
 * meanwhile, undelivered (vb_arm()).
 */
static void vb_irq_mask(struct irq_data *d)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&vb_lock, flags);
	vb_line(d->irq)->masked = true;
	raw_spin_unlock_irqrestore(&vb_lock, flags);
}

/*
 * Ends the deliveries that waited for the unmask and delivers every
 * request still asserted on the line through its board's hrtimer, so a
 * request that no handler acknowledges comes at most once per gap.  Called
 * with the descriptor's lock held, by the kernel's flow handler within a
 * delivery, by a handler thread when it is done, and at enable.
 */
static void vb_irq_unmask(struct irq_data *d)
{
	unsigned long flags;
	int i;

	raw_spin_lock_irqsave(&vb_lock, flags);
	vb_line(d->irq)->masked = false;
	for (i = 0; i < vb_ndevs; i++) {
		struct vb_board *b = &vb_devs[i];

		if (b->irq != d->irq)
			continue;
		if (b->await_unmask) {
			b->await_unmask = false;
			vb_delivered(b, b->await_raised, b->await_alone);
		}
		if (b->model.line)
			b->deliver = true;
		vb_arm(b);
	}
	raw_spin_unlock_irqrestore(&vb_lock, flags);
}

static struct irq_chip vb_irq_chip = {
	.name = "kyra_vboard",
	.irq_mask = vb_irq_mask,
	.irq_unmask = vb_irq_unmask,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

static enum hrtimer_restart vb_timer_fn(struct hrtimer *t)
{
	struct vb_board *b = container_of(t, struct vb_board, timer);
	unsigned long flags;
	u64 now, at;

	raw_spin_lock_irqsave(&vb_lock, flags);
	now = ktime_get_ns();
	b->not_before = now + vb_gap_ns(b);
	/* A raise left by a port access goes first; the event waits. */
	if (!b->deliver && kyra_board_next_event(&b->model, &at) && at <= now) {
		if (now - at >= VB_MAX_LAG_NS)
			at = now;	/* too far behind: the events merge */
		vb_note_lag(b, now, at);
		kyra_board_advance(&b->model, at);
	}
	vb_deliver(b, &flags);
	vb_arm(b);
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return HRTIMER_NORESTART;
}

/* --- port accessors -------------------------------------------------- */

static struct vb_board *vb_find(unsigned int port, unsigned int *off,
				int *bar)
{
	int i;

	for (i = 0; i < vb_ndevs; i++) {
		*bar = kyra_board_decode(&vb_devs[i].model, port, off);
		if (*bar)
			return &vb_devs[i];
	}
	return NULL;
}

/* One access to the board that decodes port; false if none does. */
/* Does this write start a conversion of board 0's ADC1 on channel 0? */
static bool vb_logs_start(const struct vb_board *b, int bar, unsigned int off,
			  u16 value)
{
	const struct kyra_board_adc *adc = &b->model.adc[0];

	return b->index == 0 && vb_start_log && bar == 2 &&
	       off == KYRA_PORT_RD && b->model.ra == KYRA_REG_ADC1_CTL &&
	       value == KYRA_ADC_CMD_START && !adc->busy && adc->channel == 0;
}

static bool vb_access(unsigned int port, u16 *value, bool write)
{
	struct vb_board *b;
	unsigned long flags;
	unsigned int off;
	int bar;

	raw_spin_lock_irqsave(&vb_lock, flags);
	b = vb_find(port, &off, &bar);
	if (b) {
		b->port_accesses++;
		vb_sync(b, write);
		if (write && vb_logs_start(b, bar, off, *value))
			vb_start_log[b->adc1_starts++ % VB_RAISE_LOG] = ktime_get_ns();
		if (write && bar == 1)
			kyra_bar1_write(&b->model, off, *value);
		else if (write)
			kyra_bar2_write(&b->model, off, *value);
		else if (bar == 1)
			*value = kyra_bar1_read(&b->model, off);
		else
			*value = kyra_bar2_read(&b->model, off);
		vb_arm(b);
	}
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return b != NULL;
}

u16 kyra_vboard_inw(unsigned int port)
{
	u16 v;

	return vb_access(port, &v, false) ? v : 0xFFFF;
}
EXPORT_SYMBOL_GPL(kyra_vboard_inw);

void kyra_vboard_outw(u16 value, unsigned int port)
{
	vb_access(port, &value, true);
}
EXPORT_SYMBOL_GPL(kyra_vboard_outw);

/* --- configuration space ------------------------------------------- */

static struct vb_board *vb_slot(unsigned int devfn)
{
	if (PCI_FUNC(devfn) || PCI_SLOT(devfn) >= vb_ndevs)
		return NULL;
	return &vb_devs[PCI_SLOT(devfn)];
}

static int vb_cfg_read(struct pci_bus *bus, unsigned int devfn, int where,
		       int size, u32 *val)
{
	struct vb_board *b = vb_slot(devfn);
	unsigned long flags;

	if (!b) {
		*val = ~0U;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	raw_spin_lock_irqsave(&vb_lock, flags);
	*val = kyra_cfg_read(&b->model, where, size);
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return PCIBIOS_SUCCESSFUL;
}

static int vb_cfg_write(struct pci_bus *bus, unsigned int devfn, int where,
			int size, u32 val)
{
	struct vb_board *b = vb_slot(devfn);
	unsigned long flags;

	if (!b)
		return PCIBIOS_DEVICE_NOT_FOUND;
	raw_spin_lock_irqsave(&vb_lock, flags);
	kyra_cfg_write(&b->model, where, size, val);
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return PCIBIOS_SUCCESSFUL;
}

static struct pci_ops vb_pci_ops = {
	.read = vb_cfg_read,
	.write = vb_cfg_write,
};

/* --- another device on board 0's line ------------------------------- */

static enum hrtimer_restart vb_foreign_fn(struct hrtimer *t)
{
	unsigned long flags;
	u64 token;

	raw_spin_lock_irqsave(&vb_lock, flags);
	vb_foreign.pending = true;
	vb_foreign.raised++;
	/* Masked, its request waits for the next period. */
	if (!vb_line(vb_foreign.irq)->masked) {
		token = vb_line_enter(vb_foreign.irq);
		raw_spin_unlock_irqrestore(&vb_lock, flags);
		generic_handle_irq(vb_foreign.irq);
		raw_spin_lock_irqsave(&vb_lock, flags);
		vb_line_leave(vb_foreign.irq, token);
	}
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	hrtimer_forward_now(t, ns_to_ktime(vb_foreign.period_ns));
	return HRTIMER_RESTART;
}

/* That device's own driver, so that its interrupts are claimed. */
static irqreturn_t vb_foreign_handler(int irq, void *dev)
{
	irqreturn_t ret = IRQ_NONE;
	unsigned long flags;

	raw_spin_lock_irqsave(&vb_lock, flags);
	if (vb_foreign.pending) {
		vb_foreign.pending = false;
		ret = IRQ_HANDLED;
	}
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return ret;
}

/* --- debugfs --------------------------------------------------------- */

/* A debugfs number read under vb_lock; set, if not NULL, takes writes. */
#define VB_ATTR_RW(name, expr, set, fmt)				\
static int vb_##name##_get(void *data, u64 *val)			\
{									\
	struct vb_board *b = data;					\
	unsigned long flags;						\
									\
	raw_spin_lock_irqsave(&vb_lock, flags);				\
	*val = (expr);							\
	raw_spin_unlock_irqrestore(&vb_lock, flags);			\
	return 0;							\
}									\
DEFINE_DEBUGFS_ATTRIBUTE(vb_##name##_fops, vb_##name##_get, set, fmt)

#define VB_ATTR(name, expr, fmt) VB_ATTR_RW(name, expr, NULL, fmt)

VB_ATTR(raised, b->model.raised, "%llu\n");
VB_ATTR(last_raise_ns, b->last_raise_ns, "%llu\n");
VB_ATTR(intcsr, kyra_board_intcsr(&b->model), "0x%08llx\n");
VB_ATTR(intcsr_writes, b->model.intcsr_writes, "%llu\n");
VB_ATTR(unacked, b->unacked, "%llu\n");

static int vb_gone_get(void *data, u64 *val)
{
	struct vb_board *b = data;
	unsigned long flags;

	raw_spin_lock_irqsave(&vb_lock, flags);
	*val = b->model.gone;
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return 0;
}

/* 1: the board vanishes while in use (ports read all ones); 0: it returns. */
static int vb_gone_set(void *data, u64 val)
{
	struct vb_board *b = data;
	unsigned long flags;

	if (val > 1)
		return -EINVAL;
	raw_spin_lock_irqsave(&vb_lock, flags);
	vb_sync(b, true);	/* a change of state, as a write */
	kyra_board_set_gone(&b->model, val);
	vb_arm(b);
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(vb_gone_fops, vb_gone_get, vb_gone_set, "%llu\n");
VB_ATTR(port_accesses, b->port_accesses, "%llu\n");

/* 0 starts the count again; nothing else is taken. */
static int vb_lag_max_ns_set(void *data, u64 val)
{
	struct vb_board *b = data;
	unsigned long flags;

	if (val)
		return -EINVAL;
	raw_spin_lock_irqsave(&vb_lock, flags);
	b->lag_max_ns = 0;
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return 0;
}
VB_ATTR_RW(lag_max_ns, b->lag_max_ns, vb_lag_max_ns_set, "%llu\n");
VB_ATTR(adc1_starts, b->adc1_starts, "%llu\n");

static int vb_foreign_raised_get(void *data, u64 *val)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&vb_lock, flags);
	*val = vb_foreign.raised;
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(vb_foreign_raised_fops, vb_foreign_raised_get, NULL,
			 "%llu\n");

/* The board time of the timer's latest start, and of the hold's latch. */
VB_ATTR(timer_start_ns, b->model.timer_start, "%llu\n");
VB_ATTR(timer_period_ns, kyra_timer_period(&b->model), "%llu\n");

static int vb_hold_ns_get(void *data, u64 *val)
{
	struct vb_board *b = data;
	unsigned long flags;

	raw_spin_lock_irqsave(&vb_lock, flags);
	vb_sync(b, true);	/* the latches up to now, as a conversion would */
	*val = b->model.hold;
	vb_arm(b);
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(vb_hold_ns_fops, vb_hold_ns_get, NULL, "%llu\n");

/* Every input's source, one "adcN.channel=signal" line each. */
static int vb_signals_show(struct seq_file *m, void *unused)
{
	struct vb_board *b = m->private;
	struct kyra_signal sig[2][8];
	char text[KYRA_SIGNAL_TEXT_MAX];
	unsigned long flags;
	int k, ch;

	raw_spin_lock_irqsave(&vb_lock, flags);
	memcpy(sig, b->model.signal, sizeof(sig));
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	for (k = 0; k < 2; k++)
		for (ch = 0; ch < 8; ch++) {
			kyra_signal_format(&sig[k][ch], text, sizeof(text));
			seq_printf(m, "adc%d.%d=%s\n", k + 1, ch, text);
		}
	return 0;
}

static int vb_signals_open(struct inode *inode, struct file *file)
{
	return single_open(file, vb_signals_show, inode->i_private);
}

/* Assignments as the module parameter takes them, without the board. */
static ssize_t vb_signals_write(struct file *file, const char __user *ubuf,
				size_t count, loff_t *ppos)
{
	struct vb_board *b = ((struct seq_file *)file->private_data)->private;
	char *text;
	int ret;

	if (count > PAGE_SIZE)
		return -E2BIG;
	text = memdup_user_nul(ubuf, count);
	if (IS_ERR(text))
		return PTR_ERR(text);
	ret = vb_signals_parse(text, count, b, false);
	if (!ret)
		ret = vb_signals_parse(text, count, b, true);
	kfree(text);
	return ret ? ret : count;
}

static const struct file_operations vb_signals_fops = {
	.owner = THIS_MODULE,
	.open = vb_signals_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.write = vb_signals_write,
	.release = single_release,
};

static const u8 vb_dump_regs[] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20,
	32, 33, 48, 57, 59, 61, 63, 73, 75, 77, 79, 89, 91, 93, 95, 96, 117,
	120, 121, 122, 123, 124, 125, 126, 127,
};

static int vb_regs_show(struct seq_file *s, void *unused)
{
	struct vb_board *b = s->private;
	u16 v[ARRAY_SIZE(vb_dump_regs)];
	unsigned long flags;
	u16 ra;
	int i;

	raw_spin_lock_irqsave(&vb_lock, flags);
	for (i = 0; i < ARRAY_SIZE(vb_dump_regs); i++)
		v[i] = kyra_board_peek(&b->model, vb_dump_regs[i]);
	ra = b->model.ra;
	raw_spin_unlock_irqrestore(&vb_lock, flags);

	seq_printf(s, "ra 0x%04x\n", ra);
	for (i = 0; i < ARRAY_SIZE(vb_dump_regs); i++)
		seq_printf(s, "%u 0x%04x\n", vb_dump_regs[i], v[i]);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(vb_regs);

static void vb_debugfs_init(void)
{
	struct dentry *dir;
	char name[sizeof("-2147483648")];	/* any int: W=1 checks the bound */
	int i;

	vb_debugfs = debugfs_create_dir("kyra_vboard", NULL);
	debugfs_create_file_unsafe("foreign_raised", 0444, vb_debugfs, NULL,
				   &vb_foreign_raised_fops);
	for (i = 0; i < vb_ndevs; i++) {
		struct vb_board *b = &vb_devs[i];

		if (b->index < 0)
			continue;
		snprintf(name, sizeof(name), "%d", b->index);
		dir = debugfs_create_dir(name, vb_debugfs);
		debugfs_create_file_unsafe("raised", 0444, dir, b,
					   &vb_raised_fops);
		debugfs_create_file_unsafe("last_raise_ns", 0444, dir, b,
					   &vb_last_raise_ns_fops);
		debugfs_create_file_unsafe("intcsr", 0444, dir, b,
					   &vb_intcsr_fops);
		debugfs_create_file_unsafe("intcsr_writes", 0444, dir, b,
					   &vb_intcsr_writes_fops);
		debugfs_create_file_unsafe("unacked", 0444, dir, b,
					   &vb_unacked_fops);
		debugfs_create_file_unsafe("gone", 0644, dir, b, &vb_gone_fops);
		debugfs_create_file_unsafe("lag_max_ns", 0644, dir, b,
					   &vb_lag_max_ns_fops);
		debugfs_create_file_unsafe("port_accesses", 0444, dir, b,
					   &vb_port_accesses_fops);
		debugfs_create_file("regs", 0444, dir, b, &vb_regs_fops);
		debugfs_create_file("signals", 0644, dir, b, &vb_signals_fops);
		debugfs_create_file_unsafe("timer_start_ns", 0444, dir, b,
					   &vb_timer_start_ns_fops);
		debugfs_create_file_unsafe("timer_period_ns", 0444, dir, b,
					   &vb_timer_period_ns_fops);
		debugfs_create_file_unsafe("hold_ns", 0444, dir, b,
					   &vb_hold_ns_fops);
		if (b->index == 0 && vb_raise_log)
			debugfs_create_blob("raise_log", 0444, dir, &vb_raise_blob);
		if (b->index == 0 && vb_start_log) {
			debugfs_create_file_unsafe("adc1_starts", 0444, dir, b,
						   &vb_adc1_starts_fops);
			debugfs_create_blob("start_log", 0444, dir, &vb_start_blob);
		}
	}
}

/* --- load and unload ------------------------------------------------- */

static int vb_check_params(void)
{
	const char *bad = NULL;
	int i;

	if (boards < 0 || boards > VB_MAX_BOARDS)
		bad = "boards";
	else if (vpd_polls < 0)
		bad = "vpd_polls";
	else if (busy_reads < 0)
		bad = "busy_reads";
	else if (delivery_gap_us < 1 || delivery_gap_us > VB_GAP_MAX_US)
		bad = "delivery_gap_us";
	else if (vpd_fault < -1 || vpd_fault >= boards)
		bad = "vpd_fault";
	else if (foreign_irq_hz < 0 || foreign_irq_hz > 100000 ||
		 (foreign_irq_hz && !boards))
		bad = "foreign_irq_hz";
	for (i = 0; i < nr_serials && !bad; i++)
		if (serials[i] < 0 || serials[i] > 99999)
			bad = "serials";
	if (bad) {
		pr_err("%s out of range\n", bad);
		return -EINVAL;
	}
	if (signals && vb_signals_parse(signals, strlen(signals), NULL, false))
		return -EINVAL;
	/* With one board there is nothing to share. */
	if (boards < 2)
		share_irq = false;
	return 0;
}

static void vb_setup_devs(void)
{
	struct kyra_board_setup s;
	int slot, n, line;

	for (slot = 0; slot < vb_ndevs; slot++) {
		struct vb_board *b = &vb_devs[slot];

		n = slot - (foreign ? 1 : 0);
		kyra_board_default_setup(&s);
		s.bar1 = VB_IO_BASE + slot * VB_IO_STRIDE;
		s.bar2 = s.bar1 + VB_BAR2_OFFSET;
		s.vpd_polls = vpd_polls;
		s.busy_reads = busy_reads;
		if (n < 0) {
			s.subvendor = 0x10B5;
			s.subdevice = 0x9050;
			s.irq_pin = 0;
		} else {
			s.serial = n < nr_serials ? serials[n] : 12345 + n;
			s.vpd_fault = n == vpd_fault;
			line = (share_irq && n > 0) ? n - 1 : n;
			b->irq = vb_irq_base + line;
			/* An 8-bit register; the scan fix-up sets the rest. */
			s.irq_line = b->irq < 0xFF ? b->irq : 0xFF;
		}
		b->index = n;
		kyra_board_init(&b->model, &s, &vb_model_ops, b);
		kyra_board_advance(&b->model, ktime_get_ns());
		hrtimer_init(&b->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
		b->timer.function = vb_timer_fn;
	}
	/* Checked by vb_check_params(). */
	if (signals)
		vb_signals_parse(signals, strlen(signals), NULL, true);
}

static int vb_alloc_lines(void)
{
	int irq, i;

	vb_nlines = boards - (share_irq ? 1 : 0);
	if (!vb_nlines)
		return 0;
	/*
	 * No owner: a handler requested on a line would otherwise pin this
	 * module, and the foreign device's handler is our own.
	 */
	irq = __irq_alloc_descs(-1, 1, vb_nlines, NUMA_NO_NODE, NULL, NULL);
	if (irq < 0)
		return irq;
	vb_irq_base = irq;
	/*
	 * Masked, as the kernel starts a descriptor, until a handler is
	 * requested; level-triggered, so that enabling a line re-delivers
	 * through the unmask rather than as a resent edge.
	 */
	for (i = 0; i < vb_nlines; i++) {
		vb_lines[i].masked = true;
		irq_set_chip_and_handler(irq + i, &vb_irq_chip,
					 handle_level_irq);
		irq_set_status_flags(irq + i, IRQ_LEVEL);
	}
	return 0;
}

/*
 * x86 looks legacy interrupts up by bus number alone (ACPI _PRT, MP
 * table), which would route a board to a line of domain 0, or complain at
 * pci_enable_device() and again at pci_disable_device().  Every board the
 * bus adds (at load and at each rescan, before a driver sees it) gets its
 * own line, with no pin left for x86 to route or unroute.
 */
static int vb_pci_notify(struct notifier_block *nb, unsigned long action,
			 void *data)
{
	struct pci_dev *pdev = to_pci_dev(data);
	struct vb_board *b;

	if (action != BUS_NOTIFY_ADD_DEVICE ||
	    pci_domain_nr(pdev->bus) != VB_DOMAIN)
		return NOTIFY_DONE;
	b = vb_slot(pdev->devfn);
	if (b) {
		pdev->irq = b->irq;
		pdev->pin = 0;
	}
	return NOTIFY_OK;
}

static struct notifier_block vb_pci_nb = {
	.notifier_call = vb_pci_notify,
};

static int vb_scan(void)
{
	LIST_HEAD(resources);

	pci_add_resource(&resources, &vb_io);
	pci_add_resource(&resources, &vb_busn);
	pci_lock_rescan_remove();
	vb_bus = pci_scan_root_bus(NULL, 0, &vb_pci_ops, &vb_sysdata,
				   &resources);
	if (!vb_bus) {
		pci_unlock_rescan_remove();
		pci_free_resource_list(&resources);
		return -ENODEV;
	}
	pci_bus_claim_resources(vb_bus);
	pci_bus_add_devices(vb_bus);
	pci_unlock_rescan_remove();
	return 0;
}

static void vb_remove_bus(void)
{
	pci_lock_rescan_remove();
	pci_stop_root_bus(vb_bus);
	pci_remove_root_bus(vb_bus);
	pci_unlock_rescan_remove();
}

static void vb_stop_timers(void)
{
	unsigned long flags;
	int i;

	raw_spin_lock_irqsave(&vb_lock, flags);
	vb_stopping = true;
	raw_spin_unlock_irqrestore(&vb_lock, flags);
	for (i = 0; i < vb_ndevs; i++)
		hrtimer_cancel(&vb_devs[i].timer);
}

static int vb_start_foreign(void)
{
	int ret;

	if (!foreign_irq_hz)
		return 0;
	vb_foreign.irq = vb_devs[foreign ? 1 : 0].irq;
	vb_foreign.period_ns = div_u64(NSEC_PER_SEC, foreign_irq_hz);
	ret = request_irq(vb_foreign.irq, vb_foreign_handler, IRQF_SHARED,
			  "kyra_vboard_foreign", &vb_foreign);
	if (ret)
		return ret;
	hrtimer_init(&vb_foreign.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	vb_foreign.timer.function = vb_foreign_fn;
	hrtimer_start(&vb_foreign.timer, ns_to_ktime(vb_foreign.period_ns),
		      HRTIMER_MODE_REL_HARD);
	return 0;
}

static void vb_stop_foreign(void)
{
	if (!foreign_irq_hz)
		return;
	hrtimer_cancel(&vb_foreign.timer);
	free_irq(vb_foreign.irq, &vb_foreign);
}

static int __init vb_init(void)
{
	int ret;

	ret = vb_check_params();
	if (ret)
		return ret;
	vb_ndevs = boards + (foreign ? 1 : 0);
	vb_devs = kcalloc(max(vb_ndevs, 1), sizeof(*vb_devs), GFP_KERNEL);
	if (!vb_devs)
		return -ENOMEM;

	vb_io.end = VB_IO_BASE + max(vb_ndevs, 1) * VB_IO_STRIDE - 1;
	ret = insert_resource(&ioport_resource, &vb_io);
	if (ret) {
		pr_err("I/O %pR is in use\n", &vb_io);
		goto err_free;
	}
	ret = vb_alloc_lines();
	if (ret)
		goto err_release_io;
	vb_setup_devs();
	ret = bus_register_notifier(&pci_bus_type, &vb_pci_nb);
	if (ret)
		goto err_free_lines;
	ret = vb_scan();
	if (ret)
		goto err_unregister_notifier;
	ret = vb_start_foreign();
	if (ret)
		goto err_remove_bus;
	/* Without the log only the latency figures of the bench are missing. */
	vb_raise_log = boards ? vzalloc(VB_RAISE_LOG * sizeof(u64)) : NULL;
	vb_raise_blob.data = vb_raise_log;
	vb_raise_blob.size = vb_raise_log ? VB_RAISE_LOG * sizeof(u64) : 0;
	vb_start_log = boards ? vzalloc(VB_RAISE_LOG * sizeof(u64)) : NULL;
	vb_start_blob.data = vb_start_log;
	vb_start_blob.size = vb_start_log ? VB_RAISE_LOG * sizeof(u64) : 0;
	vb_debugfs_init();

	pr_info("%d board(s)%s on PCI domain %04x, %pR, irq %u-%u\n",
		boards, foreign ? " and a foreign 9030" : "", VB_DOMAIN, &vb_io,
		vb_irq_base, vb_nlines ? vb_irq_base + vb_nlines - 1 : 0);
	return 0;

err_remove_bus:
	vb_stop_timers();
	vb_remove_bus();
err_unregister_notifier:
	bus_unregister_notifier(&pci_bus_type, &vb_pci_nb);
err_free_lines:
	if (vb_nlines)
		irq_free_descs(vb_irq_base, vb_nlines);
err_release_io:
	release_resource(&vb_io);
err_free:
	kfree(vb_devs);
	return ret;
}

static void __exit vb_exit(void)
{
	debugfs_remove_recursive(vb_debugfs);
	vb_stop_foreign();
	vb_stop_timers();
	vfree(vb_raise_log);
	vfree(vb_start_log);
	vb_remove_bus();
	bus_unregister_notifier(&pci_bus_type, &vb_pci_nb);
	if (vb_nlines)
		irq_free_descs(vb_irq_base, vb_nlines);
	release_resource(&vb_io);
	kfree(vb_devs);
}

module_init(vb_init);
module_exit(vb_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Modelled KYRA-PCI boards on a virtual PCI bus");
