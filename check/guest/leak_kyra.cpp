// SPDX-License-Identifier: GPL-2.0-only
//
// leak_kyra NODE ROUNDS [PERIOD_US]: registration of a child that then
// exits, ROUNDS times, with the board timer interrupting every PERIOD_US
// (default 1000; 0: off) so that deliveries reach the child, its zombie and
// its vanished pid.  Each round: start a child (SIGUSR1 ignored), register
// its pid, let it exit, reap it.
//
// Compares, before and after (after a settle), the number of allocated
// `pid` slab objects (/sys/kernel/slab/pid/objects, else /proc/slabinfo)
// and the module's reference count (/sys/module/kyra_PCI_LNX/refcnt).
// Slab counts carry noise from the rest of the system, so the check is
// that they do not grow with the rounds: a leak of one struct pid per
// registration would add ROUNDS objects.  Prints "LEAK ..." and exits 1
// on growth, a wrong reference count or a failed call.

#include <sched.h>

#include "fuzz_guest.h"

using namespace guest;

namespace {

long long read_number(const char *path)
{
	FILE *f = std::fopen(path, "r");
	long long v = -1;

	if (f) {
		if (std::fscanf(f, "%lld", &v) != 1)
			v = -1;
		std::fclose(f);
	}
	return v;
}

// Allocated objects of the pid cache, or -1 when neither source has it.
long long pid_objects()
{
	long long v = read_number("/sys/kernel/slab/pid/objects");
	char line[512], name[64];
	long long active;

	if (v >= 0)
		return v;
	FILE *f = std::fopen("/proc/slabinfo", "r");
	if (!f)
		return -1;
	while (std::fgets(line, sizeof(line), f))
		if (std::sscanf(line, "%63s %lld", name, &active) == 2 && !std::strcmp(name, "pid")) {
			v = active;
			break;
		}
	std::fclose(f);
	return v;
}

long long refcnt()
{
	return read_number("/sys/module/kyra_PCI_LNX/refcnt");
}

alignas(16) char child_stack[64 * 1024];

// The child: waits for its byte on the pipe, then exits.
int wait_then_exit(void *arg)
{
	int fd = *static_cast<int *>(arg);
	char c;

	while (read(fd, &c, 1) < 0)
		;
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 3 || argc > 4)
		usage("leak_kyra NODE ROUNDS [PERIOD_US]");
	int node = std::atoi(argv[1]);
	long rounds = std::atol(argv[2]);
	unsigned int period_us = argc == 4 ? static_cast<unsigned int>(std::atoi(argv[3])) : 1000;

	signal(SIGUSR1, SIG_IGN);	// inherited: a signalled child still exits on its own
	sleep_ms(200);
	long long slab0 = pid_objects(), ref0 = refcnt();
	if (slab0 < 0 || ref0 < 0)
		die("no pid slab count (%lld) or module refcnt (%lld)", slab0, ref0);

	int fd = open_or_die(node);
	long long ref_open = refcnt();
	if (period_us && start_timer(fd, period_us))
		die("start the timer: %s", std::strerror(errno));

	int go[2];
	if (pipe(go))
		die("pipe: %s", std::strerror(errno));
	long long peak = slab0;
	uint64_t start = now_ns();
	for (long r = 0; r < rounds; r++) {
		// A child process that shares our memory and descriptors: a
		// process of its own (pid, struct pid, exit, reaping) without
		// the cost of copying the address space 10,000 times.
		pid_t pid = clone(wait_then_exit, child_stack + sizeof(child_stack),
				  CLONE_VM | CLONE_FILES | SIGCHLD, &go[0]);
		if (pid < 0)
			die("clone: %s", std::strerror(errno));
		int err = register_process(fd, pid);
		if (err)
			die("round %ld: register child %d: %s", r, static_cast<int>(pid), errno_str(err).c_str());
		char c = 1;
		if (write(go[1], &c, 1) != 1)	// the child exits
			die("write: %s", std::strerror(errno));
		if (!reap(pid, "child"))
			die("round %ld: child", r);
		if (r % 1000 == 999) {
			long long now = pid_objects();

			peak = now > peak ? now : peak;
		}
	}
	uint64_t elapsed = now_ns() - start;

	// The last registration names a reaped child: interrupts go on,
	// acknowledged and unsignalled, until the node is closed.
	if (period_us)
		stop_timer(fd);
	close(fd);

	// Freed pids go back to the slab after an RCU grace period.
	long long slab1 = pid_objects(), ref1 = refcnt();
	// The cache keeps partly used slabs around (a few hundred objects of
	// noise); one leaked pid per registration would add ROUNDS.
	long long allowed = 64 + rounds / 4;
	for (int i = 0; i < 30 && slab1 - slab0 > allowed; i++) {
		sleep_ms(100);
		slab1 = pid_objects();
	}
	ref1 = refcnt();

	std::printf("LEAK rounds=%ld elapsed_ms=%llu pid-objects start=%lld peak=%lld end=%lld allowed-growth=%lld"
		    " refcnt start=%lld open=%lld end=%lld\n",
		    rounds, static_cast<unsigned long long>(elapsed / 1000000), slab0, peak, slab1, allowed,
		    ref0, ref_open, ref1);
	int status = 0;
	if (slab1 - slab0 > allowed) {
		std::fprintf(stderr, "FAIL: pid objects grew by %lld over %ld rounds\n", slab1 - slab0, rounds);
		status = 1;
	}
	if (ref1 != ref0 || ref_open <= ref0) {
		std::fprintf(stderr, "FAIL: module refcnt %lld before, %lld open, %lld after\n", ref0,
			     ref_open, ref1);
		status = 1;
	}
	return status;
}
