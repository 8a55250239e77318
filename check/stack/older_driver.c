// SPDX-License-Identifier: GPL-2.0
/*
 * The driver as an older installed one is: the commands of the original
 * set and nothing newer.  No command list (IOCTL_RUN_LIST), no wide
 * registration (IOCTL_REGISTER_PROCESS_WIDE), no scans (IOCTL_SCAN_*), no
 * counting read or poll.  What the library and the C++ layer fall back to
 * on such a driver runs against this image (kyra_stack::Options::image =
 * KYRA_STACK_OLDER_DRIVER_IMAGE).
 *
 * It is driver/kyra-PCI_LNX.c itself, built with two changes made from
 * outside: the table slots of the newer commands hold codes no caller
 * issues (the same number, the direction bits cleared), so the dispatcher
 * finds none of the real codes and does with them what it does with every
 * unknown code: returns 0 and leaves the block alone; and the file has a
 * read that refuses (EINVAL) and a poll that answers the default mask,
 * which is what the VFS does for a driver without either.  The rest is the
 * driver's own code, so the two images cannot drift apart.
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/poll.h>

#include "kyra_ioctl.h"

/* Unissued codes for the newer commands' slots. */
#define KYRA_OLDER(code)	((code) & ~0xC0000000u)
#undef IOCTL_REGISTER_PROCESS_WIDE
#define IOCTL_REGISTER_PROCESS_WIDE	KYRA_OLDER(0xC0046B42u)
#undef IOCTL_RUN_LIST
#define IOCTL_RUN_LIST			KYRA_OLDER(0xC0046B43u)
#undef IOCTL_SCAN_SETUP
#define IOCTL_SCAN_SETUP		KYRA_OLDER(0xC0046B44u)
#undef IOCTL_SCAN_START
#define IOCTL_SCAN_START		KYRA_OLDER(0xC0046B45u)
#undef IOCTL_SCAN_STOP
#define IOCTL_SCAN_STOP			KYRA_OLDER(0xC0046B46u)
#undef IOCTL_SCAN_STATUS
#define IOCTL_SCAN_STATUS		KYRA_OLDER(0xC0046B47u)

/* The file's read and poll as the VFS has them for a driver without. */
static ssize_t kyraPCI_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	return -EINVAL;
}

static __poll_t kyraPCI_poll(struct file *filp, poll_table *wait)
{
	return EPOLLIN;
}

/*
 * The driver's own read and poll keep their code under other names: the
 * definitions are calls of these macros, the file operations' plain names
 * are not, so they take the two above.
 */
#define kyraPCI_read(...)	kyra_counting_read_unused(__VA_ARGS__)
#define kyraPCI_poll(...)	kyra_counting_poll_unused(__VA_ARGS__)

#pragma GCC diagnostic ignored "-Wunused-function"
#include "kyra-PCI_LNX.c"
