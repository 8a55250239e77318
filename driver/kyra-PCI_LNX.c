// SPDX-License-Identifier: GPL-2.0
/*
 * kyra-PCI_LNX: driver for the KYRA-PCI data-acquisition board.
 *
 * The board sits behind a PLX PCI 9030 bridge.  Its ports are reached as
 * 16-bit I/O ports at the bridge's second base address; most of its
 * registers form an indexed register file (register number to portRA, then
 * the value through portRD).  Every board is offered as /dev/kyraPCI_<n>
 * (minor n = n-th board found), one opener at a time.  The driver binds
 * to the boards through the PCI core (probe and remove per board, also at
 * run time); the kernel makes the nodes, and each board's facts are in
 * sysfs under /sys/class/kyra/kyraPCI_<n>/.  Each ioctl carries
 * the address of an array of 16-bit words; the command reads a fixed set of
 * them, performs a short fixed port sequence and writes back a fixed set.
 * A registered process receives SIGUSR1 for every board interrupt; read()
 * on the node returns the number of interrupts since the last read, which
 * no merged signal can lose, and poll() waits for one.
 */

#define pr_fmt(fmt) "kyraPCI_: " fmt

#include <linux/cred.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/pid.h>
#include <linux/poll.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/threads.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/wait.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 11, 0)
#include <linux/sched/signal.h>
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 5, 0) && defined(CONFIG_COMPAT)
#include <linux/compat.h>
#endif

#include "kyra_ioctl.h"
#include "kyra_io.h"
#include "kyra_scan.h"
#include "kyra_regs.h"

#ifndef __uninitialized			/* before 5.19 */
#define __uninitialized
#endif

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 10, 0)
#define sysfs_emit(buf, fmt, ...) scnprintf(buf, PAGE_SIZE, fmt, ##__VA_ARGS__)
#endif

/* The board's registers and words are in kyra_regs.h; the driver's own: */
#define VPD_POLLS		4095	/* flag reads before the address is rewritten */
#define VPD_TRIES		8	/* address writes before the read is given up */
#define SELECT_NONE		255	/* reported when no selection is made */
#define DO_SET			(KYRA_DO_CHANGE | KYRA_DO_LEVEL)
#define DO_CLEAR		KYRA_DO_CHANGE

/* One board slot; element n of akyraPCI_Info belongs to minor n. */
struct kyraPCI_Info {
	u16 p_int;			/* unused */
	u16 Rint;			/* unused */
	u16 hSEM;			/* pid last registered; kept for reference */
	u16 sigN;			/* signal per interrupt: 0, or SIGUSR1 */
	u16 busy;			/* 1 while the node is open */
	u16 port0base;			/* bridge local registers */
	u16 portResetInterruptPLX;	/* INTCSR */
	u16 port1base;			/* board ports; 0: no board in the slot */
	u16 portInterrupt;
	u16 portTimer;
	u16 portRA;
	u16 portRD;
	u16 bSN;			/* serial number */
	u16 adc1Range03;		/* range words last sent, per converter half */
	u16 adc1Range47;
	u16 adc2Range03;
	u16 adc2Range47;
	unsigned int irq;		/* as wide as the platform's numbers */
	bool irqAttached;		/* open attached irq_handler */
	struct pid *pp;			/* registered process (counted) or NULL */
	kuid_t ppUid, ppEuid;		/* the registrant's, checked at delivery */
	struct pci_dev *pdev;		/* the board; NULL: none, or removed */
	u64 interrupts;			/* handled since the board was taken */
	u64 irqReported;		/* interrupts as the last read reported it */
	u64 irqTimeNs;			/* CLOCK_MONOTONIC time of the latest */
	wait_queue_head_t irqWait;	/* readers and pollers of the count */
	struct kyra_scan_slot scan;	/* timed acquisition, kyra_scan.c */
};

static struct kyraPCI_Info akyraPCI_Info[KYRA_MAX_BOARDS];
/*
 * Boards taken while no slot was free but one was held by the open file of
 * a removed board: each waits here (pdev set), bound, enabled, its ports
 * reserved and its bridge quiet, for the first slot that frees.  At most
 * one per held slot.  Changed under kyraPCI_mutex.
 */
static struct kyraPCI_Info kyra_waiting[KYRA_MAX_BOARDS];
static int Major;
static struct class *kyra_class;

/*
 * Serialises probe, remove, open and release: a slot's board (pdev), its
 * handler (irqAttached) and busy change only under it.  Taken before the
 * spinlocks.
 */
static DEFINE_MUTEX(kyraPCI_mutex);
/*
 * Serialises every command on every board; guards busy, irqAttached, hSEM
 * and pdev as the commands see them.
 */
spinlock_t kyraPCI_lock;
/*
 * Guards INTCSR, the registration (sigN, pp) and the interrupt count
 * (interrupts, irqReported, irqTimeNs); taken by the handler.
 */
spinlock_t kyraPCI_IRQlock;

static u16 kyra_reg_read(const struct kyraPCI_Info *s, u16 reg)
{
	kyra_outw(reg, s->portRA);
	return kyra_inw(s->portRD);
}

static void kyra_reg_write(const struct kyraPCI_Info *s, u16 reg, u16 value)
{
	kyra_outw(reg, s->portRA);
	kyra_outw(value, s->portRD);
}

/* Writes INTCSR; from process context, so interrupts go off with the lock. */
static void kyra_intcsr_write(const struct kyraPCI_Info *s, u16 value)
{
	unsigned long flags;

	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	kyra_outw(value, s->portResetInterruptPLX);
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
}

/*
 * Replaces the registration and drops the reference of the one it replaces;
 * the caller's ids are kept with it for the check at each delivery.  If
 * intcsr is non-zero it is written in the same critical section, so the
 * handler never sees the interrupt enabled with the old registration.
 */
static void kyra_set_registration(struct kyraPCI_Info *s, struct pid *pid,
				  u16 sig, u16 intcsr)
{
	kuid_t uid = current_uid(), euid = current_euid();
	unsigned long flags;
	struct pid *old;

	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	old = s->pp;
	s->pp = pid;
	s->ppUid = uid;
	s->ppEuid = euid;
	s->sigN = sig;
	if (intcsr)
		kyra_outw(intcsr, s->portResetInterruptPLX);
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
	put_pid(old);
}

/*
 * May the registrant still signal the target?  The rule F_SETOWN applies at
 * each delivery: the registrant's ids as they were at registration against
 * the target's as they are now, since the target may have changed them
 * (a setuid program) after it was registered.
 */
static bool kyra_ids_may_signal(kuid_t uid, kuid_t euid,
				const struct cred *tcred)
{
	return uid_eq(euid, GLOBAL_ROOT_UID) ||
	       uid_eq(euid, tcred->suid) || uid_eq(euid, tcred->uid) ||
	       uid_eq(uid, tcred->suid) || uid_eq(uid, tcred->uid);
}

/* The registration's ids against the target's. */
static bool kyra_may_signal(const struct kyraPCI_Info *s,
			    const struct cred *tcred)
{
	return kyra_ids_may_signal(s->ppUid, s->ppEuid, tcred);
}

/*
 * Sends sigN to the registered process, if it still exists and may still be
 * signalled.  kill_pid() with priv 1 sends it from the kernel (SI_KERNEL, no
 * sender named) to the whole process, so that any of its threads that
 * accepts the signal takes it.  Called under kyraPCI_IRQlock.
 */
static void kyra_deliver(const struct kyraPCI_Info *s)
{
	struct task_struct *task;

	if (!s->pp)
		return;
	rcu_read_lock();
	task = pid_task(s->pp, PIDTYPE_PID);
	if (task && kyra_may_signal(s, __task_cred(task)))
		kill_pid(s->pp, s->sigN, 1);
	rcu_read_unlock();
}

static irqreturn_t irq_handler(int irq, void *dev)
{
	struct kyraPCI_Info *s = dev;
	u64 now = ktime_to_ns(ktime_get());
	bool scan;
	u16 status;

	spin_lock(&kyraPCI_IRQlock);
	/*
	 * Ours only if the input is active and the bridge passes it to PCI:
	 * disabled, the status bit may still show the input, and claiming a
	 * shared-line call then would write KYRA_INTCSR_ENABLE and undo the disable.
	 * A board that has gone (removed, I/O decode off) reads all ones: not
	 * ours either, so that the kernel still sees a line nobody handles.
	 */
	status = kyra_inw(s->portResetInterruptPLX);
	if (status == KYRA_INTCSR_GONE ||
	    (status & (KYRA_INTCSR_LINT1_STAT | KYRA_INTCSR_PCI_EN)) !=
	    (KYRA_INTCSR_LINT1_STAT | KYRA_INTCSR_PCI_EN)) {
		spin_unlock(&kyraPCI_IRQlock);
		return IRQ_NONE;	/* another device on the shared line */
	}
	scan = kyra_scan_hard(s, now);	/* reads the timer before the ack */
	kyra_outw(KYRA_INTCSR_ENABLE, s->portResetInterruptPLX);
	s->interrupts++;
	s->irqTimeNs = now;
	kyra_deliver(s);
	spin_unlock(&kyraPCI_IRQlock);
	wake_up_interruptible(&s->irqWait);
	return scan ? IRQ_WAKE_THREAD : IRQ_HANDLED;
}

/*
 * The interrupt count of read() and poll().  A count is reported once:
 * taking it moves irqReported up to interrupts under kyraPCI_IRQlock, and a
 * count that could not be delivered is given back.
 */
static void kyra_count_open(struct kyraPCI_Info *s)
{
	unsigned long flags;

	/* Closed, the slot has no reader, poller or handler: safe to init. */
	init_waitqueue_head(&s->irqWait);
	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	s->irqReported = s->interrupts;
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
}

static bool kyra_count_pending(struct kyraPCI_Info *s)
{
	unsigned long flags;
	bool pending;

	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	pending = s->interrupts != s->irqReported;
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
	return pending;
}

static bool kyra_count_take(struct kyraPCI_Info *s, struct kyra_irq_count *rec)
{
	unsigned long flags;

	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	rec->count = s->interrupts - s->irqReported;
	rec->time_ns = s->irqTimeNs;
	s->irqReported = s->interrupts;
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
	return rec->count != 0;
}

/* False once the board went: its readers and pollers stop waiting. */
static bool kyra_present(struct kyraPCI_Info *s)
{
	bool present;

	spin_lock(&kyraPCI_lock);
	present = s->pdev;
	spin_unlock(&kyraPCI_lock);
	return present;
}

/*
 * Another reader or poller of the same open may have gone to sleep while
 * the count was taken: it is pending again, so they are woken as by the
 * handler.
 */
static void kyra_count_give_back(struct kyraPCI_Info *s, u64 count)
{
	unsigned long flags;

	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	s->irqReported -= count;
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
	wake_up_interruptible(&s->irqWait);
}

/*
 * The commands.  Each runs under kyraPCI_lock on the words the frame fetched
 * (w), and may fill the words the frame delivers afterwards.  arg is the
 * register, port, converter or pattern the table gives the command.
 */
typedef long (*kyra_cmd_fn)(struct kyraPCI_Info *s, u16 *w, u16 arg);
/* A command whose block is as long as its own words say: its own frame. */
typedef long (*kyra_frame_fn)(struct kyraPCI_Info *s, u16 __user *block);

static long kyra_port_read(struct kyraPCI_Info *s, u16 *w, u16 offset)
{
	w[0] = kyra_inw(s->port1base + offset);
	return 0;
}

static long kyra_port_write(struct kyraPCI_Info *s, u16 *w, u16 offset)
{
	kyra_outw(w[0], s->port1base + offset);
	return 0;
}

static long kyra_read_register(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	w[0] = kyra_reg_read(s, w[0]);
	return 0;
}

static long kyra_write_register(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	kyra_reg_write(s, w[0], w[1]);
	return 0;
}

static long kyra_read_reg(struct kyraPCI_Info *s, u16 *w, u16 reg)
{
	w[0] = kyra_reg_read(s, reg);
	return 0;
}

static long kyra_write_reg(struct kyraPCI_Info *s, u16 *w, u16 reg)
{
	kyra_reg_write(s, reg, w[0]);
	return 0;
}

static long kyra_read_reg1_bit12(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	w[0] = (kyra_reg_read(s, KYRA_REG_CONTROL) >> 12) & 1;
	return 0;
}

/* Read-modify-write of bit 12 with a single selection of register 1. */
static long kyra_write_reg1_bit12(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	u16 v;

	kyra_outw(KYRA_REG_CONTROL, s->portRA);
	v = kyra_inw(s->portRD) & ~KYRA_CTL_BIT12;
	kyra_outw(v | ((w[0] & 1) << 12), s->portRD);
	return 0;
}

static long kyra_read_reg96(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	w[0] = kyra_reg_read(s, KYRA_REG_COUNT96) + 1;
	return 0;
}

/* Selections 1..8 are stored as 0x8000..0x8007; anything else clears. */
static long kyra_write_reg20(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	u16 n = w[0];

	kyra_reg_write(s, KYRA_REG_SELECT, n >= 1 && n <= 8 ? KYRA_SELECT_MADE + n - 1 : 0);
	return 0;
}

static long kyra_read_reg20(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	u16 v = kyra_reg_read(s, KYRA_REG_SELECT);

	w[0] = v & KYRA_SELECT_MADE ? (v & 7) + 1 : SELECT_NONE;
	return 0;
}

static long kyra_init_timer(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	kyra_reg_write(s, KYRA_REG_TIMER_DIV, w[0]);
	kyra_reg_write(s, KYRA_REG_TIMER_CMP, w[1]);
	kyra_outw(w[2], s->portTimer);
	return 0;
}

static long kyra_read_serial_number(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	w[0] = s->bSN;
	return 0;
}

static long kyra_read_resources(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	w[0] = s->port0base;
	w[1] = s->port1base;
	w[2] = s->irq;
	return 0;
}

/* Digital I/O.  Channel numbers are 1-based; arithmetic is 16-bit. */

static void kyra_unpack_bits(u16 *w, u16 bits)
{
	unsigned int i;

	for (i = 0; i < 16; i++)
		w[i] = (bits >> i) & 1;
}

static long kyra_read_do_map(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	unsigned int g;

	for (g = 0; g < 4; g++)
		kyra_unpack_bits(&w[16 * g], kyra_reg_read(s, KYRA_REG_IOCFG_OUT + g));
	return 0;
}

/* An input is present and not flagged as an output. */
static long kyra_read_di_map(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	unsigned int g;
	u16 out, present;

	for (g = 0; g < 4; g++) {
		out = kyra_reg_read(s, KYRA_REG_IOCFG_OUT + g);
		present = kyra_reg_read(s, KYRA_REG_IOCFG_PRESENT + g);
		kyra_unpack_bits(&w[16 * g], ~out & present);
	}
	return 0;
}

/* 0 none, 1 input, 2 output; a channel outside 1..64 leaves word 0 as it was. */
static long kyra_read_channel_kind(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	u16 n = w[0] - 1;
	u16 g = n >> 4, bit = n & 15;
	u16 out, present;

	if (g > 3)
		return 0;
	out = kyra_reg_read(s, KYRA_REG_IOCFG_OUT + g);
	present = kyra_reg_read(s, KYRA_REG_IOCFG_PRESENT + g);
	w[0] = (out >> bit) & 1 ? 2 : (present >> bit) & 1;
	return 0;
}

/* Sets (DO_SET) or clears (DO_CLEAR) one output; the change mask spares the rest. */
static long kyra_write_do(struct kyraPCI_Info *s, u16 *w, u16 pattern)
{
	u16 n = w[0] - 1;
	u16 r = n >> 3;

	if (r > 7)
		return 0;
	kyra_reg_write(s, KYRA_REG_DO + r, pattern << (n & 7));
	return 0;
}

/* Levels 0 and 1 are written with their change bit; 2 and above leave a channel. */
static long kyra_write_do_group(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	u16 r = w[0] - 1;
	u16 code = 0, mask = KYRA_DO_CHANGE;
	unsigned int j;

	for (j = 0; j < 8; j++, mask <<= 1)
		if (w[1 + j] <= 1)
			code += mask + (w[1 + j] << j);
	if (r > 7)
		return 0;
	kyra_reg_write(s, KYRA_REG_DO + r, code);
	return 0;
}

static long kyra_read_di(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	u16 n = w[0] - 1;
	u16 r = n >> 4;

	if (r > 3)
		return 0;
	w[0] = (kyra_reg_read(s, KYRA_REG_DI + 2 * r) >> (n & 15)) & 1;
	return 0;
}

static long kyra_read_di_group(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	u16 r = w[0] - 1;

	kyra_unpack_bits(w, r <= 3 ? kyra_reg_read(s, KYRA_REG_DI + 2 * r) : 0);
	return 0;
}

/* Register 48: pair p has its low bit at 1 << p (arg) and its high bit 4 above. */

static long kyra_write_reg48_pair(struct kyraPCI_Info *s, u16 *w, u16 low)
{
	u16 high = low << 4;
	u16 v = kyra_reg_read(s, KYRA_REG_MODE48) & ~(low | high);

	switch (w[0]) {
	case 0:
		break;
	case 1:
		v |= low;
		break;
	case 2:
		v |= high;
		break;
	default:
		return 0;	/* read, not written */
	}
	kyra_reg_write(s, KYRA_REG_MODE48, v);
	return 0;
}

static long kyra_read_reg48_pair(struct kyraPCI_Info *s, u16 *w, u16 low)
{
	u16 v = kyra_reg_read(s, KYRA_REG_MODE48) & (low | (low << 4));

	w[0] = !v ? 0 : v == low ? 1 : 2;
	return 0;
}

/* Byte blocks: eight bytes, two to a register, in four odd registers from base. */

static long kyra_write_block(struct kyraPCI_Info *s, u16 *w, u16 base)
{
	unsigned int k;

	for (k = 0; k < 4; k++)
		kyra_reg_write(s, base + 2 * k,
			       (w[2 * k + 1] & 0xFF) << 8 | (w[2 * k] & 0xFF));
	return 0;
}

static long kyra_read_block(struct kyraPCI_Info *s, u16 *w, u16 base)
{
	unsigned int k;
	u16 v;

	for (k = 0; k < 4; k++) {
		v = kyra_reg_read(s, base + 2 * k);
		w[2 * k] = v & 0xFF;
		w[2 * k + 1] = v >> 8;
	}
	return 0;
}

/*
 * ADC commands.  A converter takes a word in its data register and then a
 * command code in its control register; the control register read back is
 * its state word, returned in word 0.  arg: converter (0, 1) times two plus
 * the half (0: channels 0-3, 1: channels 4-7) for the range commands, the
 * converter alone for the others.
 */
struct kyra_adc {
	u16 data_reg;
	u16 ctrl_reg;
};

static const struct kyra_adc kyra_adcs[] = {
	{ .data_reg = KYRA_REG_ADC1_DATA, .ctrl_reg = KYRA_REG_ADC1_CTL },	/* ADC1 */
	{ .data_reg = KYRA_REG_ADC2_DATA, .ctrl_reg = KYRA_REG_ADC2_CTL },	/* ADC2 */
};

#define ADC_HALF(adc, half)	((adc) << 1 | (half))

static const u16 kyra_adc_range_codes[] = { KYRA_ADC_CMD_RANGE_0_3, KYRA_ADC_CMD_RANGE_4_7 };

static u16 *kyra_adc_range_word(struct kyraPCI_Info *s, u16 adc_half)
{
	u16 *words[] = {
		&s->adc1Range03, &s->adc1Range47, &s->adc2Range03, &s->adc2Range47,
	};

	return words[adc_half];
}

static u16 kyra_adc_command(const struct kyraPCI_Info *s, u16 adc, u16 code)
{
	kyra_reg_write(s, kyra_adcs[adc].ctrl_reg, code);
	return kyra_reg_read(s, kyra_adcs[adc].ctrl_reg);
}

static u16 kyra_adc_issue(const struct kyraPCI_Info *s, u16 adc, u16 word, u16 code)
{
	kyra_reg_write(s, kyra_adcs[adc].data_reg, word);
	return kyra_adc_command(s, adc, code);
}

static long kyra_adc_set_range4(struct kyraPCI_Info *s, u16 *w, u16 adc_half)
{
	u16 range = (w[0] & 3) << 10 | (w[1] & 3) << 8 | (w[2] & 3) << 6 |
		    (w[3] & 3) << 4;

	w[0] = kyra_adc_issue(s, adc_half >> 1, range,
			      kyra_adc_range_codes[adc_half & 1]);
	*kyra_adc_range_word(s, adc_half) = range;
	return 0;
}

/* Changes one channel's field of the remembered word, stored before the port access. */
static long kyra_adc_set_range1(struct kyraPCI_Info *s, u16 *w, u16 adc)
{
	u16 channel = w[0] & 7;
	u16 half = channel >> 2;
	u16 shift = 10 - 2 * (channel & 3);
	u16 *range = kyra_adc_range_word(s, ADC_HALF(adc, half));

	*range = (*range & ~(3 << shift)) | (w[1] & 3) << shift;
	w[0] = kyra_adc_issue(s, adc, *range, kyra_adc_range_codes[half]);
	return 0;
}

/* The data word of the channel command; never 0 (the tick's "unknown"). */
static u16 kyra_adc_channel_word(u16 channel, u16 mode, u16 coding)
{
	return ((channel & 7) << 9) + ((mode & 3) << 7) + ((coding & 1) << 4) + 9;
}

static u16 kyra_adc_select(const struct kyraPCI_Info *s, u16 adc, u16 channel,
			   u16 mode, u16 coding)
{
	return kyra_adc_issue(s, adc, kyra_adc_channel_word(channel, mode, coding),
			      KYRA_ADC_CMD_CHANNEL);
}

static u16 kyra_adc_convert(const struct kyraPCI_Info *s, u16 adc)
{
	return kyra_adc_command(s, adc, KYRA_ADC_CMD_START);
}

static long kyra_adc_set_channel_mode(struct kyraPCI_Info *s, u16 *w, u16 adc)
{
	w[0] = kyra_adc_select(s, adc, w[0], w[1], w[2]);
	return 0;
}

static long kyra_adc_start(struct kyraPCI_Info *s, u16 *w, u16 adc)
{
	w[0] = kyra_adc_convert(s, adc);
	return 0;
}

/* What the scan engine uses besides (kyra_scan.h); under kyraPCI_lock. */

u16 kyra_adc_state(const struct kyraPCI_Info *s, u16 adc)
{
	return kyra_reg_read(s, kyra_adcs[adc].ctrl_reg);
}

/* A converter half's range word, remembered and sent; the state word. */
u16 kyra_adc_send_ranges(struct kyraPCI_Info *s, u16 adc_half, u16 ranges)
{
	*kyra_adc_range_word(s, adc_half) = ranges;
	return kyra_adc_issue(s, adc_half >> 1, ranges,
			      kyra_adc_range_codes[adc_half & 1]);
}

u16 kyra_adc_ranges(struct kyraPCI_Info *s, u16 adc_half)
{
	return *kyra_adc_range_word(s, adc_half);
}

/*
 * The scan tick's port sequences: the sequences above less the selections
 * the board still holds.  The board keeps its register select (RA) until
 * it is written, and each converter its channel until the next channel
 * command; ss->ports records what the ticks left selected, and holds only
 * while nothing else touches the ports: every command forgets it
 * (kyra_forget_ports(), from the frames), an open starts without it, and
 * a converter that stayed busy loses its channel.
 */
static void kyra_tick_select(struct kyraPCI_Info *s, u16 reg)
{
	struct kyra_scan_ports *p = &s->scan.ports;

	if (p->ra_known && p->ra == reg)
		return;
	kyra_outw(reg, s->portRA);
	p->ra = reg;
	p->ra_known = true;
}

static u16 kyra_tick_read(struct kyraPCI_Info *s, u16 reg)
{
	kyra_tick_select(s, reg);
	return kyra_inw(s->portRD);
}

static void kyra_tick_write(struct kyraPCI_Info *s, u16 reg, u16 value)
{
	kyra_tick_select(s, reg);
	kyra_outw(value, s->portRD);
}

static void kyra_forget_ports(struct kyraPCI_Info *s)
{
	memset(&s->scan.ports, 0, sizeof(s->scan.ports));
}

/*
 * The converter's channel and coding (mode 0) selected: the state word
 * after the channel command, or 0 with no command when the converter
 * already has them.
 */
u16 kyra_tick_adc_select(struct kyraPCI_Info *s, u16 adc, u16 channel, u16 coding)
{
	u16 word = kyra_adc_channel_word(channel, 0, coding);
	u16 *kept = &s->scan.ports.adc_word[adc];

	if (*kept == word)
		return 0;
	kyra_tick_write(s, kyra_adcs[adc].data_reg, word);
	kyra_tick_write(s, kyra_adcs[adc].ctrl_reg, KYRA_ADC_CMD_CHANNEL);
	*kept = word;
	return kyra_tick_read(s, kyra_adcs[adc].ctrl_reg);
}

u16 kyra_tick_adc_convert(struct kyraPCI_Info *s, u16 adc)
{
	kyra_tick_write(s, kyra_adcs[adc].ctrl_reg, KYRA_ADC_CMD_START);
	return kyra_tick_read(s, kyra_adcs[adc].ctrl_reg);
}

u16 kyra_tick_adc_state(struct kyraPCI_Info *s, u16 adc)
{
	return kyra_tick_read(s, kyra_adcs[adc].ctrl_reg);
}

u16 kyra_tick_adc_result(struct kyraPCI_Info *s, u16 adc)
{
	return kyra_tick_read(s, kyra_adcs[adc].data_reg);
}

/* A converter left busy: its channel is selected again at the next tick. */
void kyra_tick_adc_forget(struct kyraPCI_Info *s, u16 adc)
{
	s->scan.ports.adc_word[adc] = 0;
}

u16 kyra_tick_di_group(struct kyraPCI_Info *s, u16 group)
{
	return kyra_tick_read(s, KYRA_REG_DI + 2 * group);
}

/* No side effect and no selection: the handler reads it too. */
u16 kyra_timer_port_read(const struct kyraPCI_Info *s)
{
	return kyra_inw(s->portTimer);
}

struct kyra_scan_slot *kyra_scan_slot_of(struct kyraPCI_Info *s)
{
	return &s->scan;
}

/*
 * The handler's ticks on (the bridge's interrupt enabled with them, its
 * latch cleared) or off.
 */
void kyra_scan_ticks(struct kyraPCI_Info *s, bool on)
{
	unsigned long flags;

	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	s->scan.ticking = on;
	s->scan.tick_new = false;
	if (on)
		kyra_outw(KYRA_INTCSR_ENABLE, s->portResetInterruptPLX);
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
}

/*
 * The timer as the library starts it in divider mode, the input groups of
 * the scan enabled: stopped, its count zeroed, the period set, the
 * handler's ticks on, then started, so that every tick the handler stamps
 * is counted from this start.
 */
void kyra_scan_timer_start(struct kyraPCI_Info *s, u32 period_us, u16 groups)
{
	u16 ctrl = kyra_reg_read(s, KYRA_REG_CONTROL) & ~KYRA_TIMER_DIVIDER;

	kyra_reg_write(s, KYRA_REG_CONTROL, ctrl);
	kyra_reg_write(s, KYRA_REG_TIMER_RESET, KYRA_TIMER_RESET_CODE);
	kyra_reg_write(s, KYRA_REG_TIMER_DIV, period_us - 1);
	kyra_reg_write(s, KYRA_REG_TIMER_CMP, 0xFFFF);
	kyra_scan_ticks(s, true);
	if (groups)
		ctrl |= KYRA_CTL_DI_ENABLE | (groups & KYRA_CTL_DI_GROUPS);
	kyra_reg_write(s, KYRA_REG_CONTROL, ctrl | KYRA_TIMER_DIVIDER);
}

void kyra_timer_halt(const struct kyraPCI_Info *s)
{
	u16 ctrl = kyra_reg_read(s, KYRA_REG_CONTROL);

	kyra_reg_write(s, KYRA_REG_CONTROL, ctrl & ~KYRA_TIMER_DIVIDER);
}

/* Interrupt delivery */

/*
 * May the caller signal pid now by the rule each delivery applies?  A
 * registration it would refuse is refused up front: CAP_KILL lets
 * kill_pid() through, but not a delivery.  Called under kyraPCI_lock.
 */
static int kyra_may_register(struct pid *pid)
{
	struct task_struct *task;
	int err = -ESRCH;

	rcu_read_lock();
	task = pid_task(pid, PIDTYPE_PID);
	if (task)
		err = kyra_ids_may_signal(current_uid(), current_euid(),
					  __task_cred(task)) ? 0 : -EPERM;
	rcu_read_unlock();
	return err;
}

/*
 * Registers pid (a counted reference, or NULL for nobody): refused with
 * EPERM if the caller may not signal it, by the kernel's own rule (a
 * signal-0 kill_pid with the caller's credentials) and by the rule of
 * every delivery (kyra_may_signal()), else the bridge interrupt is
 * enabled.  Takes the reference in either case.
 */
static long kyra_register(struct kyraPCI_Info *s, struct pid *pid, u16 hsem)
{
	int err = pid ? kill_pid(pid, 0, 0) : 0;

	if (!err && pid)
		err = kyra_may_register(pid);
	if (err == -ESRCH) {
		put_pid(pid);	/* gone meanwhile: nobody is registered */
		pid = NULL;
	} else if (err) {
		put_pid(pid);
		return err;
	}
	s->hSEM = hsem;
	kyra_set_registration(s, pid, SIGUSR1, KYRA_INTCSR_ENABLE);
	return 0;
}

/*
 * The live process with id nr in the caller's namespace, or NULL.  A
 * thread's id names its process, as for kill(2): the registration holds
 * the process, whose signals go on when that thread ends.
 */
static struct pid *kyra_live_pid(unsigned int nr)
{
	struct pid *pid = find_vpid(nr);
	struct task_struct *task = pid ? pid_task(pid, PIDTYPE_PID) : NULL;

	return task ? task_tgid(task) : NULL;
}

/*
 * The process a 16-bit word names.  Where process ids go past 16 bits the
 * word is only an id's low half, and the caller cannot have meant a process
 * it did not name: the caller itself if its own id matches (a caller above
 * 65535 passing its id as the word), else the one live process whose id
 * (or one of whose threads' ids) matches, and EOVERFLOW when several do.
 * NULL if none does.  0 is no process's id: it names nobody (the way to
 * count interrupts without a signal), never a process whose id's low half
 * happens to be 0.
 */
static long kyra_pid_of_word(u16 word, struct pid **found)
{
	struct pid *pid;
	unsigned int nr;

	*found = NULL;
	if (!word)
		return 0;
	if ((task_tgid_vnr(current) & 0xFFFF) == word) {
		*found = get_pid(task_tgid(current));
		return 0;
	}
	rcu_read_lock();
	for (nr = word; nr < PID_MAX_LIMIT; nr += 0x10000) {
		pid = kyra_live_pid(nr);
		if (!pid || pid == *found)	/* none, or a thread of it */
			continue;
		if (*found) {
			rcu_read_unlock();
			*found = NULL;
			return -EOVERFLOW;
		}
		*found = pid;
	}
	*found = get_pid(*found);
	rcu_read_unlock();
	return 0;
}

static long kyra_register_process(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	struct pid *pid;
	long err;

	/* Without a handler nothing would acknowledge the interrupt. */
	if (!s->irqAttached)
		return -EIO;
	err = kyra_pid_of_word(w[0], &pid);
	if (err)
		return err;
	return kyra_register(s, pid, w[0]);
}

/* The process id in full: words 0 (low half) and 1; no such process is ESRCH. */
static long kyra_register_process_wide(struct kyraPCI_Info *s, u16 *w,
				       u16 unused)
{
	u32 nr = w[0] | (u32)w[1] << 16;
	struct pid *pid = NULL;

	if (!s->irqAttached)
		return -EIO;
	rcu_read_lock();
	if (nr && nr < PID_MAX_LIMIT)
		pid = get_pid(kyra_live_pid(nr));
	rcu_read_unlock();
	if (!pid)
		return -ESRCH;
	return kyra_register(s, pid, w[0]);
}

static long kyra_disable_interrupts(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	kyra_intcsr_write(s, KYRA_INTCSR_DISABLE);
	return 0;
}

/*
 * The command table: for each code, how many words (from word 0) the frame
 * fetches before the port sequence and delivers after it, the helper and its
 * argument, and what a command list needs to know of it.  Indexed by the
 * command number; the full code must match.
 */
struct kyra_cmd {
	u32 code;
	u8 words_in;
	u8 words_out;
	u8 state_reg;		/* converter whose state word it leaves in word 0 */
	u8 flags;
	u16 arg;
	kyra_cmd_fn run;
	kyra_frame_fn frame;	/* instead of the frame's fetch, run, deliver */
};

#define CMD_UNLISTED		0x01	/* not an entry of a command list */

/* KYRA_CMD(code, words in, words out, helper, argument[, .field = ...]) */
#define KYRA_CMD(_code, _in, _out, _run, _arg, ...)			\
	[(_code) & 0xFF] = { .code = (_code), .words_in = (_in),	\
			     .words_out = (_out), .run = (_run), .arg = (_arg), \
			     __VA_ARGS__ }
#define ADC1_STATE		.state_reg = KYRA_REG_ADC1_CTL
#define ADC2_STATE		.state_reg = KYRA_REG_ADC2_CTL

static long kyra_list_ioctl(struct kyraPCI_Info *s, u16 __user *block);

/* The scan set-up's block; irqAttached was set by this file's open. */
static long kyra_scan_setup_frame(struct kyraPCI_Info *s, u16 __user *block)
{
	return kyra_scan_setup_ioctl(s, block, s->irqAttached);
}

static const struct kyra_cmd kyra_cmds[KYRA_IOCTL_NR_MAX + 1] = {
	KYRA_CMD(IOCTL_READ_INTERRUPT_PORT,	0, 1,  kyra_port_read, KYRA_PORT_INTERRUPT),
	KYRA_CMD(IOCTL_READ_TIMER_PORT,		0, 1,  kyra_port_read, KYRA_PORT_TIMER),
	KYRA_CMD(IOCTL_WRITE_TIMER_PORT,	1, 0,  kyra_port_write, KYRA_PORT_TIMER),
	KYRA_CMD(IOCTL_WRITE_RA_PORT,		1, 0,  kyra_port_write, KYRA_PORT_RA),
	KYRA_CMD(IOCTL_READ_RD_PORT,		0, 1,  kyra_port_read, KYRA_PORT_RD),
	KYRA_CMD(IOCTL_WRITE_RD_PORT,		1, 0,  kyra_port_write, KYRA_PORT_RD),
	KYRA_CMD(IOCTL_READ_REGISTER,		1, 1,  kyra_read_register, 0),
	KYRA_CMD(IOCTL_WRITE_REGISTER,		2, 0,  kyra_write_register, 0),
	KYRA_CMD(IOCTL_READ_DO_MAP,		0, 64, kyra_read_do_map, 0),
	KYRA_CMD(IOCTL_READ_DI_MAP,		0, 64, kyra_read_di_map, 0),
	KYRA_CMD(IOCTL_READ_CHANNEL_KIND,	1, 1,  kyra_read_channel_kind, 0),
	KYRA_CMD(IOCTL_READ_REG1_BIT12,		0, 1,  kyra_read_reg1_bit12, 0),
	KYRA_CMD(IOCTL_WRITE_REG1_BIT12,	1, 0,  kyra_write_reg1_bit12, 0),
	KYRA_CMD(IOCTL_SET_DO,			1, 0,  kyra_write_do, DO_SET),
	KYRA_CMD(IOCTL_CLEAR_DO,		1, 0,  kyra_write_do, DO_CLEAR),
	KYRA_CMD(IOCTL_WRITE_DO_GROUP,		9, 0,  kyra_write_do_group, 0),
	KYRA_CMD(IOCTL_READ_REG96,		0, 1,  kyra_read_reg96, 0),
	KYRA_CMD(IOCTL_WRITE_REG20,		1, 0,  kyra_write_reg20, 0),
	KYRA_CMD(IOCTL_READ_REG20,		0, 1,  kyra_read_reg20, 0),
	KYRA_CMD(IOCTL_READ_DI,			1, 1,  kyra_read_di, 0),
	KYRA_CMD(IOCTL_READ_DI_GROUP,		1, 16, kyra_read_di_group, 0),
	KYRA_CMD(IOCTL_WRITE_BLOCK1,		8, 0,  kyra_write_block, KYRA_REG_BLOCK1),
	KYRA_CMD(IOCTL_WRITE_BLOCK2,		8, 0,  kyra_write_block, KYRA_REG_BLOCK2),
	KYRA_CMD(IOCTL_WRITE_BLOCK3,		8, 0,  kyra_write_block, KYRA_REG_BLOCK3),
	KYRA_CMD(IOCTL_READ_BLOCK1,		0, 8,  kyra_read_block, KYRA_REG_BLOCK1),
	KYRA_CMD(IOCTL_READ_BLOCK2,		0, 8,  kyra_read_block, KYRA_REG_BLOCK2),
	KYRA_CMD(IOCTL_READ_BLOCK3,		0, 8,  kyra_read_block, KYRA_REG_BLOCK3),
	KYRA_CMD(IOCTL_WRITE_REG48_PAIR0,	1, 0,  kyra_write_reg48_pair, 0x01),
	KYRA_CMD(IOCTL_WRITE_REG48_PAIR1,	1, 0,  kyra_write_reg48_pair, 0x02),
	KYRA_CMD(IOCTL_WRITE_REG48_PAIR2,	1, 0,  kyra_write_reg48_pair, 0x04),
	KYRA_CMD(IOCTL_READ_REG48_PAIR0,	0, 1,  kyra_read_reg48_pair, 0x01),
	KYRA_CMD(IOCTL_READ_REG48_PAIR1,	0, 1,  kyra_read_reg48_pair, 0x02),
	KYRA_CMD(IOCTL_READ_REG48_PAIR2,	0, 1,  kyra_read_reg48_pair, 0x04),
	KYRA_CMD(IOCTL_WRITE_REG18,		1, 0,  kyra_write_reg, KYRA_REG_TIMER_DIV),
	KYRA_CMD(IOCTL_READ_REG18,		0, 1,  kyra_read_reg, KYRA_REG_TIMER_DIV),
	KYRA_CMD(IOCTL_WRITE_REG2,		1, 0,  kyra_write_reg, KYRA_REG_TIMER_CMP),
	KYRA_CMD(IOCTL_WRITE_REG3,		1, 0,  kyra_write_reg, KYRA_REG_DAC_DATA),
	KYRA_CMD(IOCTL_WRITE_REG4,		1, 0,  kyra_write_reg, KYRA_REG_DAC_FUNC),
	KYRA_CMD(IOCTL_WRITE_REG5,		1, 0,  kyra_write_reg, KYRA_REG_DAC_CTL),
	KYRA_CMD(IOCTL_READ_REG5,		0, 1,  kyra_read_reg, KYRA_REG_DAC_CTL),
	KYRA_CMD(IOCTL_WRITE_REG6,		1, 0,  kyra_write_reg, KYRA_REG_ADC1_DATA),
	KYRA_CMD(IOCTL_READ_REG6,		0, 1,  kyra_read_reg, KYRA_REG_ADC1_DATA),
	KYRA_CMD(IOCTL_WRITE_REG7,		1, 0,  kyra_write_reg, KYRA_REG_ADC1_CTL),
	KYRA_CMD(IOCTL_READ_REG7,		0, 1,  kyra_read_reg, KYRA_REG_ADC1_CTL,
		 ADC1_STATE),
	KYRA_CMD(IOCTL_REGISTER_PROCESS,	1, 0,  kyra_register_process, 0,
		 .flags = CMD_UNLISTED),
	KYRA_CMD(IOCTL_DISABLE_INTERRUPTS,	0, 0,  kyra_disable_interrupts, 0),
	KYRA_CMD(IOCTL_ADC1_SET_RANGE_0_3,	4, 1,  kyra_adc_set_range4, ADC_HALF(0, 0),
		 ADC1_STATE),
	KYRA_CMD(IOCTL_ADC1_SET_RANGE_4_7,	4, 1,  kyra_adc_set_range4, ADC_HALF(0, 1),
		 ADC1_STATE),
	KYRA_CMD(IOCTL_ADC1_SET_RANGE_ONE,	2, 1,  kyra_adc_set_range1, 0, ADC1_STATE),
	KYRA_CMD(IOCTL_ADC1_SET_CHANNEL_MODE,	3, 1,  kyra_adc_set_channel_mode, 0, ADC1_STATE),
	KYRA_CMD(IOCTL_ADC1_START,		0, 1,  kyra_adc_start, 0, ADC1_STATE),
	KYRA_CMD(IOCTL_WRITE_REG16,		1, 0,  kyra_write_reg, KYRA_REG_ADC2_DATA),
	KYRA_CMD(IOCTL_READ_REG16,		0, 1,  kyra_read_reg, KYRA_REG_ADC2_DATA),
	KYRA_CMD(IOCTL_WRITE_REG17,		1, 0,  kyra_write_reg, KYRA_REG_ADC2_CTL),
	KYRA_CMD(IOCTL_READ_REG17,		0, 1,  kyra_read_reg, KYRA_REG_ADC2_CTL,
		 ADC2_STATE),
	KYRA_CMD(IOCTL_ADC2_SET_RANGE_0_3,	4, 1,  kyra_adc_set_range4, ADC_HALF(1, 0),
		 ADC2_STATE),
	KYRA_CMD(IOCTL_ADC2_SET_RANGE_4_7,	4, 1,  kyra_adc_set_range4, ADC_HALF(1, 1),
		 ADC2_STATE),
	KYRA_CMD(IOCTL_ADC2_SET_RANGE_ONE,	2, 1,  kyra_adc_set_range1, 1, ADC2_STATE),
	KYRA_CMD(IOCTL_ADC2_SET_CHANNEL_MODE,	3, 1,  kyra_adc_set_channel_mode, 1, ADC2_STATE),
	KYRA_CMD(IOCTL_ADC2_START,		0, 1,  kyra_adc_start, 1, ADC2_STATE),
	KYRA_CMD(IOCTL_READ_SERIAL_NUMBER,	0, 1,  kyra_read_serial_number, 0),
	KYRA_CMD(IOCTL_READ_RESOURCES,		0, 3,  kyra_read_resources, 0),
	KYRA_CMD(IOCTL_INIT_TIMER,		3, 0,  kyra_init_timer, 0),
	KYRA_CMD(IOCTL_READ_DAC_CONFIG,		0, 1,  kyra_read_reg, KYRA_REG_DAC_CONFIG),
	KYRA_CMD(IOCTL_READ_ADC_CONFIG,		0, 1,  kyra_read_reg, KYRA_REG_ADC_CONFIG),
	KYRA_CMD(IOCTL_REGISTER_PROCESS_WIDE,	2, 0,  kyra_register_process_wide, 0,
		 .flags = CMD_UNLISTED),
	/* words: the list's own, see kyra_list_ioctl */
	KYRA_CMD(IOCTL_RUN_LIST,		0, 0,  NULL, 0,
		 .frame = kyra_list_ioctl, .flags = CMD_UNLISTED),
	/* words: the set-up block's own, see kyra_scan_setup_ioctl */
	KYRA_CMD(IOCTL_SCAN_SETUP,		0, 0,  NULL, 0,
		 .frame = kyra_scan_setup_frame, .flags = CMD_UNLISTED),
	KYRA_CMD(IOCTL_SCAN_START,		0, 0,  kyra_scan_start, 0,
		 .flags = CMD_UNLISTED),
	KYRA_CMD(IOCTL_SCAN_STOP,		0, 0,  kyra_scan_stop, 0,
		 .flags = CMD_UNLISTED),
	KYRA_CMD(IOCTL_SCAN_STATUS,		0, KYRA_SCAN_STATUS_WORDS, kyra_scan_status, 0,
		 .flags = CMD_UNLISTED),
};

static const struct kyra_cmd *kyra_find_cmd(unsigned int code)
{
	unsigned int nr = code & 0xFF;

	if (nr >= ARRAY_SIZE(kyra_cmds) ||
	    !(kyra_cmds[nr].run || kyra_cmds[nr].frame) ||
	    kyra_cmds[nr].code != code)
		return NULL;
	return &kyra_cmds[nr];
}

/*
 * The command list.  The block is checked whole before the lock is taken
 * (kyra_list_check), then run entry by entry under it (kyra_run_list).
 * Each entry's command works on the entry's own words as on a block of its
 * own; a wait reads the converter's state as IOCTL_READ_REG7 would.
 */
#define LIST_FLAGS_KNOWN	KYRA_LIST_WAIT
#define LIST_FLAGS(head)	((head) & ~(0xFFu | 0x3Fu << 8))

/* The entry's command if the entry is well formed, else NULL. */
static const struct kyra_cmd *kyra_list_entry(u16 head)
{
	const struct kyra_cmd *c;

	c = kyra_find_cmd(KYRA_IOCTL_LONG_BASE + KYRA_LIST_ENTRY_NR(head));
	if (!c || c->flags & CMD_UNLISTED || LIST_FLAGS(head) & ~LIST_FLAGS_KNOWN ||
	    KYRA_LIST_ENTRY_WORDS(head) != max(c->words_in, c->words_out))
		return NULL;
	if ((head & KYRA_LIST_WAIT) && !c->state_reg)
		return NULL;
	return c;
}

/* A list of 1 to KYRA_LIST_ENTRIES_MAX entries filling the block exactly. */
static bool kyra_list_check(const u16 *w)
{
	unsigned int at = KYRA_LIST_HEADER_WORDS, n = 0;

	while (at < w[0]) {
		if (n++ == KYRA_LIST_ENTRIES_MAX || !kyra_list_entry(w[at]))
			return false;
		at += 1 + KYRA_LIST_ENTRY_WORDS(w[at]);
	}
	return n && at == w[0];
}

/*
 * Runs a checked list; word 1 counts the entries done.  An entry makes at
 * most 8 port accesses (no command with more has words that fit a list)
 * and the polls of one call are at most KYRA_LIST_POLLS_MAX: the call's
 * port accesses are bounded by KYRA_LIST_PORTS_MAX.
 */
static long kyra_run_list(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	unsigned int at = KYRA_LIST_HEADER_WORDS, polls = 0;
	const struct kyra_cmd *c;
	u16 *ew, head, state_reg;
	long err;

	for (w[1] = 0; at < w[0]; w[1]++, at += 1 + KYRA_LIST_ENTRY_WORDS(head)) {
		head = w[at];
		c = &kyra_cmds[KYRA_LIST_ENTRY_NR(head)];
		ew = &w[at + 1];
		err = c->run(s, ew, c->arg);
		if (err)
			return err;
		state_reg = head & KYRA_LIST_WAIT ? c->state_reg : 0;
		while (state_reg && ew[0]) {
			if (polls++ == KYRA_LIST_POLLS_MAX)
				return -ETIMEDOUT;
			ew[0] = kyra_reg_read(s, state_reg);
		}
	}
	return 0;
}

/*
 * The caller's words in and out, one by one inside one user-access window:
 * no call and no usercopy object check, which copy_from_user() and
 * copy_to_user() pay for a size known only at run time.  An empty block
 * opens no window.  Inlined: a call each way would cost the frame as much
 * again.
 */
#ifdef user_read_access_begin
static __always_inline int kyra_get_words(u16 *w, const u16 __user *block,
					  unsigned int n)
{
	unsigned int i;

	if (!n)
		return 0;
	if (!user_read_access_begin(block, n * sizeof(*w)))
		return -EFAULT;
	for (i = 0; i < n; i++)
		unsafe_get_user(w[i], block + i, fault);
	user_read_access_end();
	return 0;
fault:
	user_read_access_end();
	return -EFAULT;
}

static __always_inline int kyra_put_words(u16 __user *block, const u16 *w,
					  unsigned int n)
{
	unsigned int i;

	if (!n)
		return 0;
	if (!user_write_access_begin(block, n * sizeof(*w)))
		return -EFAULT;
	for (i = 0; i < n; i++)
		unsafe_put_user(w[i], block + i, fault);
	user_write_access_end();
	return 0;
fault:
	user_write_access_end();
	return -EFAULT;
}
#else	/* before 5.7: no such windows */
static __always_inline int kyra_get_words(u16 *w, const u16 __user *block,
					  unsigned int n)
{
	return n && copy_from_user(w, block, n * sizeof(*w)) ? -EFAULT : 0;
}

static __always_inline int kyra_put_words(u16 __user *block, const u16 *w,
					  unsigned int n)
{
	return n && copy_to_user(block, w, n * sizeof(*w)) ? -EFAULT : 0;
}
#endif

/* The list's frame: its block is as long as word 0 says. */
static long kyra_list_ioctl(struct kyraPCI_Info *s, u16 __user *block)
{
	u16 w[KYRA_LIST_WORDS_MAX] __uninitialized;	/* see kyraPCI_ioctl */
	long err;

	if (kyra_get_words(w, block, 1))
		return -EFAULT;
	if (w[0] <= KYRA_LIST_HEADER_WORDS || w[0] > KYRA_LIST_WORDS_MAX)
		return -EINVAL;
	if (kyra_get_words(&w[1], block + 1, w[0] - 1))
		return -EFAULT;
	if (!kyra_list_check(w))
		return -EINVAL;

	spin_lock(&kyraPCI_lock);
	kyra_forget_ports(s);
	err = s->pdev ? kyra_run_list(s, w, 0) : -ENODEV;	/* the board went */
	spin_unlock(&kyraPCI_lock);
	if (err == -ENODEV)
		return err;

	return kyra_put_words(block, w, w[0]) ?: err;
}

/*
 * The frame: the block is fetched before and delivered after the port
 * sequence, so nothing that may fault or sleep happens under kyraPCI_lock.
 * The block is left uninitialised, where the kernel's stack
 * initialisation would zero all of it on every call: every command writes
 * each word it delivers, on every path, so none of the stack's old
 * contents can reach the caller.
 */
static long kyraPCI_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct kyraPCI_Info *s = filp->private_data;
	u16 __user *block = (u16 __user *)arg;
	u16 w[KYRA_BLOCK_WORDS_MAX] __uninitialized;
	const struct kyra_cmd *c;
	long err;

	c = kyra_find_cmd(cmd);
	if (!c)
		return 0;	/* unrecognised codes do nothing */
	if (c->frame)
		return c->frame(s, block);

	if (kyra_get_words(w, block, c->words_in))
		return -EFAULT;

	spin_lock(&kyraPCI_lock);
	kyra_forget_ports(s);	/* the command may select anything */
	err = s->pdev ? c->run(s, w, c->arg) : -ENODEV;	/* the board went */
	spin_unlock(&kyraPCI_lock);
	if (err)
		return err;

	return kyra_put_words(block, w, c->words_out);
}

static int kyraPCI_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = iminor(inode);
	struct kyraPCI_Info *s;
	int err;

	if (minor >= KYRA_MAX_BOARDS)
		return -ENODEV;
	s = &akyraPCI_Info[minor];

	mutex_lock(&kyraPCI_mutex);
	spin_lock(&kyraPCI_lock);
	if (!s->pdev) {
		err = -ENODEV;
		goto unlock;
	}
	if (s->busy) {
		err = -EPERM;	/* -1: one opener at a time */
		goto unlock;
	}
	s->busy = 1;
	s->irqAttached = false;
	kyra_set_registration(s, NULL, 0, 0);
	kyra_count_open(s);
	kyra_scan_open(&s->scan);
	spin_unlock(&kyraPCI_lock);

	/* fops.owner already pins the module; this keeps it pinned per open. */
	if (!try_module_get(THIS_MODULE)) {
		err = -ENODEV;
		goto unclaim;
	}

	/* A refused line leaves the node usable, without interrupt delivery. */
	err = request_threaded_irq(s->irq, irq_handler, kyra_scan_thread,
				   IRQF_SHARED, KYRA_CHRDEV_NAME, s);
	spin_lock(&kyraPCI_lock);
	s->irqAttached = !err;
	spin_unlock(&kyraPCI_lock);
	mutex_unlock(&kyraPCI_mutex);

	filp->private_data = s;
	return 0;

unclaim:
	spin_lock(&kyraPCI_lock);
	s->busy = 0;
unlock:
	spin_unlock(&kyraPCI_lock);
	mutex_unlock(&kyraPCI_mutex);
	return err;
}

/*
 * Turns the board's interrupt off at the bridge, then detaches the handler:
 * on a level-triggered line a latched request would otherwise keep firing
 * with nobody to claim it.  A handler running meanwhile sees the disable
 * (both under kyraPCI_IRQlock) and leaves the interrupt alone.  Called with
 * kyraPCI_mutex held, while the board's ports are still reserved.
 */
static void kyra_quiesce(struct kyraPCI_Info *s)
{
	bool attached;

	kyra_intcsr_write(s, KYRA_INTCSR_DISABLE);
	spin_lock(&kyraPCI_lock);
	attached = s->irqAttached;
	s->irqAttached = false;
	spin_unlock(&kyraPCI_lock);
	if (attached)
		free_irq(s->irq, s);	/* waits for a running handler */
}

static void kyra_clear_slot(struct kyraPCI_Info *s)
{
	spin_lock(&kyraPCI_lock);
	memset(s, 0, sizeof(*s));
	spin_unlock(&kyraPCI_lock);
}

static void kyra_take_waiting(struct kyraPCI_Info *s);

static int kyraPCI_release(struct inode *inode, struct file *filp)
{
	struct kyraPCI_Info *s = filp->private_data;

	mutex_lock(&kyraPCI_mutex);
	kyra_scan_release(s, s->pdev);
	/* A removed board's ports are released: they are not touched. */
	if (s->pdev)
		kyra_quiesce(s);

	spin_lock(&kyraPCI_lock);
	s->busy = 0;
	kyra_set_registration(s, NULL, s->sigN, 0);
	spin_unlock(&kyraPCI_lock);
	if (!s->pdev) {
		kyra_clear_slot(s);	/* free for the next board */
		kyra_take_waiting(s);
	}
	mutex_unlock(&kyraPCI_mutex);

	module_put(THIS_MODULE);
	return 0;
}

/*
 * One struct kyra_irq_count: the interrupts handled since the last read.
 * irqAttached was set by this file's open, before any read or poll on it.
 */
static ssize_t kyraPCI_read(struct file *filp, char __user *buf, size_t len,
			    loff_t *ppos)
{
	struct kyraPCI_Info *s = filp->private_data;
	struct kyra_irq_count rec;
	int err;

	if (kyra_scan_set_up(s))	/* records instead of the count */
		return kyra_scan_read(s, buf, len, filp->f_flags & O_NONBLOCK);
	if (len < sizeof(rec))
		return -EINVAL;
	if (!kyra_present(s))
		return -ENODEV;
	if (!s->irqAttached)
		return -EIO;	/* nothing would ever be counted */
	while (!kyra_count_take(s, &rec)) {
		if (!kyra_present(s))
			return -ENODEV;
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		err = wait_event_interruptible(s->irqWait, kyra_count_pending(s) ||
					       !kyra_present(s));
		if (err)
			return err;
	}
	if (copy_to_user(buf, &rec, sizeof(rec))) {
		kyra_count_give_back(s, rec.count);
		return -EFAULT;
	}
	return sizeof(rec);
}

static __poll_t kyraPCI_poll(struct file *filp, poll_table *wait)
{
	struct kyraPCI_Info *s = filp->private_data;

	if (kyra_scan_set_up(s))
		return kyra_scan_poll(s, filp, wait);
	if (!kyra_present(s))
		return EPOLLERR | EPOLLHUP;
	if (!s->irqAttached)
		return EPOLLERR;
	poll_wait(filp, &s->irqWait, wait);
	return kyra_count_pending(s) ? EPOLLIN | EPOLLRDNORM : 0;
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 5, 0) && defined(CONFIG_COMPAT)
static long kyraPCI_compat_ioctl(struct file *filp, unsigned int cmd,
				 unsigned long arg)
{
	return kyraPCI_ioctl(filp, cmd, (unsigned long)compat_ptr(arg));
}
#endif

/*
 * The blocks hold 16-bit words only, no pointers or longs, and the codes
 * keep their size field on every word size: a 32-bit caller's command needs
 * nothing but its address widened.
 */
static const struct file_operations kyraPCI_fops = {
	.owner		= THIS_MODULE,
	.open		= kyraPCI_open,
	.release	= kyraPCI_release,
	.read		= kyraPCI_read,
	.poll		= kyraPCI_poll,
	.unlocked_ioctl	= kyraPCI_ioctl,
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 5, 0)
	.compat_ioctl	= compat_ptr_ioctl,
#elif defined(CONFIG_COMPAT)
	.compat_ioctl	= kyraPCI_compat_ioctl,
#endif
};

/* Discovery */

static u16 kyra_cfg_word(struct pci_dev *dev, int where)
{
	u16 v = 0;

	pci_bus_read_config_word(dev->bus, dev->devfn, where, &v);
	return v;
}

/*
 * Reads the VPD dword at addr: the address is written, then the completion
 * flag polled; after VPD_POLLS reads without it the address is written
 * again, at most VPD_TRIES times.
 */
static bool kyra_vpd_read(struct pci_dev *dev, u16 addr, u32 *value)
{
	unsigned int tries, polls;

	for (tries = 0; tries < VPD_TRIES; tries++) {
		pci_bus_write_config_word(dev->bus, dev->devfn, KYRA_CFG_VPD_ADDR, addr);
		for (polls = 0; polls < VPD_POLLS; polls++) {
			if (kyra_cfg_word(dev, KYRA_CFG_VPD_ADDR) & KYRA_VPD_F) {
				pci_bus_read_config_dword(dev->bus, dev->devfn,
							  KYRA_CFG_VPD_DATA, value);
				return true;
			}
		}
	}
	return false;
}

/* The five EEPROM digits as a decimal number, modulo 65536; 0 if unreadable. */
static u16 kyra_read_serial(struct pci_dev *dev)
{
	u16 SN[5];
	u32 sss;
	int i;

	if (!kyra_vpd_read(dev, KYRA_VPD_SERIAL_LOW, &sss))
		goto unreadable;
	SN[0] = (sss >> 16) & 0xFF;
	SN[1] = (sss >> 24) & 0xFF;
	for (i = 0; i < 2; i++)
		printk(KERN_DEFAULT "SN[%d] =  0x%04x\n", i, SN[i]);

	if (!kyra_vpd_read(dev, KYRA_VPD_SERIAL_HIGH, &sss))
		goto unreadable;
	SN[2] = sss & 0xFF;
	SN[3] = (sss >> 8) & 0xFF;
	SN[4] = (sss >> 16) & 0xFF;
	for (i = 2; i < 5; i++)
		printk(KERN_DEFAULT "SN[%d] =  0x%04x\n", i, SN[i]);

	return (SN[0] - 48) * 10000 + (SN[1] - 48) * 1000 + (SN[2] - 48) * 100 +
	       (SN[3] - 48) * 10 + (SN[4] - 48);

unreadable:
	dev_warn(&dev->dev, "serial number not readable, using 0\n");
	return 0;
}

/* sysfs: /sys/class/kyra/kyraPCI_<n>/, one read-only value per file */

static ssize_t serial_show(struct device *dev, struct device_attribute *attr,
			   char *buf)
{
	struct kyraPCI_Info *s = dev_get_drvdata(dev);

	return sysfs_emit(buf, "%u\n", s->bSN);
}
static DEVICE_ATTR_RO(serial);

static ssize_t port0base_show(struct device *dev,
			      struct device_attribute *attr, char *buf)
{
	struct kyraPCI_Info *s = dev_get_drvdata(dev);

	return sysfs_emit(buf, "0x%04x\n", s->port0base);
}
static DEVICE_ATTR_RO(port0base);

static ssize_t port1base_show(struct device *dev,
			      struct device_attribute *attr, char *buf)
{
	struct kyraPCI_Info *s = dev_get_drvdata(dev);

	return sysfs_emit(buf, "0x%04x\n", s->port1base);
}
static DEVICE_ATTR_RO(port1base);

static ssize_t irq_show(struct device *dev, struct device_attribute *attr,
			char *buf)
{
	struct kyraPCI_Info *s = dev_get_drvdata(dev);

	return sysfs_emit(buf, "%u\n", s->irq);
}
static DEVICE_ATTR_RO(irq);

static ssize_t open_show(struct device *dev, struct device_attribute *attr,
			 char *buf)
{
	struct kyraPCI_Info *s = dev_get_drvdata(dev);
	u16 busy;

	spin_lock(&kyraPCI_lock);
	busy = s->busy;
	spin_unlock(&kyraPCI_lock);
	return sysfs_emit(buf, "%u\n", busy);
}
static DEVICE_ATTR_RO(open);

static ssize_t interrupts_show(struct device *dev,
			       struct device_attribute *attr, char *buf)
{
	struct kyraPCI_Info *s = dev_get_drvdata(dev);
	unsigned long flags;
	u64 n;

	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	n = s->interrupts;
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
	return sysfs_emit(buf, "%llu\n", n);
}
static DEVICE_ATTR_RO(interrupts);

static struct attribute *kyra_attrs[] = {
	&dev_attr_serial.attr,
	&dev_attr_port0base.attr,
	&dev_attr_port1base.attr,
	&dev_attr_irq.attr,
	&dev_attr_open.attr,
	&dev_attr_interrupts.attr,
	NULL,
};
ATTRIBUTE_GROUPS(kyra);

/* Probe and remove */

/* The first slot with no board and no opener left from a removed one. */
static int kyra_free_slot(void)
{
	unsigned int n;

	for (n = 0; n < KYRA_MAX_BOARDS; n++)
		if (!akyraPCI_Info[n].pdev && !akyraPCI_Info[n].busy)
			return n;
	return -1;
}

/* Is there a slot that an open file holds for more boards than wait? */
static bool kyra_slot_to_wait_for(void)
{
	unsigned int n, held = 0, waiting = 0;

	for (n = 0; n < KYRA_MAX_BOARDS; n++) {
		held += !akyraPCI_Info[n].pdev && akyraPCI_Info[n].busy;
		waiting += !!kyra_waiting[n].pdev;
	}
	return held > waiting;
}

static bool kyra_is_waiting(const struct kyraPCI_Info *s)
{
	return s >= kyra_waiting && s < kyra_waiting + KYRA_MAX_BOARDS;
}

/* Both regions must be I/O ports; they are reserved for this driver. */
static int kyra_request_ports(struct pci_dev *dev)
{
	int err;

	if (!(pci_resource_flags(dev, KYRA_BAR_BRIDGE) & IORESOURCE_IO) ||
	    !(pci_resource_flags(dev, KYRA_BAR_BOARD) & IORESOURCE_IO)) {
		dev_err(&dev->dev, "BAR %d or %d is not I/O, skipped\n",
			KYRA_BAR_BRIDGE, KYRA_BAR_BOARD);
		return -ENODEV;
	}
	err = pci_request_region(dev, KYRA_BAR_BRIDGE, KYRA_CHRDEV_NAME);
	if (err)
		goto busy;
	err = pci_request_region(dev, KYRA_BAR_BOARD, KYRA_CHRDEV_NAME);
	if (err)
		goto release_bridge;
	return 0;

release_bridge:
	pci_release_region(dev, KYRA_BAR_BRIDGE);
busy:
	dev_err(&dev->dev, "I/O ports in use, skipped\n");
	return err;
}

static void kyra_release_ports(struct pci_dev *dev)
{
	pci_release_region(dev, KYRA_BAR_BOARD);
	pci_release_region(dev, KYRA_BAR_BRIDGE);
}

/* The board's ports, line and serial, with the eight lines of its log. */
static void kyra_read_board(struct pci_dev *dev, struct kyraPCI_Info *b)
{
	b->port0base = kyra_cfg_word(dev, KYRA_CFG_BAR1) & ~1;
	b->portResetInterruptPLX = b->port0base + KYRA_INTCSR;
	printk(KERN_DEFAULT "port0base =  0x%04x\n", b->port0base);

	b->port1base = kyra_cfg_word(dev, KYRA_CFG_BAR2) & ~1;
	printk(KERN_DEFAULT "port1base =  0x%04x\n", b->port1base);
	b->portInterrupt = b->port1base + KYRA_PORT_INTERRUPT;
	b->portTimer = b->port1base + KYRA_PORT_TIMER;
	b->portRA = b->port1base + KYRA_PORT_RA;
	b->portRD = b->port1base + KYRA_PORT_RD;

	b->irq = dev->irq;
	printk(KERN_DEFAULT "irq =  0x%04x\n", b->irq);

	b->bSN = kyra_read_serial(dev);
	b->pdev = dev;
}

/*
 * Publishes board b in slot n: the record goes in whole under kyraPCI_lock,
 * then the node.  On failure the slot is empty again.
 */
static int kyra_publish(struct kyraPCI_Info *b, unsigned int n)
{
	struct kyraPCI_Info *s = &akyraPCI_Info[n];
	struct device *node;

	spin_lock(&kyraPCI_lock);
	*s = *b;
	spin_unlock(&kyraPCI_lock);

	node = device_create_with_groups(kyra_class, &b->pdev->dev,
					 MKDEV(Major, n), s, kyra_groups,
					 KYRA_CHRDEV_NAME "%d", n);
	if (IS_ERR(node)) {
		kyra_clear_slot(s);
		return PTR_ERR(node);
	}
	pci_set_drvdata(b->pdev, s);
	return 0;
}

/*
 * Slot s has just been freed: the first board waiting for one takes it.
 * One that gets no node keeps waiting.  Called with kyraPCI_mutex held.
 */
static void kyra_take_waiting(struct kyraPCI_Info *s)
{
	unsigned int i;
	int err;

	for (i = 0; i < KYRA_MAX_BOARDS; i++) {
		if (!kyra_waiting[i].pdev)
			continue;
		err = kyra_publish(&kyra_waiting[i], s - akyraPCI_Info);
		if (err) {
			dev_err(&kyra_waiting[i].pdev->dev,
				"no device node (%d), still waiting\n", err);
			return;
		}
		kyra_clear_slot(&kyra_waiting[i]);
		return;
	}
}

/*
 * Takes a board into the first free slot: slot n is the n-th board in the
 * bus's order at load, a board added later gets the lowest free one.  The
 * slot is filled in a local record and published whole under kyraPCI_lock.
 * With no slot free but one held by the open file of a removed board (that
 * board coming back, say), the board is taken all the same and waits for
 * the slot: the PCI core would not probe it again when the file closes.
 */
static int kyra_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
	struct kyraPCI_Info b = { 0 };
	int n, err;

	mutex_lock(&kyraPCI_mutex);
	n = kyra_free_slot();
	if (n < 0 && !kyra_slot_to_wait_for()) {
		dev_warn(&dev->dev, "more than %u boards, skipped\n",
			 KYRA_MAX_BOARDS);
		err = -ENODEV;	/* not for this driver: the core says no more */
		goto unlock;
	}
	err = pci_enable_device(dev);
	if (err) {
		dev_err(&dev->dev, "cannot be enabled, skipped\n");
		goto unlock;
	}
	err = kyra_request_ports(dev);
	if (err)
		goto disable;

	kyra_read_board(dev, &b);
	/*
	 * A board that comes back may hold a request latched with its
	 * interrupt still enabled (the disabling write of its removal lost,
	 * as when it fell off the bus): nobody would claim it on a shared
	 * line.  Its interrupt stays off, the latch cleared, until an opener
	 * registers.
	 */
	kyra_intcsr_write(&b, KYRA_INTCSR_DISABLE);

	if (n < 0) {
		dev_warn(&dev->dev,
			 "board table held by an open file of a removed board, waiting\n");
		n = 0;
		while (kyra_waiting[n].pdev)
			n++;
		kyra_waiting[n] = b;
		pci_set_drvdata(dev, &kyra_waiting[n]);
		mutex_unlock(&kyraPCI_mutex);
		return 0;
	}
	err = kyra_publish(&b, n);
	if (err) {
		dev_err(&dev->dev, "no device node (%d), skipped\n", err);
		goto release_ports;
	}
	mutex_unlock(&kyraPCI_mutex);
	return 0;

release_ports:
	kyra_release_ports(dev);
disable:
	pci_disable_device(dev);
unlock:
	mutex_unlock(&kyraPCI_mutex);
	return err;
}

/*
 * The board goes (unbind, unload, hot removal): its node goes, commands on
 * a file still open get -ENODEV, the handler is detached and the board's
 * interrupt turned off, then the ports are released and the device
 * disabled.  The slot stays taken until that file is closed.
 */
static void kyra_remove(struct pci_dev *dev)
{
	struct kyraPCI_Info *s = pci_get_drvdata(dev);

	mutex_lock(&kyraPCI_mutex);
	if (kyra_is_waiting(s)) {	/* no node, no opener, no handler */
		kyra_release_ports(dev);
		pci_disable_device(dev);
		kyra_clear_slot(s);
		mutex_unlock(&kyraPCI_mutex);
		return;
	}
	device_destroy(kyra_class, MKDEV(Major, s - akyraPCI_Info));
	spin_lock(&kyraPCI_lock);
	s->pdev = NULL;
	kyra_set_registration(s, NULL, 0, 0);
	if (s->busy) {
		wake_up_interruptible(&s->irqWait);	/* readers see ENODEV */
		kyra_scan_gone(s);
	}
	spin_unlock(&kyraPCI_lock);
	kyra_quiesce(s);
	kyra_release_ports(dev);
	pci_disable_device(dev);
	if (!s->busy) {
		kyra_clear_slot(s);
		kyra_take_waiting(s);
	}
	mutex_unlock(&kyraPCI_mutex);
}

/* This board alone: a PCI 9030 on another card is never touched. */
static const struct pci_device_id kyra_pci_ids[] = {
	{ PCI_DEVICE_SUB(KYRA_PCI_VENDOR, KYRA_PCI_DEVICE,
			 KYRA_PCI_SUBVENDOR, KYRA_PCI_SUBDEVICE) },
	{ }
};
MODULE_DEVICE_TABLE(pci, kyra_pci_ids);

static struct pci_driver kyra_pci_driver = {
	.name		= KYRA_CHRDEV_NAME,
	.id_table	= kyra_pci_ids,
	.probe		= kyra_probe,
	.remove		= kyra_remove,
};

static struct class *kyra_class_create(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	return class_create("kyra");
#else
	return class_create(THIS_MODULE, "kyra");
#endif
}

static int __init kyraPCI_initialization(void)
{
	int err;

	spin_lock_init(&kyraPCI_lock);
	spin_lock_init(&kyraPCI_IRQlock);

	Major = __register_chrdev(0, 0, 256, KYRA_CHRDEV_NAME, &kyraPCI_fops);
	if (Major < 0) {
		printk(KERN_DEFAULT "%s device ZETA failed with %d\n",
		       "Sorry, registering the character", Major);
		return Major;
	}
	printk(KERN_DEFAULT "%s The major ZETA device number is %d.\n",
	       "Registeration is a success.", Major);

	kyra_class = kyra_class_create();
	if (IS_ERR(kyra_class)) {
		err = PTR_ERR(kyra_class);
		pr_err("no device class (%d)\n", err);
		goto unregister_chrdev;
	}
	/* Probes the boards present now, in the bus's order. */
	err = pci_register_driver(&kyra_pci_driver);
	if (err) {
		pr_err("PCI driver not registered (%d)\n", err);
		goto destroy_class;
	}
	return 0;

destroy_class:
	class_destroy(kyra_class);
unregister_chrdev:
	__unregister_chrdev(Major, 0, 256, KYRA_CHRDEV_NAME);
	return err;
}

static void __exit kyraPCI_cleanup(void)
{
	pci_unregister_driver(&kyra_pci_driver);
	class_destroy(kyra_class);
	__unregister_chrdev(Major, 0, 256, KYRA_CHRDEV_NAME);
}

module_init(kyraPCI_initialization);
module_exit(kyraPCI_cleanup);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kyra-PCI device driver ver 3.8.0");
MODULE_VERSION("3.8.0-15-generic");
