// SPDX-License-Identifier: GPL-2.0
/*
 * kyra-PCI_LNX: timed acquisition (scans).
 *
 * A scan is set up on an open file (IOCTL_SCAN_SETUP), then started: its
 * ranges are sent once, the timer's count zeroed and the timer started in
 * divider mode.  At each timer interrupt the hard handler reads the
 * timer's count and stamps the time (kyra_scan_hard()); the interrupt
 * thread (kyra_scan_thread()) takes that tick, samples the channels in
 * the scan's order with the sequences the library uses, and appends one
 * record to the buffer that read() drains.
 *
 * Ticks are numbered by the board: its timer port counts every timer
 * interrupt raised since the start, so a served tick whose count moved on
 * by more than one shows the ticks the handler never saw (merged by the
 * board, or not served in time) as missed, and the record's sequence
 * number is its tick's number.
 *
 * Locks: kyraPCI_lock (the ports; held by the thread for one scan),
 * kyraPCI_IRQlock (the handler's view of the slot), and per slot the
 * scan's lock (its buffer, counters and state) and mutex (set-up, end and
 * readers).  Order: mutex, kyraPCI_lock, lock, kyraPCI_IRQlock.
 *
 * The buffer is a ring of the scan's size in records.  read() moves
 * records from the ring into a bounce buffer under the lock and copies
 * them to the caller outside it; they leave the bounce buffer only once
 * the copy succeeded, so a failed copy loses nothing and the next read
 * delivers them first.  Records in the bounce buffer count against the
 * buffer's size.
 */

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "kyra_ioctl.h"
#include "kyra_scan.h"

/* Records moved to the bounce buffer at a time. */
#define KYRA_SCAN_BOUNCE	64u

#define KYRA_SCAN_F_KNOWN	(KYRA_SCAN_F_CONTINUOUS | KYRA_SCAN_F_DROP_OLDEST)
#define KYRA_SCAN_CHANNEL_BITS	0x033Fu		/* source, range, coding, nr */
#define KYRA_SCAN_CODE_MASK	0x1FFFu		/* an ADC result word's code */
#define KYRA_SCAN_SIGN		0x1000u		/* two's complement to offset */
#define KYRA_SCAN_LINES		64u
#define KYRA_SCAN_GROUPS	4u

struct kyra_scan {
	/* As set up; constant after. */
	u16 channels;
	u16 chan[KYRA_SCAN_CHANNELS_MAX];
	u16 flags;			/* KYRA_SCAN_F_* */
	u32 period_us;
	u64 count;			/* ticks after the trigger; 0: continuous */
	u32 size;			/* buffer, in scans */
	u32 watermark;
	u16 trigger, trig_source, trig_level;
	u32 pretrigger;
	u16 groups;			/* input groups the scan reads, bit g */
	size_t rec_bytes;

	/* The thread's, under kyraPCI_lock. */
	u16 last_count;			/* the timer's count at the last tick */
	u64 ticks;			/* ticks since the start */
	u64 end;			/* the tick after the last; 0: not known */
	bool have_prev;			/* prev holds the last armed tick's */
	u16 prev;			/* trigger input then (level or key) */
	bool gap;			/* ticks missed since the last record */
	bool resting;			/* the last scan overran: ticks left out */
	u16 rest_to;			/* the count of the first tick served again */

	/* Under the slot's lock; state and counters also under kyraPCI_lock. */
	u16 state;			/* KYRA_SCAN_STATE_* */
	u64 taken, dropped, missed;
	bool written;			/* a gap shows: started at once, or stored */
	u32 head, fill;			/* oldest record in the ring; records */
	u32 pending, pending_at;	/* in the bounce buffer; first of them */
	u32 epoch;			/* starts: a read's bounce is stale */

	u8 *ring, *bounce;
	struct kyra_scan_record *stage;	/* the record being sampled */
};

static struct kyra_scan_slot *kyra_slot(struct kyraPCI_Info *s)
{
	return kyra_scan_slot_of(s);
}

static bool kyra_scan_active(const struct kyra_scan *scan)
{
	return scan->state == KYRA_SCAN_STATE_ARMED ||
	       scan->state == KYRA_SCAN_STATE_RUNNING;
}

static bool kyra_scan_ended(const struct kyra_scan *scan)
{
	return scan->state == KYRA_SCAN_STATE_DONE ||
	       scan->state == KYRA_SCAN_STATE_STOPPED ||
	       scan->state == KYRA_SCAN_STATE_OVERFLOW;
}

/* Records read() may take: none while the trigger is awaited. */
static u32 kyra_scan_readable(const struct kyra_scan *scan)
{
	if (scan->state == KYRA_SCAN_STATE_ARMED)
		return 0;
	return scan->fill + scan->pending;
}

static u8 *kyra_scan_slot_rec(const struct kyra_scan *scan, u32 i)
{
	return scan->ring + (size_t)((scan->head + i) % scan->size) * scan->rec_bytes;
}

/* --- set-up ------------------------------------------------------------ */

static u32 kyra_word32(const u16 *w)
{
	return w[0] | (u32)w[1] << 16;
}

static bool kyra_scan_is_adc(u16 ch)
{
	return KYRA_SCAN_CHANNEL_SRC(ch) == KYRA_SCAN_SRC_ADC1 ||
	       KYRA_SCAN_CHANNEL_SRC(ch) == KYRA_SCAN_SRC_ADC2;
}

/* A channel word: an ADC channel in full, an input group or the timer bare. */
static bool kyra_scan_channel_ok(u16 ch)
{
	if (ch & ~KYRA_SCAN_CHANNEL_BITS)
		return false;
	switch (KYRA_SCAN_CHANNEL_SRC(ch)) {
	case KYRA_SCAN_SRC_DI:
		return KYRA_SCAN_CHANNEL_NR(ch) < KYRA_SCAN_GROUPS &&
		       !(ch & 0x0038u);
	case KYRA_SCAN_SRC_TIMER:
		return !(ch & 0x003Fu);
	}
	return true;
}

static bool kyra_scan_trigger_ok(const struct kyra_scan *scan)
{
	switch (scan->trigger) {
	case KYRA_SCAN_TRIG_NOW:
		return true;
	case KYRA_SCAN_TRIG_DI_HIGH:
	case KYRA_SCAN_TRIG_DI_LOW:
	case KYRA_SCAN_TRIG_DI_RISING:
	case KYRA_SCAN_TRIG_DI_FALLING:
		return scan->trig_source >= 1 && scan->trig_source <= KYRA_SCAN_LINES;
	case KYRA_SCAN_TRIG_AI_RISING:
	case KYRA_SCAN_TRIG_AI_FALLING:
		return scan->trig_source < scan->channels &&
		       kyra_scan_is_adc(scan->chan[scan->trig_source]) &&
		       scan->trig_level <= KYRA_SCAN_CODE_MASK;
	}
	return false;
}

/* The set-up block into cfg; false for any word out of range. */
static bool kyra_scan_parse(const u16 *w, struct kyra_scan *cfg)
{
	unsigned int c;

	memset(cfg, 0, sizeof(*cfg));
	cfg->channels = w[0];
	cfg->flags = w[1];
	cfg->period_us = kyra_word32(&w[2]);
	cfg->count = kyra_word32(&w[4]);
	cfg->size = kyra_word32(&w[6]);
	cfg->watermark = w[8] ? w[8] : 1;
	cfg->trigger = w[9];
	cfg->trig_source = w[10];
	cfg->trig_level = w[11];
	cfg->pretrigger = kyra_word32(&w[12]);
	if (cfg->channels > KYRA_SCAN_CHANNELS_MAX || cfg->flags & ~KYRA_SCAN_F_KNOWN)
		return false;
	if (!cfg->channels)
		return true;	/* ends the scan: the rest is not read */
	if (cfg->flags & KYRA_SCAN_F_CONTINUOUS)
		cfg->count = 0;
	else if (!cfg->count)
		return false;
	if (cfg->period_us < 1 || cfg->period_us > KYRA_SCAN_PERIOD_US_MAX ||
	    cfg->size < 1 || cfg->size > KYRA_SCAN_BUFFER_MAX ||
	    cfg->watermark > cfg->size || cfg->pretrigger >= cfg->size)
		return false;
	for (c = 0; c < cfg->channels; c++) {
		cfg->chan[c] = w[14 + c];
		if (!kyra_scan_channel_ok(cfg->chan[c]))
			return false;
		if (KYRA_SCAN_CHANNEL_SRC(cfg->chan[c]) == KYRA_SCAN_SRC_DI)
			cfg->groups |= 1u << KYRA_SCAN_CHANNEL_NR(cfg->chan[c]);
	}
	if (!kyra_scan_trigger_ok(cfg))
		return false;
	if (cfg->trigger == KYRA_SCAN_TRIG_NOW)
		cfg->pretrigger = 0;	/* no tick comes before the start */
	else if (cfg->trigger <= KYRA_SCAN_TRIG_DI_FALLING)
		cfg->groups |= 1u << ((cfg->trig_source - 1) / 16);
	cfg->rec_bytes = KYRA_SCAN_RECORD_BYTES(cfg->channels);
	return true;
}

/* The scan, its ring, its bounce buffer and its stage in one allocation. */
static struct kyra_scan *kyra_scan_alloc(const struct kyra_scan *cfg)
{
	u32 bounce = min_t(u32, cfg->size, KYRA_SCAN_BOUNCE);
	size_t head = ALIGN(sizeof(*cfg), 8);
	struct kyra_scan *scan;

	scan = vzalloc(head + (cfg->size + bounce + 1) * cfg->rec_bytes);
	if (!scan)
		return NULL;
	*scan = *cfg;
	scan->state = KYRA_SCAN_STATE_READY;
	scan->ring = (u8 *)scan + head;
	scan->bounce = scan->ring + cfg->size * cfg->rec_bytes;
	scan->stage = (struct kyra_scan_record *)(scan->bounce +
						  bounce * cfg->rec_bytes);
	scan->stage->channels = cfg->channels;
	return scan;
}

void kyra_scan_open(struct kyra_scan_slot *ss)
{
	memset(ss, 0, sizeof(*ss));
	mutex_init(&ss->mutex);
	spin_lock_init(&ss->lock);
	init_waitqueue_head(&ss->wait);
}

/* Publishes scan (or none) in place of the slot's; the old one, or an error. */
static long kyra_scan_replace(struct kyra_scan_slot *ss, struct kyra_scan *scan,
			      struct kyra_scan **old)
{
	long err = 0;

	mutex_lock(&ss->mutex);
	spin_lock(&kyraPCI_lock);
	*old = ss->scan;
	if (ss->gone)
		err = -ENODEV;
	else if (*old && kyra_scan_active(*old))
		err = -EBUSY;
	if (!err) {
		spin_lock(&ss->lock);
		ss->scan = scan;
		spin_unlock(&ss->lock);
	}
	spin_unlock(&kyraPCI_lock);
	mutex_unlock(&ss->mutex);
	if (err)
		*old = NULL;
	return err;
}

/*
 * IOCTL_SCAN_SETUP: checked whole, allocated outside the locks, then put
 * in place of the scan set up before, which is freed.  Words 2, 3 (the
 * period) and 30 (the record's size) are delivered.
 */
long kyra_scan_setup_ioctl(struct kyraPCI_Info *s, u16 __user *block,
			   bool attached)
{
	struct kyra_scan_slot *ss = kyra_slot(s);
	u16 w[KYRA_SCAN_SETUP_WORDS];
	struct kyra_scan cfg, *scan = NULL, *old;
	long err;

	if (copy_from_user(w, block, sizeof(w)))
		return -EFAULT;
	if (!kyra_scan_parse(w, &cfg))
		return -EINVAL;
	if (!attached)
		return -EIO;	/* nothing would take the ticks */
	if (cfg.channels) {
		scan = kyra_scan_alloc(&cfg);
		if (!scan)
			return -ENOMEM;
	}
	err = kyra_scan_replace(ss, scan, &old);
	if (err) {
		vfree(scan);
		return err;
	}
	vfree(old);
	wake_up_interruptible(&ss->wait);	/* readers of the old one */
	if (!scan)
		return 0;
	w[30] = cfg.rec_bytes;
	return copy_to_user(block, w, sizeof(w)) ? -EFAULT : 0;
}

/* --- start, stop, status (the command frame holds kyraPCI_lock) ------- */

static bool kyra_scan_wait(const struct kyraPCI_Info *s, u16 adc, u16 state)
{
	unsigned int polls;

	for (polls = 0; state; polls++) {
		if (polls == KYRA_SCAN_POLLS)
			return false;
		state = kyra_adc_state(s, adc);
	}
	return true;
}

/*
 * The ranges of the scan's ADC channels, one range command per converter
 * half in use, each waited for; the other channels keep theirs.
 */
static long kyra_scan_send_ranges(struct kyraPCI_Info *s,
				  const struct kyra_scan *scan)
{
	u16 ranges[4], used = 0, ch, half, shift;
	unsigned int c, h;

	for (h = 0; h < 4; h++)
		ranges[h] = kyra_adc_ranges(s, h);
	for (c = 0; c < scan->channels; c++) {
		ch = scan->chan[c];
		if (!kyra_scan_is_adc(ch))
			continue;
		half = KYRA_SCAN_CHANNEL_SRC(ch) << 1 | KYRA_SCAN_CHANNEL_NR(ch) >> 2;
		shift = 10 - 2 * (KYRA_SCAN_CHANNEL_NR(ch) & 3);
		ranges[half] = (ranges[half] & ~(3u << shift)) |
			       KYRA_SCAN_CHANNEL_RANGE(ch) << shift;
		used |= 1u << half;
	}
	for (h = 0; h < 4; h++) {
		if (!(used & (1u << h)))
			continue;
		if (!kyra_scan_wait(s, h >> 1, kyra_adc_send_ranges(s, h, ranges[h])))
			return -ETIMEDOUT;
	}
	return 0;
}

/* Stops the timer and the handler's ticks; the state is the caller's. */
static void kyra_scan_halt(struct kyraPCI_Info *s)
{
	kyra_scan_ticks(s, false);
	kyra_timer_halt(s);
}

/*
 * IOCTL_SCAN_START: begins anew (buffer emptied, counters and tick
 * numbers from 0), ranges sent, the handler's ticks on, the timer's count
 * zeroed and the timer started.
 */
long kyra_scan_start(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	struct kyra_scan_slot *ss = kyra_slot(s);
	struct kyra_scan *scan = ss->scan;
	long err;

	if (!scan)
		return -EINVAL;
	if (kyra_scan_active(scan))
		return -EBUSY;
	err = kyra_scan_send_ranges(s, scan);
	if (err)
		return err;

	scan->last_count = 0;
	scan->ticks = 0;
	scan->have_prev = false;
	scan->gap = false;
	scan->resting = false;
	scan->end = scan->trigger == KYRA_SCAN_TRIG_NOW ? scan->count : 0;
	spin_lock(&ss->lock);
	scan->state = scan->trigger == KYRA_SCAN_TRIG_NOW ?
		      KYRA_SCAN_STATE_RUNNING : KYRA_SCAN_STATE_ARMED;
	scan->taken = 0;
	scan->dropped = 0;
	scan->missed = 0;
	scan->written = scan->trigger == KYRA_SCAN_TRIG_NOW;	/* from tick 0 */
	scan->head = 0;
	scan->fill = 0;
	scan->pending = 0;
	scan->epoch++;
	spin_unlock(&ss->lock);

	kyra_scan_timer_start(s, scan->period_us, scan->groups);
	return 0;
}

static void kyra_scan_set_state(struct kyra_scan_slot *ss, u16 state)
{
	spin_lock(&ss->lock);
	ss->scan->state = state;
	spin_unlock(&ss->lock);
	wake_up_interruptible(&ss->wait);
}

/* IOCTL_SCAN_STOP: an armed or running scan stops; any other stays as it is. */
long kyra_scan_stop(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	struct kyra_scan_slot *ss = kyra_slot(s);

	if (!ss->scan)
		return -EINVAL;
	if (kyra_scan_active(ss->scan)) {
		kyra_scan_halt(s);
		kyra_scan_set_state(ss, KYRA_SCAN_STATE_STOPPED);
	}
	return 0;
}

static void kyra_put64(u16 *w, u64 v)
{
	unsigned int i;

	for (i = 0; i < 4; i++, v >>= 16)
		w[i] = v & 0xFFFF;
}

static void kyra_put32(u16 *w, u32 v)
{
	w[0] = v & 0xFFFF;
	w[1] = v >> 16;
}

long kyra_scan_status(struct kyraPCI_Info *s, u16 *w, u16 unused)
{
	struct kyra_scan_slot *ss = kyra_slot(s);
	const struct kyra_scan *scan = ss->scan;

	memset(w, 0, KYRA_SCAN_STATUS_WORDS * sizeof(*w));
	if (!scan)
		return 0;	/* idle */
	spin_lock(&ss->lock);
	w[0] = scan->state;
	kyra_put64(&w[1], scan->taken);
	kyra_put64(&w[5], scan->dropped);
	kyra_put64(&w[9], scan->missed);
	kyra_put32(&w[13], scan->fill + scan->pending);
	kyra_put32(&w[15], scan->size);
	spin_unlock(&ss->lock);
	return 0;
}

/* --- the tick ------------------------------------------------------------ */

/*
 * Called by the hard handler, under kyraPCI_IRQlock, for an interrupt of
 * this board: while the scan is started, the timer's count before the
 * acknowledgment and the time.  True: wake the thread.
 */
bool kyra_scan_hard(struct kyraPCI_Info *s, u64 now_ns)
{
	struct kyra_scan_slot *ss = kyra_slot(s);

	if (!ss->ticking)
		return false;
	ss->tick_count = kyra_timer_port_read(s);
	ss->tick_ns = now_ns;
	ss->tick_new = true;
	return true;
}

/* The latest tick the handler stamped, if the thread has not taken it. */
static bool kyra_scan_take_tick(struct kyra_scan_slot *ss, u16 *count, u64 *ns)
{
	unsigned long flags;
	bool fresh;

	spin_lock_irqsave(&kyraPCI_IRQlock, flags);
	fresh = ss->tick_new;
	*count = ss->tick_count;
	*ns = ss->tick_ns;
	ss->tick_new = false;
	spin_unlock_irqrestore(&kyraPCI_IRQlock, flags);
	return fresh;
}

/* The tick's wait: as kyra_scan_wait(), the register select kept. */
static bool kyra_scan_tick_wait(struct kyraPCI_Info *s, u16 adc, u16 state)
{
	unsigned int polls;

	for (polls = 0; state; polls++) {
		if (polls == KYRA_SCAN_POLLS)
			return false;
		state = kyra_tick_adc_state(s, adc);
	}
	return true;
}

/*
 * One ADC channel as the library samples it: channel and coding selected
 * (mode 0) unless the converter has them from the last tick, waited for,
 * conversion started, waited for, result read; the register select
 * written only where it changes.  False if the converter stayed busy: its
 * channel is selected anew at the next tick.
 */
static bool kyra_scan_adc(struct kyraPCI_Info *s, u16 ch, u16 *sample)
{
	u16 adc = KYRA_SCAN_CHANNEL_SRC(ch);
	u16 state = kyra_tick_adc_select(s, adc, KYRA_SCAN_CHANNEL_NR(ch),
					 KYRA_SCAN_CHANNEL_CODING(ch));

	if (!kyra_scan_tick_wait(s, adc, state) ||
	    !kyra_scan_tick_wait(s, adc, kyra_tick_adc_convert(s, adc))) {
		kyra_tick_adc_forget(s, adc);
		return false;
	}
	*sample = kyra_tick_adc_result(s, adc) & KYRA_SCAN_CODE_MASK;
	return true;
}

/* Every channel, in order, into the stage; flags bit c: c did not complete. */
static void kyra_scan_sample(struct kyraPCI_Info *s, struct kyra_scan *scan)
{
	struct kyra_scan_record *rec = scan->stage;
	bool stuck[2] = { false, false };
	unsigned int c;
	u16 ch, src;

	rec->flags = 0;
	for (c = 0; c < scan->channels; c++) {
		ch = scan->chan[c];
		src = KYRA_SCAN_CHANNEL_SRC(ch);
		rec->samples[c] = 0;
		switch (src) {
		case KYRA_SCAN_SRC_ADC1:
		case KYRA_SCAN_SRC_ADC2:
			if (stuck[src] || !kyra_scan_adc(s, ch, &rec->samples[c])) {
				stuck[src] = true;	/* no command while busy */
				rec->flags |= 1u << c;
			}
			break;
		case KYRA_SCAN_SRC_DI:
			rec->samples[c] = kyra_tick_di_group(s, KYRA_SCAN_CHANNEL_NR(ch));
			break;
		default:
			rec->samples[c] = kyra_timer_port_read(s);
			break;
		}
	}
}

/* An ADC code in an order that compares: offset binary. */
static u16 kyra_scan_key(u16 ch, u16 code)
{
	return KYRA_SCAN_CHANNEL_CODING(ch) ? code : code ^ KYRA_SCAN_SIGN;
}

/* The digital trigger's input now: 1 or 0 (at most 2 port accesses). */
static u16 kyra_scan_line(struct kyraPCI_Info *s, const struct kyra_scan *scan)
{
	u16 n = scan->trig_source - 1;

	return (kyra_tick_di_group(s, n / 16) >> (n % 16)) & 1;
}

/* Does value (the input, or the channel's key) fire after prev? */
static bool kyra_scan_fires(struct kyra_scan *scan, u16 value)
{
	u16 level = scan->trig_level;
	bool had = scan->have_prev, fire;
	u16 prev = scan->prev;

	switch (scan->trigger) {
	case KYRA_SCAN_TRIG_DI_HIGH:
		fire = value;
		break;
	case KYRA_SCAN_TRIG_DI_LOW:
		fire = !value;
		break;
	case KYRA_SCAN_TRIG_DI_RISING:
		fire = had && !prev && value;
		break;
	case KYRA_SCAN_TRIG_DI_FALLING:
		fire = had && prev && !value;
		break;
	case KYRA_SCAN_TRIG_AI_RISING:
		level = kyra_scan_key(scan->chan[scan->trig_source], level);
		fire = had && prev < level && value >= level;
		break;
	case KYRA_SCAN_TRIG_AI_FALLING:
		level = kyra_scan_key(scan->chan[scan->trig_source], level);
		fire = had && prev >= level && value < level;
		break;
	default:
		fire = true;
		break;
	}
	scan->have_prev = true;
	scan->prev = value;
	return fire;
}

/*
 * An armed tick: the trigger checked (a digital one on its input, an
 * analogue one on its channel, which needs the scan sampled).  Returns
 * whether it fired; *sampled says whether the stage holds this tick's scan.
 */
static bool kyra_scan_armed(struct kyraPCI_Info *s, struct kyra_scan *scan,
			    bool *sampled)
{
	const struct kyra_scan_record *rec = scan->stage;
	u16 src = scan->trig_source;

	*sampled = false;
	if (scan->trigger <= KYRA_SCAN_TRIG_DI_FALLING)
		return kyra_scan_fires(scan, kyra_scan_line(s, scan));
	kyra_scan_sample(s, scan);
	*sampled = true;
	if (rec->flags & (1u << src)) {
		scan->have_prev = false;	/* no value to compare */
		return false;
	}
	return kyra_scan_fires(scan, kyra_scan_key(scan->chan[src], rec->samples[src]));
}

/* The stage into the ring after the newest record (room checked). */
static void kyra_scan_push(struct kyra_scan *scan)
{
	memcpy(kyra_scan_slot_rec(scan, scan->fill), scan->stage, scan->rec_bytes);
	scan->fill++;
	scan->written = true;
}

static void kyra_scan_drop_oldest(struct kyra_scan *scan)
{
	struct kyra_scan_record *rec;

	scan->head = (scan->head + 1) % scan->size;
	scan->fill--;
	if (scan->fill) {
		rec = (struct kyra_scan_record *)kyra_scan_slot_rec(scan, 0);
		rec->flags |= KYRA_SCAN_REC_GAP;
	}
}

/*
 * Stores the stage of an armed tick that did not fire: the pre-trigger
 * window keeps the latest scan->pretrigger of them, silently replacing
 * its oldest (they are not dropped scans: nobody asked for them).
 */
static void kyra_scan_keep_pre(struct kyra_scan_slot *ss, struct kyra_scan *scan)
{
	spin_lock(&ss->lock);
	if (scan->fill == scan->pretrigger) {
		scan->head = (scan->head + 1) % scan->size;
		scan->fill--;
	}
	scan->stage->flags |= KYRA_SCAN_REC_PRETRIGGER;
	kyra_scan_push(scan);
	spin_unlock(&ss->lock);
}

/*
 * Stores the stage of a running tick (the trigger's first if fire): a full
 * buffer (ring and bounce) drops its oldest or ends the scan in overflow.
 * Returns true when the scan ends (overflow).
 */
static bool kyra_scan_store(struct kyra_scan_slot *ss, struct kyra_scan *scan,
			    bool fire)
{
	bool end = false, keep = true, wake;
	u32 before;

	spin_lock(&ss->lock);
	before = kyra_scan_readable(scan);
	if (fire) {
		scan->state = KYRA_SCAN_STATE_RUNNING;
		scan->stage->flags |= KYRA_SCAN_REC_TRIGGER;
	}
	if (scan->gap && scan->written)
		scan->stage->flags |= KYRA_SCAN_REC_GAP;
	scan->gap = false;
	scan->taken++;		/* then read, dropped or in the buffer */
	if (scan->fill + scan->pending >= scan->size) {
		scan->dropped++;
		if (!(scan->flags & KYRA_SCAN_F_DROP_OLDEST)) {
			scan->state = KYRA_SCAN_STATE_OVERFLOW;
			end = true;
			goto out;
		}
		keep = scan->fill;	/* all in the bounce: drop this one */
		if (keep)
			kyra_scan_drop_oldest(scan);
		else
			scan->gap = true;
	}
	if (keep)
		kyra_scan_push(scan);
out:
	wake = end || (before == 0 && kyra_scan_readable(scan)) ||
	       (before < scan->watermark && kyra_scan_readable(scan) >= scan->watermark);
	spin_unlock(&ss->lock);
	if (wake)
		wake_up_interruptible(&ss->wait);
	return end;
}

static void kyra_scan_miss(struct kyra_scan_slot *ss, struct kyra_scan *scan,
			   u64 ticks)
{
	spin_lock(&ss->lock);
	scan->missed += ticks;
	spin_unlock(&ss->lock);
	scan->gap = true;
}

/*
 * A tick served too late: the timer's period ended since (the count moved
 * on).  Before the scan, what the converters and inputs show is not this
 * tick's: the tick is missed, not sampled.  Returns the periods that
 * ended since the tick (0: in time).
 */
static u16 kyra_scan_late(struct kyraPCI_Info *s, struct kyra_scan_slot *ss,
			  struct kyra_scan *scan, u16 count)
{
	u16 over = kyra_timer_port_read(s) - count;

	if (over)
		kyra_scan_miss(ss, scan, 1);
	return over;
}

/*
 * A scan that overran its period took about over periods: the ticks up to
 * as many periods after the one now running are left out
 * (missed), so that the thread, which runs at a real-time priority, takes
 * at most about half of the processor while it cannot keep up, and the
 * rest of the system (the reader among them) still runs.
 */
static void kyra_scan_rest(struct kyra_scan *scan, u16 now, u16 over)
{
	scan->resting = true;
	scan->rest_to = now + min_t(u16, over, KYRA_SCAN_REST_MAX);
}

static bool kyra_scan_left_out(struct kyra_scan *scan, u16 count)
{
	if (scan->resting && (s16)(count - scan->rest_to) < 0)
		return true;
	scan->resting = false;
	return false;
}

/* The count's last tick went by: the scan is done, its timer stopped. */
static void kyra_scan_done(struct kyraPCI_Info *s, struct kyra_scan_slot *ss)
{
	kyra_scan_set_state(ss, KYRA_SCAN_STATE_DONE);
	kyra_scan_halt(s);
}

/*
 * Samples a tick that is neither over nor left out, and keeps it: false
 * when the scan ended in overflow.  The timer is read after the work: a
 * scan that ran past its period is still its tick's record (the trigger's
 * if it fired), flagged late, since a converter may have tracked its
 * input into the next period; the ticks of the periods it took are
 * missed (the next record's gap) and the thread rests as many.
 */
static bool kyra_scan_serve(struct kyraPCI_Info *s, struct kyra_scan_slot *ss,
			    struct kyra_scan *scan, u16 count, u64 ns)
{
	bool fire = false, sampled = false;
	u16 over;

	if (scan->state == KYRA_SCAN_STATE_ARMED) {
		fire = kyra_scan_armed(s, scan, &sampled);
		if (fire && scan->count)
			scan->end = scan->ticks - 1 + scan->count;
		if (!fire && !scan->pretrigger)
			return true;
	}
	if (!sampled)
		kyra_scan_sample(s, scan);
	over = kyra_timer_port_read(s) - count;
	if (over) {
		scan->stage->flags |= KYRA_SCAN_REC_LATE;
		kyra_scan_rest(scan, count + over, over);
	}
	scan->stage->seq = scan->ticks - 1;
	scan->stage->time_ns = ns;
	if (scan->state == KYRA_SCAN_STATE_ARMED && !fire) {
		scan->gap = false;	/* the window's records show no gap */
		kyra_scan_keep_pre(ss, scan);
		return true;
	}
	return !kyra_scan_store(ss, scan, fire);
}

/*
 * One tick; count is the timer's at its interrupt.  A count of ticks
 * ends the scan at the tick after its last, served or not, so that the
 * scan lasts its count of periods however many of them were missed.  The
 * timer is read before the work: a tick already over is not sampled.
 */
static void kyra_scan_tick(struct kyraPCI_Info *s, struct kyra_scan_slot *ss,
			   struct kyra_scan *scan, u16 count, u64 ns)
{
	u16 delta = count - scan->last_count;
	u64 seq = scan->ticks + delta - 1;	/* this tick's number */

	if (!delta)
		return;		/* no tick since the last one served */
	scan->last_count = count;
	if (scan->end && seq >= scan->end) {
		kyra_scan_miss(ss, scan, scan->end - scan->ticks);
		scan->ticks = scan->end;
		kyra_scan_done(s, ss);
		return;
	}
	scan->ticks = seq + 1;
	if (delta > 1)
		kyra_scan_miss(ss, scan, delta - 1);
	if (kyra_scan_left_out(scan, count))
		kyra_scan_miss(ss, scan, 1);
	else if (!kyra_scan_late(s, ss, scan, count) &&
		 !kyra_scan_serve(s, ss, scan, count, ns)) {
		kyra_scan_halt(s);	/* overflow */
		return;
	}
	if (scan->end && scan->ticks == scan->end)
		kyra_scan_done(s, ss);
}

/*
 * The interrupt thread: the latest tick, if a started scan has one, under
 * kyraPCI_lock for that one scan.  The kernel runs the thread again at
 * once for an interrupt that came meanwhile: a scan slower than its period
 * (or a timer set faster under it) would keep the thread from ever
 * sleeping, so it gives way after each scan.
 */
irqreturn_t kyra_scan_thread(int irq, void *dev)
{
	struct kyraPCI_Info *s = dev;
	struct kyra_scan_slot *ss = kyra_slot(s);
	struct kyra_scan *scan;
	u16 count;
	u64 ns;

	spin_lock(&kyraPCI_lock);
	scan = ss->scan;
	if (scan && !ss->gone && kyra_scan_active(scan) &&
	    kyra_scan_take_tick(ss, &count, &ns))
		kyra_scan_tick(s, ss, scan, count, ns);
	spin_unlock(&kyraPCI_lock);
	cond_resched();
	return IRQ_HANDLED;
}

/* --- read, poll, end ------------------------------------------------------ */

bool kyra_scan_set_up(struct kyraPCI_Info *s)
{
	struct kyra_scan_slot *ss = kyra_slot(s);
	bool set_up;

	spin_lock(&ss->lock);
	set_up = ss->scan;
	spin_unlock(&ss->lock);
	return set_up;
}

/* Moves up to max readable records from the ring into the bounce buffer. */
static void kyra_scan_to_bounce(struct kyra_scan *scan, u32 max)
{
	u32 n = min3(kyra_scan_readable(scan) - scan->pending, max,
		     min_t(u32, scan->size, KYRA_SCAN_BOUNCE));
	u32 first = min(n, scan->size - scan->head);

	memcpy(scan->bounce, kyra_scan_slot_rec(scan, 0), first * scan->rec_bytes);
	memcpy(scan->bounce + first * scan->rec_bytes, scan->ring,
	       (n - first) * scan->rec_bytes);
	scan->head = (scan->head + n) % scan->size;
	scan->fill -= n;
	scan->pending = n;
	scan->pending_at = 0;
}

/*
 * Whole records into buf, as many as fit and are readable: bytes copied,
 * 0 for none, -EFAULT if the first copy failed (the records stay).  *eof:
 * the scan has ended and nothing is left.  Under the slot's mutex.
 */
static ssize_t kyra_scan_copy_out(struct kyra_scan_slot *ss, struct kyra_scan *scan,
				  char __user *buf, size_t len, bool *eof)
{
	size_t done = 0, at;
	u32 n, epoch;

	*eof = false;
	while (len - done >= scan->rec_bytes) {
		spin_lock(&ss->lock);
		if (!scan->pending && scan->state != KYRA_SCAN_STATE_ARMED)
			kyra_scan_to_bounce(scan, (len - done) / scan->rec_bytes);
		n = min_t(u32, scan->pending, (len - done) / scan->rec_bytes);
		at = scan->pending_at * scan->rec_bytes;
		epoch = scan->epoch;
		*eof = !n && kyra_scan_ended(scan) && !scan->fill;
		spin_unlock(&ss->lock);
		if (!n)
			break;
		if (copy_to_user(buf + done, scan->bounce + at, n * scan->rec_bytes))
			return done ? (ssize_t)done : -EFAULT;
		spin_lock(&ss->lock);
		if (scan->epoch == epoch) {	/* else a start emptied it */
			scan->pending -= n;
			scan->pending_at += n;
		}
		spin_unlock(&ss->lock);
		done += n * scan->rec_bytes;
		cond_resched();	/* a long read leaves the scan thread its ticks */
	}
	return done;
}

/* Something for a reader to return: records, the end, or no scan or board. */
static bool kyra_scan_reader_wakes(struct kyra_scan_slot *ss)
{
	bool wakes;

	spin_lock(&ss->lock);
	wakes = ss->gone || !ss->scan || kyra_scan_readable(ss->scan) ||
		kyra_scan_ended(ss->scan);
	spin_unlock(&ss->lock);
	return wakes;
}

ssize_t kyra_scan_read(struct kyraPCI_Info *s, char __user *buf, size_t len,
		       bool nonblocking)
{
	struct kyra_scan_slot *ss = kyra_slot(s);
	bool eof = false;
	ssize_t n;
	int err;

	for (;;) {
		mutex_lock(&ss->mutex);
		if (ss->gone) {
			n = -ENODEV;
		} else if (!ss->scan) {
			n = 0;		/* ended by another thread of the caller */
			eof = true;
		} else if (len < ss->scan->rec_bytes) {
			n = -EINVAL;
		} else {
			n = kyra_scan_copy_out(ss, ss->scan, buf, len, &eof);
		}
		mutex_unlock(&ss->mutex);
		if (n || eof)
			return n;
		if (nonblocking)
			return -EAGAIN;
		err = wait_event_interruptible(ss->wait, kyra_scan_reader_wakes(ss));
		if (err)
			return err;
	}
}

/* Readable from the watermark on, and once the scan has ended. */
__poll_t kyra_scan_poll(struct kyraPCI_Info *s, struct file *filp,
			poll_table *wait)
{
	struct kyra_scan_slot *ss = kyra_slot(s);
	__poll_t mask = 0;

	poll_wait(filp, &ss->wait, wait);
	spin_lock(&ss->lock);
	if (ss->gone)
		mask = EPOLLERR | EPOLLHUP;
	else if (!ss->scan || kyra_scan_ended(ss->scan) ||
		 kyra_scan_readable(ss->scan) >= ss->scan->watermark)
		mask = EPOLLIN | EPOLLRDNORM;
	spin_unlock(&ss->lock);
	return mask;
}

/*
 * The board went (under kyraPCI_lock, its ports no longer reached): the
 * thread takes no more ticks, readers and pollers see ENODEV.
 */
void kyra_scan_gone(struct kyraPCI_Info *s)
{
	struct kyra_scan_slot *ss = kyra_slot(s);

	kyra_scan_ticks(s, false);
	spin_lock(&ss->lock);
	ss->gone = true;
	spin_unlock(&ss->lock);
	wake_up_interruptible(&ss->wait);
}

/*
 * The file is closed: a started scan stops (its timer too, if the board
 * is still there) and the scan is freed.  A thread waiting for
 * kyraPCI_lock meanwhile finds no scan.
 */
void kyra_scan_release(struct kyraPCI_Info *s, bool present)
{
	struct kyra_scan_slot *ss = kyra_slot(s);
	struct kyra_scan *scan;

	mutex_lock(&ss->mutex);
	spin_lock(&kyraPCI_lock);
	scan = ss->scan;
	if (scan && kyra_scan_active(scan)) {
		kyra_scan_ticks(s, false);
		if (present)
			kyra_timer_halt(s);
	}
	spin_lock(&ss->lock);
	ss->scan = NULL;
	spin_unlock(&ss->lock);
	spin_unlock(&kyraPCI_lock);
	mutex_unlock(&ss->mutex);
	vfree(scan);
}
