// SPDX-License-Identifier: GPL-2.0-only
//
// kyra_fail_nth: one operation on the driver with the kernel's N-th
// fault-injectable call in this thread made to fail (a slab or page
// allocation or a user copy, /proc/thread-self/fail-nth), for
// 59-alloc-faults, which raises N until the fault is no longer reached.
//
//   kyra_fail_nth N load MODULE.ko    finit_module() of the file
//   kyra_fail_nth N bind DEVICE       DEVICE (0000:00:04.0) to the driver
//                                     through its sysfs bind file: the
//                                     probe runs in this thread
//   kyra_fail_nth N open NODE         open(); when open, whether the
//                                     interrupt handler was attached
//                                     (registering is EIO without it)
//   kyra_fail_nth N setup NODE        a scan's set-up of 4 ticks: one that
//                                     failed left no scan, or (EFAULT on
//                                     the write-back) one that runs; one set
//                                     up runs and gives its 4 records
//   kyra_fail_nth N read-scan NODE    the read of a finished scan's records:
//                                     those a failed read left are read
//                                     after it, all 4 in all
//   kyra_fail_nth N read-count NODE   the counting read after timer
//                                     interrupts: a failed one leaves the
//                                     count for the next
//   kyra_fail_nth N list NODE         a command list of two register reads
//
// Everything the operation needs is set up before N is armed, and N is
// disarmed as soon as the call returns.  Prints one line:
//   STEP n=N fault=injected|unused result=ok|ENOMEM|... [more]
// and exits 1 when the operation's own check after the call failed.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "fuzz_guest.h"

using namespace guest;

namespace {

const char kSynopsis[] = "kyra_fail_nth N load|bind|open|setup|read-scan|read-count|list ARG";
const char kBindFile[] = "/sys/bus/pci/drivers/" KYRA_CHRDEV_NAME "/bind";

constexpr unsigned kTicks = 4;

// The thread's fail-nth: armed with N, disarmed with whether the N-th
// call came.  Opened before arming, so that its own open is not counted.
class FailNth {
public:
	FailNth()
	{
		fd_ = open("/proc/thread-self/fail-nth", O_RDWR);
		if (fd_ < 0)
			die("/proc/thread-self/fail-nth: %s", std::strerror(errno));
	}
	void arm(unsigned n)
	{
		std::string s = std::to_string(n);

		if (pwrite(fd_, s.c_str(), s.size(), 0) != static_cast<ssize_t>(s.size()))
			die("arming fail-nth: %s", std::strerror(errno));
	}
	// True when the fault was injected: the count reads 0.  The read's
	// own copy-out counts while the count is not 0, so a count of 1 left
	// fails it (EFAULT): unused too.
	bool disarm()
	{
		char buf[32] = {};
		ssize_t n = pread(fd_, buf, sizeof(buf) - 1, 0);
		bool injected = n > 0 && std::strtoul(buf, nullptr, 10) == 0;

		// Its copy-in counts too: EFAULT when it was the N-th, which
		// leaves the count at 0 all the same.
		if (pwrite(fd_, "0", 1, 0) != 1 && errno != EFAULT)
			die("disarming fail-nth: %s", std::strerror(errno));
		return injected;
	}

private:
	int fd_;
};

struct Outcome {
	int err = 0;
	bool injected = false;
	std::string more;	// what the operation's check found
	bool ok = true;		// its check held
};

// Runs call with the N-th fault armed; its errno (0 for success).
template <typename F> int armed(FailNth &f, unsigned n, Outcome &o, F call)
{
	f.arm(n);
	int err = call() < 0 ? errno : 0;
	o.injected = f.disarm();
	o.err = err;
	return err;
}

Outcome op_load(FailNth &f, unsigned n, const char *path)
{
	Outcome o;
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		die("%s: %s", path, std::strerror(errno));
	armed(f, n, o, [&] { return syscall(SYS_finit_module, fd, "", 0); });
	close(fd);
	return o;
}

Outcome op_bind(FailNth &f, unsigned n, const char *dev)
{
	Outcome o;
	int fd = open(kBindFile, O_WRONLY | O_CLOEXEC);

	if (fd < 0)
		die("%s: %s", kBindFile, std::strerror(errno));
	armed(f, n, o, [&] { return write(fd, dev, std::strlen(dev)); });
	close(fd);
	return o;
}

Outcome op_open(FailNth &f, unsigned n, int node)
{
	Outcome o;
	int fd = -1;

	if (armed(f, n, o, [&] { return fd = open_node(node); }))
		return o;
	int reg = register_process(fd, getpid());
	o.more = std::string("irq=") + (reg == EIO ? "no" : "yes");
	o.ok = reg == 0 || reg == EIO;
	if (!o.ok)
		o.more += " register=" + errno_str(reg);
	close(fd);
	return o;
}

void scan_block(uint16_t *w)
{
	std::memset(w, 0, KYRA_SCAN_SETUP_WORDS * sizeof(*w));
	w[0] = 1;		// one channel
	w[2] = 1000;		// 1 ms
	w[4] = kTicks;		// ticks
	w[6] = 16;		// buffer
	w[8] = kTicks;		// readable when all are in
	w[9] = KYRA_SCAN_TRIG_NOW;
	w[14] = KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_TIMER, 0, 0, 0);
}

// Starts the scan set up on fd and waits for its kTicks records.
bool run_scan(int fd, std::string &why)
{
	uint16_t one = 0;
	struct pollfd p = { fd, POLLIN, 0 };
	int err = command(fd, IOCTL_SCAN_START, &one);

	if (err) {
		why = "start=" + errno_str(err);
		return false;
	}
	if (poll(&p, 1, 10000) != 1) {
		why = "no records within 10 s";
		return false;
	}
	return true;
}

// Reads records until the scan's end; how many.
unsigned read_records(int fd, size_t rec_bytes, std::string &why)
{
	std::vector<char> buf(rec_bytes * kTicks * 2);
	unsigned got = 0;
	ssize_t r;

	while ((r = read(fd, buf.data(), buf.size())) > 0)
		got += r / rec_bytes;
	if (r < 0)
		why = "read=" + errno_str(errno);
	return got;
}

Outcome op_setup(FailNth &f, unsigned n, int node)
{
	Outcome o;
	int fd = open_or_die(node);
	uint16_t w[KYRA_SCAN_SETUP_WORDS];

	scan_block(w);
	int err = armed(f, n, o, [&] { return ioctl(fd, IOCTL_SCAN_SETUP, w); });
	// Set up or not: a failed block read or allocation sets up nothing, a
	// failed write-back (EFAULT) leaves the scan set up.
	uint16_t status[KYRA_SCAN_STATUS_WORDS] = {};
	int serr = command(fd, IOCTL_SCAN_STATUS, status);
	if (serr || status[0] != KYRA_SCAN_STATE_READY) {
		o.more = "state=" + (serr ? errno_str(serr) : std::to_string(status[0]));
		o.ok = err && !serr && status[0] == KYRA_SCAN_STATE_IDLE;
	} else {
		std::string why;
		unsigned got = 0;

		if (run_scan(fd, why))
			got = read_records(fd, KYRA_SCAN_RECORD_BYTES(1), why);
		o.more = "records=" + std::to_string(got) + (why.empty() ? "" : " " + why);
		o.ok = (!err || err == EFAULT) && got == kTicks && why.empty();
	}
	close(fd);
	return o;
}

Outcome op_read_scan(FailNth &f, unsigned n, int node)
{
	Outcome o;
	int fd = open_or_die(node);
	uint16_t w[KYRA_SCAN_SETUP_WORDS];
	std::string why;
	const size_t rec = KYRA_SCAN_RECORD_BYTES(1);
	std::vector<char> buf(rec * kTicks);

	scan_block(w);
	int err = command(fd, IOCTL_SCAN_SETUP, w);
	if (err)
		die("scan set-up: %s", errno_str(err).c_str());
	if (!run_scan(fd, why))
		die("scan: %s", why.c_str());
	ssize_t r = -1;
	armed(f, n, o, [&] { return r = read(fd, buf.data(), buf.size()); });
	unsigned got = r > 0 ? r / rec : 0;
	got += read_records(fd, rec, why);
	o.more = "records=" + std::to_string(got) + (why.empty() ? "" : " " + why);
	o.ok = got == kTicks && why.empty();
	close(fd);
	return o;
}

Outcome op_read_count(FailNth &f, unsigned n, int node)
{
	Outcome o;
	int fd = open_or_die(node, O_RDWR | O_NONBLOCK);
	struct kyra_irq_count rec = {}, again = {};
	static volatile uint64_t signals;

	catch_sigusr1(&signals);	// each interrupt signals the registered
	int err = register_process(fd, getpid());
	if (!err)
		err = start_timer(fd);
	if (err)
		die("register and start the timer: %s", errno_str(err).c_str());
	sleep_ms(20);
	stop_timer(fd);
	sleep_ms(10);	// the last interrupt's count is in
	armed(f, n, o, [&] { return read(fd, &rec, sizeof(rec)); });
	// After a failed read the count is all there for the next one; after
	// a good one nothing is left.
	ssize_t r = read(fd, &again, sizeof(again));
	uint64_t total = (o.err ? 0 : rec.count) + (r > 0 ? again.count : 0);
	o.more = "count=" + std::to_string(total);
	o.ok = total > 0 && (o.err ? r == sizeof(again) : r < 0 && errno == EAGAIN);
	close(fd);
	return o;
}

Outcome op_list(FailNth &f, unsigned n, int node)
{
	Outcome o;
	int fd = open_or_die(node);
	const uint16_t nr = IOCTL_READ_REGISTER & 0xFFu;
	uint16_t w[6] = { 6, 0, KYRA_LIST_ENTRY(nr, 1, 0), 0, KYRA_LIST_ENTRY(nr, 1, 0), 0 };

	if (!armed(f, n, o, [&] { return ioctl(fd, IOCTL_RUN_LIST, w); })) {
		o.more = "done=" + std::to_string(w[1]);
		o.ok = w[1] == 2;
	}
	close(fd);
	return o;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 4)
		usage(kSynopsis);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	unsigned n = std::strtoul(argv[1], nullptr, 10);
	std::string op = argv[2];
	const char *arg = argv[3];
	FailNth f;
	Outcome o;

	if (n == 0)
		usage(kSynopsis);
	if (op == "load")
		o = op_load(f, n, arg);
	else if (op == "bind")
		o = op_bind(f, n, arg);
	else if (op == "open")
		o = op_open(f, n, std::atoi(arg));
	else if (op == "setup")
		o = op_setup(f, n, std::atoi(arg));
	else if (op == "read-scan")
		o = op_read_scan(f, n, std::atoi(arg));
	else if (op == "read-count")
		o = op_read_count(f, n, std::atoi(arg));
	else if (op == "list")
		o = op_list(f, n, std::atoi(arg));
	else
		usage(kSynopsis);
	std::printf("STEP n=%u fault=%s result=%s%s%s\n", n, o.injected ? "injected" : "unused",
		    errno_str(o.err).c_str(), o.more.empty() ? "" : " ", o.more.c_str());
	return o.ok ? 0 : 1;
}
