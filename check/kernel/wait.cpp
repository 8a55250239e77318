// SPDX-License-Identifier: GPL-2.0-only
// Wait queues, poll tables, the monotonic clock (the world's now) and get_user; read() and
// poll() on an open file as the VFS would issue them.
#include "kstub_c.hpp"

#include <cerrno>
#include <cstring>

namespace {
constexpr unsigned kQueueMagic = 0x3A17E0E0;

bool check_queue(const wait_queue_head_t *wq, const char *op)
{
	if (wq && wq->kstub_magic == kQueueMagic)
		return true;
	kstub::violate(std::string(op) + " on a wait queue never initialised");
	return false;
}
} // namespace

namespace kstub {

long read(OpenFile *f, void *buf, size_t len, bool nonblocking, bool writable)
{
	if (!f || !f->open) {
		violate("read on a file that is not open");
		return -EBADF;
	}
	if (!f->filp->f_op->read)
		return -EINVAL;
	f->filp->f_flags = nonblocking ? O_NONBLOCK : 0;
	map_user(buf, len, true, writable);
	long n;
	{
		Entry e("read");
		loff_t pos = 0;

		n = f->filp->f_op->read(f->filp.get(), static_cast<char *>(buf),
					len, &pos);
	}
	unmap_user(buf);
	return n;
}

Poll poll(OpenFile *f)
{
	poll_table pt{nullptr};

	if (!f || !f->open) {
		violate("poll on a file that is not open");
		return {0, nullptr};
	}
	if (!f->filp->f_op->poll)
		return {EPOLLIN, nullptr};	/* the VFS's default mask */
	Entry e("poll");
	unsigned mask = f->filp->f_op->poll(f->filp.get(), &pt);

	return {mask, pt.kstub_queue};
}

unsigned long wakeups(const wait_queue_head *queue)
{
	return queue ? queue->kstub_wakeups : 0;
}

} // namespace kstub

using namespace kstub;

extern "C" {

void init_waitqueue_head(wait_queue_head_t *wq)
{
	wq->kstub_magic = kQueueMagic;
	wq->kstub_wakeups = 0;
}

void wake_up_interruptible(wait_queue_head_t *wq)
{
	if (check_queue(wq, "wake_up_interruptible"))
		wq->kstub_wakeups++;
}

int kstub_wait(wait_queue_head_t *wq)
{
	World &w = world();

	might_sleep("wait_event_interruptible");
	if (!check_queue(wq, "wait_event_interruptible"))
		return -ERESTARTSYS;
	w.waits++;
	const unsigned long before = wq->kstub_wakeups;
	while (wq->kstub_wakeups == before) {
		/* Asleep, the waiter lets the interrupt threads run. */
		if (!w.holdThreads)
			run_threads();
		if (wq->kstub_wakeups != before)
			break;
		if (!w.onWait || !w.onWait())
			return -ERESTARTSYS;
	}
	return 0;
}

void poll_wait(struct file *, wait_queue_head_t *wq, poll_table *p)
{
	if (check_queue(wq, "poll_wait") && p)
		p->kstub_queue = wq;
}

ktime_t ktime_get(void)
{
	return world().now;
}

int kstub_get_user(void *to, const void __user *from, unsigned long n)
{
	unsigned char buf[8];

	if (n > sizeof(buf)) {
		violate("get_user of more than 8 bytes");
		return -EFAULT;
	}
	if (copy_from_user(buf, from, n)) {
		std::memset(to, 0, n);	/* the kernel zeroes x on a fault */
		return -EFAULT;
	}
	std::memcpy(to, buf, n);
	return 0;
}

} // extern "C"
