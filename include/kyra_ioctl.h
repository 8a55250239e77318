/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * KYRA-PCI command codes and argument-block convention.
 *
 * The one definition shared by the driver (kernel C), the access library
 * and the test programs (user C and C++).  The codes are literal numbers,
 * not _IOWR(): the size field (4) must stay the same for every word size.
 *
 * Argument block: the ioctl argument is the address of an array of
 * unsigned 16-bit words in the caller's memory.  Each command reads and
 * writes a fixed set of its words; no command touches more than
 * KYRA_BLOCK_WORDS_MAX of them.
 */
#ifndef KYRA_IOCTL_H
#define KYRA_IOCTL_H

#include <linux/types.h>

#define KYRA_IOCTL_LONG_BASE		0xC0046B00u	/* dir 3, size 4, group 'k' */
#define KYRA_IOCTL_NR_MAX		0x47u
#define KYRA_BLOCK_WORDS_MAX		64u

#define KYRA_CHRDEV_NAME		"kyraPCI_"	/* chrdev, interrupt owner */
#define KYRA_NODE_PREFIX		"/dev/kyraPCI_"	/* + one character: the slot */
#define KYRA_MAX_BOARDS			8u

#define IOCTL_READ_INTERRUPT_PORT	0xC0046B00u
#define IOCTL_READ_TIMER_PORT		0xC0046B01u
#define IOCTL_WRITE_TIMER_PORT		0xC0046B02u
#define IOCTL_WRITE_RA_PORT		0xC0046B03u
#define IOCTL_READ_RD_PORT		0xC0046B04u
#define IOCTL_WRITE_RD_PORT		0xC0046B05u
#define IOCTL_READ_REGISTER		0xC0046B06u
#define IOCTL_WRITE_REGISTER		0xC0046B07u
#define IOCTL_READ_DO_MAP		0xC0046B08u
#define IOCTL_READ_DI_MAP		0xC0046B09u
#define IOCTL_READ_CHANNEL_KIND		0xC0046B0Au
#define IOCTL_READ_REG1_BIT12		0xC0046B0Bu
#define IOCTL_WRITE_REG1_BIT12		0xC0046B0Cu
#define IOCTL_SET_DO			0xC0046B0Du
#define IOCTL_CLEAR_DO			0xC0046B0Eu
#define IOCTL_WRITE_DO_GROUP		0xC0046B0Fu
#define IOCTL_READ_REG96		0xC0046B10u
#define IOCTL_WRITE_REG20		0xC0046B11u
#define IOCTL_READ_REG20		0xC0046B12u
#define IOCTL_READ_DI			0xC0046B14u
#define IOCTL_READ_DI_GROUP		0xC0046B15u
#define IOCTL_WRITE_BLOCK1		0xC0046B16u
#define IOCTL_WRITE_BLOCK2		0xC0046B17u
#define IOCTL_WRITE_BLOCK3		0xC0046B18u
#define IOCTL_READ_BLOCK1		0xC0046B19u
#define IOCTL_READ_BLOCK2		0xC0046B1Au
#define IOCTL_READ_BLOCK3		0xC0046B1Bu
#define IOCTL_WRITE_REG48_PAIR0		0xC0046B1Cu
#define IOCTL_WRITE_REG48_PAIR1		0xC0046B1Du
#define IOCTL_WRITE_REG48_PAIR2		0xC0046B1Eu
#define IOCTL_READ_REG48_PAIR0		0xC0046B1Fu
#define IOCTL_READ_REG48_PAIR1		0xC0046B20u
#define IOCTL_READ_REG48_PAIR2		0xC0046B21u
#define IOCTL_WRITE_REG18		0xC0046B22u
#define IOCTL_READ_REG18		0xC0046B23u
#define IOCTL_WRITE_REG2		0xC0046B24u
#define IOCTL_WRITE_REG3		0xC0046B25u
#define IOCTL_WRITE_REG4		0xC0046B26u
#define IOCTL_WRITE_REG5		0xC0046B27u
#define IOCTL_READ_REG5			0xC0046B28u
#define IOCTL_WRITE_REG6		0xC0046B29u
#define IOCTL_READ_REG6			0xC0046B2Au
#define IOCTL_WRITE_REG7		0xC0046B2Bu
#define IOCTL_READ_REG7			0xC0046B2Cu
#define IOCTL_REGISTER_PROCESS		0xC0046B2Du
#define IOCTL_DISABLE_INTERRUPTS	0x00006B2Eu	/* short form: no block */
#define IOCTL_ADC1_SET_RANGE_0_3	0xC0046B2Fu
#define IOCTL_ADC1_SET_RANGE_4_7	0xC0046B30u
#define IOCTL_ADC1_SET_RANGE_ONE	0xC0046B31u
#define IOCTL_ADC1_SET_CHANNEL_MODE	0xC0046B32u
#define IOCTL_ADC1_START		0xC0046B33u
#define IOCTL_WRITE_REG16		0xC0046B34u
#define IOCTL_READ_REG16		0xC0046B35u
#define IOCTL_WRITE_REG17		0xC0046B36u
#define IOCTL_READ_REG17		0xC0046B37u
#define IOCTL_ADC2_SET_RANGE_0_3	0xC0046B38u
#define IOCTL_ADC2_SET_RANGE_4_7	0xC0046B39u
#define IOCTL_ADC2_SET_RANGE_ONE	0xC0046B3Au
#define IOCTL_ADC2_SET_CHANNEL_MODE	0xC0046B3Bu
#define IOCTL_ADC2_START		0xC0046B3Cu
#define IOCTL_READ_SERIAL_NUMBER	0xC0046B3Du
#define IOCTL_READ_RESOURCES		0xC0046B3Eu
#define IOCTL_INIT_TIMER		0xC0046B3Fu
#define IOCTL_READ_DAC_CONFIG		0xC0046B40u
#define IOCTL_READ_ADC_CONFIG		0xC0046B41u
/* Words 0 and 1: a process id of 32 bits, low half first. */
#define IOCTL_REGISTER_PROCESS_WIDE	0xC0046B42u
#define IOCTL_RUN_LIST			0xC0046B43u	/* see below */
/* Timed acquisition (scans), see below. */
#define IOCTL_SCAN_SETUP		0xC0046B44u
#define IOCTL_SCAN_START		0xC0046B45u
#define IOCTL_SCAN_STOP			0xC0046B46u
#define IOCTL_SCAN_STATUS		0xC0046B47u

/*
 * Command list (IOCTL_RUN_LIST): up to KYRA_LIST_ENTRIES_MAX commands on
 * the node's board under one acquisition of the driver's lock, so that no
 * other command's port accesses fall between them.  The block:
 *
 *   word 0     length of the whole block in words, header included
 *              (3 to KYRA_LIST_WORDS_MAX)
 *   word 1     on return: entries done (run, and waited for if marked)
 *   word 2...  the entries, one after the other, to the end of the block:
 *              a head word KYRA_LIST_ENTRY(code, words, flags), then the
 *              command's own block of `words` words, exactly as many as
 *              the command reads or writes, whichever is more.  The command
 *              reads and writes them as it would its block in a call of
 *              its own; the words it does not write come back as passed.
 *
 * Any long-form command (0xC0046B00 + nr) can be an entry but the list
 * itself and the two registrations (IOCTL_REGISTER_PROCESS, _WIDE).
 * KYRA_LIST_WAIT on an entry whose word 0 comes back as a
 * converter's state word (the ADC commands, IOCTL_READ_REG7,
 * IOCTL_READ_REG17) waits for that converter: while the state word is not
 * 0, it is read again (the sequence of IOCTL_READ_REG7 or _REG17), at most
 * KYRA_LIST_POLLS_MAX times per call over all entries.
 *
 * Result: 0 with every entry carried out; EINVAL, with no port touched and
 * nothing written back, for a malformed list; ETIMEDOUT when the polls ran
 * out (the waiting entry's word 0 holds the last state read, later entries
 * are not run); EFAULT as for every command.  The words are written back
 * in every case but EINVAL and an unreadable block.
 *
 * Bound: an entry makes at most 8 port accesses and a poll 2, so one call
 * makes at most KYRA_LIST_PORTS_MAX port accesses under the lock.
 */
#define KYRA_LIST_WORDS_MAX		64u
#define KYRA_LIST_HEADER_WORDS		2u
#define KYRA_LIST_ENTRIES_MAX		16u
#define KYRA_LIST_POLLS_MAX		32u
#define KYRA_LIST_PORTS_MAX		(8u * KYRA_LIST_ENTRIES_MAX + 2u * KYRA_LIST_POLLS_MAX)
#define KYRA_LIST_WAIT			0x8000u
#define KYRA_LIST_ENTRY(code, words, flags) \
	((__u16)(((code) & 0xFFu) | (((words) & 0x3Fu) << 8) | (flags)))
#define KYRA_LIST_ENTRY_NR(head)	((head) & 0xFFu)
#define KYRA_LIST_ENTRY_WORDS(head)	(((head) >> 8) & 0x3Fu)

/*
 * Interrupt count: read() on the node returns one record, the board
 * interrupts the driver handled since the previous read on this open (or
 * since the open).  It blocks until there is at least one (EAGAIN with
 * O_NONBLOCK; EIO when the node has no interrupt handler), and poll(),
 * select() and epoll report the node readable then.  A buffer shorter than
 * the record is refused with EINVAL; a longer one receives one record.
 * Counting needs the interrupt enabled (IOCTL_REGISTER_PROCESS); SIGUSR1
 * goes on as before for a registered process.
 */
struct kyra_irq_count {
	__u64 count;	/* interrupts handled since the previous read */
	__u64 time_ns;	/* CLOCK_MONOTONIC time of the latest one, ns (0: none yet) */
};

/*
 * Timed acquisition.  A scan is a list of 1 to KYRA_SCAN_CHANNELS_MAX
 * channels sampled in order at every interrupt of the board's timer, which
 * the scan programs (divider mode, 1 MHz base clock).  The driver samples
 * in the kernel and appends one record per timer tick to a buffer that
 * read() on the same open file drains.  A file that sets up no scan keeps
 * the counting read above; IOCTL_SCAN_SETUP with 0 channels (or close)
 * ends the scan, frees its buffer and returns the file to counting.
 *
 * The commands are long-form commands with word blocks, as the others;
 * none of them may be an entry of a command list.
 *
 * IOCTL_SCAN_SETUP (idle, done, stopped or overflow state only: EBUSY
 * while armed or running), block of KYRA_SCAN_SETUP_WORDS words:
 *   word 0      channels n, 0 to KYRA_SCAN_CHANNELS_MAX (0: end the scan)
 *   word 1      flags, KYRA_SCAN_F_*
 *   words 2, 3  period in microseconds, low half first (1 to
 *               KYRA_SCAN_PERIOD_US_MAX); on return: the period set
 *   words 4, 5  ticks the scan lasts from the trigger's on, low half
 *               first (0 with KYRA_SCAN_F_CONTINUOUS, else at least 1):
 *               each is a scan taken or a tick missed, so the scan ends
 *               on time whether or not every tick was served
 *   words 6, 7  buffer size in scans, low half first (1 to
 *               KYRA_SCAN_BUFFER_MAX); also the bound of the pre-trigger
 *   word 8      watermark: poll() reports readable from this many
 *               buffered scans (0 counts as 1; at most the buffer size)
 *   word 9      trigger, KYRA_SCAN_TRIG_*
 *   word 10     trigger source: digital input line 1-64 for the digital
 *               triggers, the index in this scan's channel list of an ADC
 *               channel for the analogue ones
 *   word 11     trigger level: the 13-bit code, as the channel is coded,
 *               that an analogue trigger's channel crosses
 *   words 12, 13 pre-trigger scans kept, low half first (less than the
 *               buffer size)
 *   words 14 to 14 + n - 1  the channels, KYRA_SCAN_CHANNEL(...)
 *   word 30     on return: size in bytes of one record
 *               (KYRA_SCAN_RECORD_BYTES(n))
 * EINVAL for any word out of range (nothing set up), ENOMEM when the
 * buffer cannot be allocated, EIO without the interrupt handler.
 *
 * IOCTL_SCAN_START (block of 1 word, not read): arms the scan: the ranges
 * are set, the timer started, the bridge's interrupt enabled.  Records are
 * taken from the trigger on (with KYRA_SCAN_TRIG_NOW, from the first
 * tick).  EINVAL with no scan set up, EBUSY while armed or running.
 *
 * IOCTL_SCAN_STOP (block of 1 word, not read): stops the timer and the
 * scan (state stopped); buffered records stay readable.
 *
 * IOCTL_SCAN_STATUS: block of KYRA_SCAN_STATUS_WORDS words, all written:
 *   word 0      state, KYRA_SCAN_STATE_*
 *   words 1-4   scans taken after the trigger, 64 bits, lowest quarter
 *               first; each is then read, dropped or still buffered
 *   words 5-8   scans dropped (a full buffer), 64 bits
 *   words 9-12  timer ticks missed (not served), 64 bits
 *   words 13, 14  scans in the buffer now, low half first
 *   words 15, 16  buffer size in scans, low half first
 *
 * read(): whole records only, as many as fit in the caller's buffer and
 * are buffered; a buffer shorter than one record is EINVAL.  It blocks
 * until one record is there (EAGAIN with O_NONBLOCK); 0 (end of file)
 * once the scan has ended (done, stopped, overflow) and the buffer is
 * empty; ENODEV once the board is gone.
 *
 * Loss is never silent: every tick from the start has a sequence number
 * (the first is 0, pre-trigger ticks included); a tick that could not be
 * served (the board's count shows more ticks than interrupts handled, or
 * the tick's period ended before its scan began, or the tick came while a
 * scan ran past its period or in the rest after it, as many periods as it
 * overran, at most KYRA_SCAN_REST_MAX, left out to give the processor
 * time) is counted as missed, a scan that found the buffer full as
 * dropped, and either way the sequence numbers of the records read show
 * the gap.  A scan that ran past its period is kept, flagged
 * KYRA_SCAN_REC_LATE.  On a full buffer the scan stops (state overflow)
 * unless KYRA_SCAN_F_DROP_OLDEST asks to drop the oldest buffered scan
 * instead.
 */
/*
 * The work of one tick, in port accesses.  An ADC sample is the library's
 * sequence less the selections the board still holds: the register select
 * (RA) is written only where the register changes, and a converter that
 * has the channel and coding from the last tick gets no channel command
 * (every other command on the file forgets what is selected).  At most:
 * the channel selected (data word and channel command, each with its
 * register select, and a state read: 5), the start and its state read
 * (2), the result with its register select (2), and after each of the two
 * commands at most KYRA_SCAN_POLLS reads of the state word (1 each); a
 * converter still busy then flags its sample (record flags bit c, the
 * sample 0), gets no further command in that scan, and has its channel
 * selected anew at the next tick.  An input group is at most 2 accesses,
 * the timer's count 1.  A tick adds the handler's read of the timer (1),
 * the thread's reads of it before and after the scan (2: a tick whose
 * period ended before its scan began is missed, one whose scan ran past
 * it flagged late), a digital trigger's input while armed (2) and
 * stopping the timer after the last scan (4).  In the steady state a
 * sample whose channel changes takes 8 accesses and its polls (9 after
 * the other converter's), one whose channel is kept 5.
 */
#define KYRA_SCAN_POLLS			16u
#define KYRA_SCAN_REST_MAX		16u
#define KYRA_SCAN_ADC_PORTS		(9u + 2u * KYRA_SCAN_POLLS)
#define KYRA_SCAN_TICK_PORTS(n)		(1u + 2u + 2u + (n) * KYRA_SCAN_ADC_PORTS + 4u)

#define KYRA_SCAN_CHANNELS_MAX		16u
#define KYRA_SCAN_PERIOD_US_MAX		65536u
#define KYRA_SCAN_BUFFER_MAX		65536u
#define KYRA_SCAN_SETUP_WORDS		31u
#define KYRA_SCAN_STATUS_WORDS		17u

/* Setup word 1 */
#define KYRA_SCAN_F_CONTINUOUS		0x0001u	/* until stopped; count ignored */
#define KYRA_SCAN_F_DROP_OLDEST		0x0002u	/* a full buffer drops its oldest */

/* Setup word 9 */
#define KYRA_SCAN_TRIG_NOW		0u	/* at the start command */
#define KYRA_SCAN_TRIG_DI_HIGH		1u	/* at a tick the input reads 1 */
#define KYRA_SCAN_TRIG_DI_LOW		2u	/* ... reads 0 */
#define KYRA_SCAN_TRIG_DI_RISING	3u	/* ... reads 1 after a tick it read 0 */
#define KYRA_SCAN_TRIG_DI_FALLING	4u	/* ... reads 0 after a tick it read 1 */
#define KYRA_SCAN_TRIG_AI_RISING	5u	/* the channel's code goes from below the level to at or above */
#define KYRA_SCAN_TRIG_AI_FALLING	6u	/* from at or above the level to below */
#define KYRA_SCAN_TRIG_MAX		6u

/*
 * A channel word: source, channel (ADC 0-7, input group 1-4 as 0-3),
 * ADC range (0-3) and coding (1 offset binary, 0 two's complement).
 * KYRA_SCAN_SRC_DI samples an input group's 16 lines (bit i: line
 * 16g + i + 1), KYRA_SCAN_SRC_TIMER the timer port's count.
 */
#define KYRA_SCAN_SRC_ADC1		0u
#define KYRA_SCAN_SRC_ADC2		1u
#define KYRA_SCAN_SRC_DI		2u
#define KYRA_SCAN_SRC_TIMER		3u
#define KYRA_SCAN_CHANNEL(src, ch, range, coding) \
	((__u16)(((src) & 3u) << 8 | ((range) & 3u) << 4 | ((coding) & 1u) << 3 | ((ch) & 7u)))
#define KYRA_SCAN_CHANNEL_SRC(w)	(((w) >> 8) & 3u)
#define KYRA_SCAN_CHANNEL_RANGE(w)	(((w) >> 4) & 3u)
#define KYRA_SCAN_CHANNEL_CODING(w)	(((w) >> 3) & 1u)
#define KYRA_SCAN_CHANNEL_NR(w)		((w) & 7u)

/* Status word 0 */
#define KYRA_SCAN_STATE_IDLE		0u	/* no scan set up */
#define KYRA_SCAN_STATE_READY		1u	/* set up, not started */
#define KYRA_SCAN_STATE_ARMED		2u	/* started, waiting for the trigger */
#define KYRA_SCAN_STATE_RUNNING		3u
#define KYRA_SCAN_STATE_DONE		4u	/* the count was taken */
#define KYRA_SCAN_STATE_STOPPED		5u	/* by IOCTL_SCAN_STOP */
#define KYRA_SCAN_STATE_OVERFLOW	6u	/* stopped by a full buffer */

/*
 * One record per tick.  samples[] holds the channels in the scan's
 * order: an ADC channel's result word masked to 13 bits, an input
 * group's 16 levels, the timer's count; the record is padded to a
 * multiple of 8 bytes.
 */
struct kyra_scan_record {
	__u64 seq;		/* timer tick since the start, the first is 0 */
	__u64 time_ns;		/* CLOCK_MONOTONIC time of the tick's interrupt */
	__u32 flags;		/* bit c: channel c's conversion did not complete; KYRA_SCAN_REC_* */
	__u16 channels;		/* n */
	__u16 reserved;		/* 0 */
	__u16 samples[];
};
#define KYRA_SCAN_REC_TRIGGER		0x00010000u	/* the first scan of the trigger */
#define KYRA_SCAN_REC_PRETRIGGER	0x00020000u	/* kept from before the trigger */
#define KYRA_SCAN_REC_GAP		0x00040000u	/* ticks were missed or dropped before this one */
/* The scan ran past its period: some of its samples were converted after the next tick. */
#define KYRA_SCAN_REC_LATE		0x00080000u
#define KYRA_SCAN_RECORD_BYTES(n) \
	((sizeof(struct kyra_scan_record) + 2u * (n) + 7u) & ~7u)

#endif /* KYRA_IOCTL_H */
