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
#define KYRA_IOCTL_NR_MAX		0x43u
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

#endif /* KYRA_IOCTL_H */
