// SPDX-License-Identifier: GPL-2.0-only
// Interrupt delivery in a real kernel: the board's timer at 1 kHz raises
// real interrupts, the driver's handler acknowledges them at the bridge
// and signals the registered process.  Run as root with one virtual board.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <linux/capability.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

#include "guest_check.h"

namespace {

volatile sig_atomic_t signals;

void count_signal(int)
{
	signals = signals + 1;
}

constexpr long long intcsr_enables = 0x41; // local interrupt 1 and PCI enable

// The node, with this process counting its SIGUSR1s from zero.
struct Node : guest::Node {
	Node()
	{
		struct sigaction sa {};
		sa.sa_handler = count_signal;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGUSR1, &sa, nullptr);
		signals = 0;
	}
};

// Signals that arrive in a quiet period after the timer was stopped.
int late_signals()
{
	guest::sleep_ms(50);
	const int before = signals;
	guest::sleep_ms(200);
	return signals - before;
}

bool signals_at_1khz()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register own pid: %s",
	      std::strerror(errno));
	const long long intcsr = guest::board_stat(0, "intcsr");
	CHECK((intcsr & intcsr_enables) == intcsr_enables,
	      "INTCSR 0x%llx after registering: interrupt not enabled", intcsr);
	const long long raised0 = guest::board_stat(0, "raised");
	guest::start_timer(n.fd);
	guest::sleep_ms(1000);
	guest::stop_timer(n.fd);
	const long long raised = guest::board_stat(0, "raised") - raised0;
	const int got = signals;
	std::printf("    1 s at 1 kHz: %lld interrupts raised, %d signals\n", raised, got);
	CHECK(raised >= 970 && raised <= 1030, "%lld interrupts raised in 1 s", raised);
	CHECK(got >= 950 && got <= raised, "%d signals for %lld interrupts", got, raised);
	const int late = late_signals();
	CHECK(late == 0, "%d signals after the timer stopped", late);
	return true;
}

bool disable_stops_signals()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register own pid");
	guest::start_timer(n.fd);
	guest::sleep_ms(200);
	CHECK(guest::command(n.fd, IOCTL_DISABLE_INTERRUPTS, nullptr) == 0, "disable");
	const long long intcsr = guest::board_stat(0, "intcsr");
	CHECK((intcsr & intcsr_enables) == 0, "INTCSR 0x%llx after disabling", intcsr);
	CHECK(signals > 100, "only %d signals before disabling", static_cast<int>(signals));
	const int late = late_signals();
	CHECK(late == 0, "%d signals while disabled (timer running)", late);
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register again");
	const int before = signals;
	guest::sleep_ms(200);
	CHECK(signals - before > 100, "only %d signals after registering again",
	      signals - before);
	return true;
}

// How often the kernel ran the handlers of the line the driver's handler is
// on (its /proc/interrupts row, all processors); -1 if there is none.
long long line_deliveries()
{
	FILE *f = std::fopen("/proc/interrupts", "r");
	char line[1024];
	long long total = -1;

	if (!f)
		return -1;
	while (total < 0 && std::fgets(line, sizeof(line), f)) {
		if (!std::strstr(line, KYRA_CHRDEV_NAME) || !std::strchr(line, ':'))
			continue;
		total = 0;
		char *p = std::strchr(line, ':') + 1;
		for (;;) {
			char *end;
			const long long v = std::strtoll(p, &end, 10);
			if (end == p)
				break;
			total += v;
			p = end;
		}
	}
	std::fclose(f);
	return total;
}

// Fault: the board's line was delivered again while a handler thread (every
// handler on a real-time kernel) had yet to acknowledge the request, so the
// handlers ran twice for one interrupt.  The line stays masked until the
// thread is done: one run per interrupt raised, on every kernel.
bool one_run_per_interrupt()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register own pid");
	const long long runs0 = line_deliveries();
	const long long raised0 = guest::board_stat(0, "raised");
	guest::start_timer(n.fd);
	guest::sleep_ms(1000);
	guest::stop_timer(n.fd);
	guest::sleep_ms(50);
	const long long runs = line_deliveries() - runs0;
	const long long raised = guest::board_stat(0, "raised") - raised0;
	std::printf("    1 s at 1 kHz: %lld interrupts raised, the line's handlers ran %lld "
		    "times\n", raised, runs);
	CHECK(runs0 >= 0, "no line of %s in /proc/interrupts", KYRA_CHRDEV_NAME);
	CHECK(raised >= 900, "only %lld interrupts raised in 1 s", raised);
	CHECK(runs <= raised + 2, "the handlers ran %lld times for %lld interrupts", runs, raised);
	return true;
}

// Interrupts keep being acknowledged (INTCSR written by the handler) while
// nobody can be signalled: no fault, and no signal to anybody else.  The
// counters are read once the timer has stopped and the handler has run for
// the last interrupt (on a real-time kernel that is a thread, which may
// still be pending when the timer stops): read while the timer runs, they
// would be apart by whatever was raised between the two reads.
bool run_unreceived(Node &n, const char *what)
{
	const long long writes0 = guest::board_stat(0, "intcsr_writes");
	const long long raised0 = guest::board_stat(0, "raised");
	guest::start_timer(n.fd);
	guest::sleep_ms(300);
	guest::stop_timer(n.fd);
	guest::sleep_ms(50);
	const long long raised = guest::board_stat(0, "raised") - raised0;
	const long long writes = guest::board_stat(0, "intcsr_writes") - writes0;
	CHECK(raised >= 250, "%s: only %lld interrupts raised in 0.3 s", what, raised);
	CHECK(writes >= raised - 2 && writes <= raised + 2,
	      "%s: %lld acknowledgements for %lld interrupts", what, writes, raised);
	CHECK(signals == 0, "%s: %d signals reached this process", what,
	      static_cast<int>(signals));
	return true;
}

bool registered_process_exited()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	guest::HeldChild child;
	CHECK(child.pid > 0, "pipe or fork: %s", std::strerror(errno));
	CHECK(guest::register_process(n.fd, child.pid) == 0, "register child: %s",
	      std::strerror(errno));
	child.release();
	return run_unreceived(n, "after the registered child exited");
}

bool registered_pid_without_process()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	const pid_t p = guest::unused_pid();
	CHECK(p > 0, "no unused process id");
	CHECK(guest::register_process(n.fd, p) == 0, "register pid %d: %s", p,
	      std::strerror(errno));
	return run_unreceived(n, "pid without a process");
}

// Release with interrupts enabled: the bridge interrupt ends up disabled,
// and the next open starts with nobody registered.
bool close_disables()
{
	{
		Node n;
		CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
		CHECK(guest::register_process(n.fd, getpid()) == 0, "register own pid");
		guest::start_timer(n.fd);
		guest::sleep_ms(100);
		close(n.fd); // timer still running
		n.fd = -1;
		const long long intcsr = guest::board_stat(0, "intcsr");
		CHECK((intcsr & intcsr_enables) == 0, "INTCSR 0x%llx after close", intcsr);
	}
	Node again;
	CHECK(again.fd >= 0, "reopen: %s", std::strerror(errno));
	const int late = late_signals();
	CHECK(late == 0, "%d signals after reopening, nobody registered", late);
	return true;
}

// A thread's id registered (16-bit word, then the full id) names its
// process: the signals go on after that thread has ended.
bool thread_id_names_its_process()
{
	for (const bool wide : {false, true}) {
		Node n;
		CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
		std::mutex m;
		std::condition_variable cv;
		pid_t tid = 0;
		bool done = false;
		std::thread t([&] {
			std::unique_lock<std::mutex> l(m);
			tid = static_cast<pid_t>(syscall(SYS_gettid));
			cv.notify_all();
			cv.wait(l, [&] { return done; });
		});
		int err;
		{
			std::unique_lock<std::mutex> l(m);
			cv.wait(l, [&] { return tid != 0; });
			uint16_t w[2] = { static_cast<uint16_t>(tid),
					  static_cast<uint16_t>(tid >> 16) };
			err = wide ? guest::command(n.fd, IOCTL_REGISTER_PROCESS_WIDE, w)
				   : guest::register_process(n.fd, tid);
			done = true;
			cv.notify_all();
		}
		t.join();
		const char *what = wide ? "wide" : "16-bit";
		CHECK(err == 0, "%s registration of thread %d: %s", what, tid,
		      std::strerror(err));
		signals = 0;
		guest::start_timer(n.fd);
		guest::sleep_ms(300);
		guest::stop_timer(n.fd);
		guest::sleep_ms(50);
		CHECK(signals >= 100, "%s registration of thread %d: %d signals in 0.3 s "
		      "after the thread ended", what, tid, static_cast<int>(signals));
	}
	return true;
}

// A registrant of another user that holds CAP_KILL: kill(2) would let it
// signal this root process, a delivery would not (the registrant's ids
// decide there): the registration is refused with EPERM up front instead
// of being accepted and never delivered.
bool cap_kill_alone_refused()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	CHECK(getuid() == 0, "must run as root");
	const pid_t parent = getpid();
	const pid_t child = fork();
	CHECK(child >= 0, "fork: %s", std::strerror(errno));
	if (child == 0) {
		__user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
		__user_cap_data_struct d[2] = {};

		d[0].effective = d[0].permitted = 1u << CAP_KILL;
		if (prctl(PR_SET_KEEPCAPS, 1) || setresgid(1000, 1000, 1000) ||
		    setresuid(1000, 1000, 1000) || syscall(SYS_capset, &h, d))
			_exit(100);
		if (kill(parent, 0))
			_exit(101);	/* CAP_KILL is not in force */
		_exit(guest::register_process(n.fd, parent));
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status), "registrant");
	const int err = WEXITSTATUS(status);
	CHECK(err < 100, "the registrant of uid 1000 with CAP_KILL not set up (%d)", err);
	if (err == 0) {
		signals = 0;
		guest::start_timer(n.fd);
		guest::sleep_ms(300);
		guest::stop_timer(n.fd);
		guest::sleep_ms(50);
		CHECK(false, "registration by uid 1000 with CAP_KILL accepted; %d signals "
		      "in 0.3 s", static_cast<int>(signals));
	}
	CHECK(err == EPERM, "registration by uid 1000 with CAP_KILL: %s, want EPERM",
	      std::strerror(err));
	return true;
}

const guest::Case cases[] = {
	{"signals-at-1khz", signals_at_1khz},
	{"disable-stops-signals", disable_stops_signals},
	{"one-run-per-interrupt", one_run_per_interrupt},
	{"registered-process-exited", registered_process_exited},
	{"registered-pid-without-process", registered_pid_without_process},
	{"close-disables-interrupt", close_disables},
	{"thread-id-names-its-process", thread_id_names_its_process},
	{"cap-kill-alone-refused", cap_kill_alone_refused},
};

} // namespace

GUEST_TEST_MAIN(cases)
