// SPDX-License-Identifier: GPL-2.0-only
// The interrupt count and the command list in a real kernel: read()
// blocks until the board interrupts, O_NONBLOCK, poll, select and epoll,
// every raised interrupt counted exactly once, a count given back waking
// another reader, and a list run against the virtual board.  Run as root with one virtual board.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>

#include "guest_check.h"

namespace {

using guest::Node;

// Counting only: an identifier with no process enables the interrupt.
bool enable_counting(int fd)
{
	CHECK(guest::register_process(fd, 0) == 0, "register pid 0: %s", std::strerror(errno));
	return true;
}

bool nothing_to_read_without_interrupts()
{
	Node n(O_RDWR | O_NONBLOCK);
	kyra_irq_count rec;

	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(enable_counting(n.fd), "%s", guest::failure().c_str());
	CHECK(read(n.fd, &rec, sizeof(rec)) < 0 && errno == EAGAIN, "read without interrupts: %s",
	      std::strerror(errno));
	CHECK(read(n.fd, &rec, sizeof(rec) - 1) < 0 && errno == EINVAL, "short read: %s",
	      std::strerror(errno));
	pollfd p = {n.fd, POLLIN, 0};
	CHECK(poll(&p, 1, 20) == 0, "poll without interrupts reported 0x%x", p.revents);
	return true;
}

// A blocking read returns with the first interrupt, at its time.
bool read_blocks_until_an_interrupt()
{
	Node n;
	kyra_irq_count rec;

	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(enable_counting(n.fd), "%s", guest::failure().c_str());
	const uint64_t t0 = guest::now_ns();
	CHECK(guest::start_timer(n.fd, 20000) == 0, "timer: %s", std::strerror(errno));
	CHECK(read(n.fd, &rec, sizeof(rec)) == sizeof(rec), "read: %s", std::strerror(errno));
	const uint64_t t1 = guest::now_ns();
	guest::stop_timer(n.fd);
	CHECK(rec.count >= 1 && rec.count <= 2, "first read counted %llu",
	      static_cast<unsigned long long>(rec.count));
	CHECK(t1 - t0 >= 15000000, "read returned after %llu us, before the first interrupt",
	      static_cast<unsigned long long>((t1 - t0) / 1000));
	CHECK(rec.time_ns >= t0 && rec.time_ns <= t1, "interrupt time %llu outside the wait",
	      static_cast<unsigned long long>(rec.time_ns));
	return true;
}

// poll, select and epoll report the node readable once counted.
bool poll_select_epoll()
{
	Node n;
	kyra_irq_count rec;

	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(enable_counting(n.fd), "%s", guest::failure().c_str());
	const int ep = epoll_create1(0);
	epoll_event ev = {};
	ev.events = EPOLLIN;
	CHECK(ep >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, n.fd, &ev) == 0, "epoll: %s",
	      std::strerror(errno));
	CHECK(guest::start_timer(n.fd, 5000) == 0, "timer: %s", std::strerror(errno));

	pollfd p = {n.fd, POLLIN, 0};
	CHECK(poll(&p, 1, 1000) == 1 && (p.revents & POLLIN), "poll: revents 0x%x", p.revents);
	CHECK(read(n.fd, &rec, sizeof(rec)) == sizeof(rec), "read after poll: %s",
	      std::strerror(errno));
	fd_set set;
	FD_ZERO(&set);
	FD_SET(n.fd, &set);
	timeval tv = {1, 0};
	CHECK(select(n.fd + 1, &set, nullptr, nullptr, &tv) == 1, "select: %s", std::strerror(errno));
	CHECK(read(n.fd, &rec, sizeof(rec)) == sizeof(rec), "read after select");
	epoll_event got = {};
	CHECK(epoll_wait(ep, &got, 1, 1000) == 1 && (got.events & EPOLLIN), "epoll_wait: %s",
	      std::strerror(errno));
	close(ep);
	return true;
}

// Every interrupt the board raised, counted once, also at 10 kHz.
bool counts_every_raised_interrupt()
{
	Node n;
	kyra_irq_count rec;
	uint64_t counted = 0;

	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(enable_counting(n.fd), "%s", guest::failure().c_str());
	const long long raised0 = guest::board_stat(0, "raised");
	CHECK(guest::start_timer(n.fd, 100) == 0, "timer: %s", std::strerror(errno));
	for (const uint64_t end = guest::now_ns() + 500000000; guest::now_ns() < end;) {
		CHECK(read(n.fd, &rec, sizeof(rec)) == sizeof(rec), "read: %s", std::strerror(errno));
		counted += rec.count;
	}
	guest::stop_timer(n.fd);
	guest::sleep_ms(20);
	const long long raised = guest::board_stat(0, "raised") - raised0;
	const int flags = fcntl(n.fd, F_GETFL);
	fcntl(n.fd, F_SETFL, flags | O_NONBLOCK);
	if (read(n.fd, &rec, sizeof(rec)) == sizeof(rec))
		counted += rec.count;
	std::printf("    0.5 s at 10 kHz: %lld interrupts raised, %llu counted\n", raised,
		    static_cast<unsigned long long>(counted));
	CHECK(raised > 0 && counted == static_cast<uint64_t>(raised), "%llu counted of %lld raised",
	      static_cast<unsigned long long>(counted), raised);
	return true;
}

// One sample as the library takes it, in one call.
bool list_takes_a_sample()
{
	Node n;

	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	uint16_t w[] = {
		13, 0xFFFF,
		KYRA_LIST_ENTRY(IOCTL_ADC1_SET_RANGE_ONE, 2, KYRA_LIST_WAIT), 0, 0,
		KYRA_LIST_ENTRY(IOCTL_ADC1_SET_CHANNEL_MODE, 3, KYRA_LIST_WAIT), 0, 0, 1,
		KYRA_LIST_ENTRY(IOCTL_ADC1_START, 1, KYRA_LIST_WAIT), 0xFFFF,
		KYRA_LIST_ENTRY(IOCTL_READ_REG6, 1, 0), 0xFFFF,
	};
	CHECK(guest::command(n.fd, IOCTL_RUN_LIST, w) == 0, "list: %s", std::strerror(errno));
	CHECK(w[1] == 4, "%u entries done", w[1]);
	CHECK(w[10] == 0, "converter still busy: 0x%04x", w[10]);
	w[0] = 3;
	CHECK(guest::command(n.fd, IOCTL_RUN_LIST, w) == EINVAL, "malformed list accepted");
	return true;
}

// A read whose buffer faults gives its count back; another reader of the
// same file, asleep meanwhile, must be woken for it.  The first read's
// buffer is a page that userfaultfd holds: its copy waits there, after the
// count was taken, while the second reader goes to sleep; then the page
// goes, the copy fails (EFAULT) and the count is given back.  The timer
// is stopped throughout: no interrupt wakes anybody.
struct Reader {
	int fd;
	void *buf;
	ssize_t result = 0;
	int err = 0;
	bool done = false;
};

void *read_once(void *arg)
{
	Reader *r = static_cast<Reader *>(arg);
	ssize_t n = read(r->fd, r->buf, sizeof(kyra_irq_count));

	r->err = n < 0 ? errno : 0;
	r->result = n;
	__atomic_store_n(&r->done, true, __ATOMIC_SEQ_CST);
	return nullptr;
}

bool finished_within(const Reader &r, unsigned int ms)
{
	for (unsigned int i = 0; i < ms / 10; i++) {
		if (__atomic_load_n(&r.done, __ATOMIC_SEQ_CST))
			return true;
		guest::sleep_ms(10);
	}
	return __atomic_load_n(&r.done, __ATOMIC_SEQ_CST);
}

bool count_given_back_wakes_a_reader()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(enable_counting(n.fd), "%s", guest::failure().c_str());
	CHECK(guest::start_timer(n.fd) == 0, "timer: %s", std::strerror(errno));
	guest::sleep_ms(30);
	guest::stop_timer(n.fd);
	guest::sleep_ms(20);

	const long page = sysconf(_SC_PAGESIZE);
	const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
	CHECK(uffd >= 0, "userfaultfd: %s", std::strerror(errno));
	uffdio_api api = {};
	api.api = UFFD_API;
	CHECK(ioctl(uffd, UFFDIO_API, &api) == 0, "UFFDIO_API: %s", std::strerror(errno));
	void *held = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			  -1, 0);
	CHECK(held != MAP_FAILED, "mmap: %s", std::strerror(errno));
	uffdio_register reg = {};
	reg.range.start = reinterpret_cast<uintptr_t>(held);
	reg.range.len = page;
	reg.mode = UFFDIO_REGISTER_MODE_MISSING;
	CHECK(ioctl(uffd, UFFDIO_REGISTER, &reg) == 0, "UFFDIO_REGISTER: %s",
	      std::strerror(errno));

	kyra_irq_count rec = {};
	Reader a{n.fd, held}, b{n.fd, &rec};
	pthread_t ta, tb;
	CHECK(pthread_create(&ta, nullptr, read_once, &a) == 0, "thread A");
	pollfd p = {uffd, POLLIN, 0};
	const bool faulted = poll(&p, 1, 2000) == 1;	// A took the count, its copy waits
	pthread_create(&tb, nullptr, read_once, &b);
	const bool b_asleep = !finished_within(b, 200);
	munmap(held, page);
	close(uffd);			// A's copy fails: the count goes back
	const bool a_done = finished_within(a, 2000);
	const bool b_woken = finished_within(b, 2000);
	if (!b_woken)
		guest::start_timer(n.fd);	// the next interrupt ends B's wait
	pthread_join(ta, nullptr);
	pthread_join(tb, nullptr);
	guest::stop_timer(n.fd);
	CHECK(faulted, "the first read's copy did not wait on its page");
	CHECK(b_asleep, "the second read did not wait (%zd, %s)", b.result, std::strerror(b.err));
	CHECK(a_done && a.result < 0 && a.err == EFAULT, "first read: %zd, %s, want EFAULT",
	      a.result, std::strerror(a.err));
	CHECK(b_woken, "a count given back; the second reader still asleep 2 s later");
	CHECK(b.result == sizeof(rec) && rec.count >= 1, "second read: %zd, count %llu",
	      b.result, static_cast<unsigned long long>(rec.count));
	return true;
}

const guest::Case cases[] = {
	{"nothing_to_read_without_interrupts", nothing_to_read_without_interrupts},
	{"read_blocks_until_an_interrupt", read_blocks_until_an_interrupt},
	{"poll_select_epoll", poll_select_epoll},
	{"counts_every_raised_interrupt", counts_every_raised_interrupt},
	{"list_takes_a_sample", list_takes_a_sample},
	{"count_given_back_wakes_a_reader", count_given_back_wakes_a_reader},
};

} // namespace

int main(int argc, char **argv)
{
	return guest::run(cases, argc, argv);
}
