// SPDX-License-Identifier: GPL-2.0-only
// Interrupt delivery at the device's edges, in a real kernel: a board that
// vanishes, a target that changes its ids after registration, who the
// signal claims to come from, multi-threaded receivers, process ids above
// 16 bits, and close on a shared level-triggered line.  Run as root; each
// case names the board set-up it needs (see check/suites/check/55-irq.sh).
#include <csignal>
#include <fstream>
#include <grp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "guest_check.h"

namespace {

volatile sig_atomic_t signals;

void count_signal(int)
{
	signals = signals + 1;
}

void count_signals()
{
	struct sigaction sa {};
	sa.sa_handler = count_signal;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, nullptr);
	signals = 0;
}

struct Node : guest::Node {
	Node() : guest::Node(O_RDWR) {}
};

int register_wide(int fd, pid_t pid)
{
	uint16_t w[2] = { static_cast<uint16_t>(pid), static_cast<uint16_t>(pid >> 16) };

	return guest::command(fd, IOCTL_REGISTER_PROCESS_WIDE, w);
}

bool write_file(const char *path, const std::string &text)
{
	std::ofstream f(path);
	f << text;
	f.flush();
	return static_cast<bool>(f);
}

long long read_number(const char *path)
{
	std::ifstream f(path);
	long long v = -1;
	f >> v;
	return v;
}

// A forked helper that obeys one-character commands and answers each with
// an int: 'c' its signal count since the last 'c', 'q' exits.  act()
// handles the others.
struct Helper {
	pid_t pid = -1;
	int to = -1, from = -1;

	template <class Setup, class Act> Helper(Setup setup, Act act)
	{
		int down[2], up[2];
		if (pipe(down) != 0 || pipe(up) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			close(down[1]);
			close(up[0]);
			count_signals();
			int reply = setup();
			for (;;) {
				if (write(up[1], &reply, sizeof(reply)) != sizeof(reply))
					_exit(1);
				char c;
				ssize_t n;
				while ((n = read(down[0], &c, 1)) < 0 && errno == EINTR)
					;
				if (n != 1 || c == 'q')
					_exit(0);
				if (c == 'c') {
					reply = signals;
					signals = 0;
				} else {
					reply = act(c);
				}
			}
		}
		close(down[0]);
		close(up[1]);
		to = down[1];
		from = up[0];
	}
	Helper(const Helper &) = delete;
	Helper &operator=(const Helper &) = delete;
	~Helper()
	{
		if (pid <= 0)
			return;
		ask('q');
		close(to);
		close(from);
		waitpid(pid, nullptr, 0);
	}
	// The answer to setup (first call) or to a command; -9999 if it died.
	int reply()
	{
		int v;
		return read(from, &v, sizeof(v)) == sizeof(v) ? v : -9999;
	}
	int ask(char c)
	{
		if (write(to, &c, 1) != 1)
			return -9999;
		return c == 'q' ? 0 : reply();
	}
};

// Fault: the handler took a status of all ones (a board that has gone)
// for its own interrupt and signalled the registrant for every interrupt
// of the foreign device on the line.  Board 0 with foreign_irq_hz=2000.
bool vanished_board()
{
	const char *gone = "/sys/kernel/debug/kyra_vboard/0/gone";
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	count_signals();
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register own pid");
	const long long foreign0 = guest::board_stat(-1, "foreign_raised");
	CHECK(write_file(gone, "1"), "cannot switch the board off (%s)", gone);
	uint16_t word = 0;
	guest::read_register(n.fd, 0, &word);
	guest::sleep_ms(1000);
	const int got = signals;
	const long long foreign = guest::board_stat(-1, "foreign_raised") - foreign0;
	CHECK(write_file(gone, "0"), "cannot switch the board on again");
	std::printf("    board gone for 1 s: identification word 0x%04x, %lld foreign "
		    "interrupts, %d signals\n", word, foreign, got);
	CHECK(word == 0xFFFF, "the vanished board's register 0 reads 0x%04x", word);
	CHECK(foreign >= 1000, "only %lld foreign interrupts in 1 s", foreign);
	CHECK(got == 0, "%d signals while the board was gone", got);

	// Back, it works as before.
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register again");
	guest::start_timer(n.fd);
	guest::sleep_ms(300);
	guest::stop_timer(n.fd);
	CHECK(signals > 200, "only %d signals in 0.3 s after the board returned",
	      static_cast<int>(signals));
	return true;
}

// Fault: the right to signal was checked only at registration.  A user
// registers its own child; the child then makes itself fully root (as a
// setuid-root program would); kill() by the user now fails with EPERM, and
// so must the driver's signals.
bool permission_rechecked()
{
	constexpr uid_t user = 1000;
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	// The child: the user's, with a saved id of root (a setuid-root
	// program before it calls setuid(0)); 'u' makes it fully root.
	Helper child([] { return setresuid(user, user, 0) == 0 ? 0 : errno; },
		     [](char c) { return c == 'u' && setresuid(0, 0, 0) == 0 ? 0 : -1; });
	CHECK(child.pid > 0 && child.reply() == 0, "the child could not become the user's");
	const pid_t target = child.pid;
	// The user, on the same open file: registers the child, and later
	// tries kill() on it ('k' answers errno).
	const int fd = n.fd;
	Helper registrant(
		[fd, target] {
			if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
			    setresuid(user, user, user) != 0)
				return -1;
			return guest::register_process(fd, target);
		},
		[target](char c) { return c == 'k' ? (kill(target, 0) == 0 ? 0 : errno) : -1; });
	CHECK(registrant.pid > 0, "fork: %s", std::strerror(errno));
	const int reg = registrant.reply();
	CHECK(reg == 0, "the user's registration of its child: %d", reg);

	guest::start_timer(n.fd);
	guest::sleep_ms(300);
	const int before = child.ask('c');
	CHECK(child.ask('u') == 0, "the child could not make itself root");
	const int kill_err = registrant.ask('k');
	child.ask('c');
	guest::sleep_ms(1000);
	const int after = child.ask('c');
	guest::stop_timer(n.fd);
	std::printf("    the user's child: %d signals in 0.3 s; root: kill() by the user %s, "
		    "%d signals in 1 s\n", before, kill_err ? std::strerror(kill_err) : "allowed",
		    after);
	CHECK(before > 200, "the registered child got only %d signals in 0.3 s", before);
	CHECK(kill_err == EPERM, "kill() of the root child by the user: %s, want EPERM",
	      kill_err ? std::strerror(kill_err) : "allowed");
	CHECK(after == 0, "%d signals reached the root process in 1 s", after);
	return true;
}

volatile sig_atomic_t foreign_code, foreign_sender;

void note_origin(int, siginfo_t *si, void *)
{
	signals = signals + 1;
	if (si->si_code != SI_KERNEL)
		foreign_code = foreign_code + 1;
	if (si->si_pid != 0 || si->si_uid != 0)
		foreign_sender = foreign_sender + 1;
}

// Fault: the signal was sent as a user's (SI_USER), naming whatever task
// the interrupt happened to hit as its sender.
bool signal_from_the_kernel()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	struct sigaction sa {};
	sa.sa_sigaction = note_origin;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, nullptr);
	signals = foreign_code = foreign_sender = 0;
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register own pid");
	guest::start_timer(n.fd);
	guest::sleep_ms(500);
	guest::stop_timer(n.fd);
	std::printf("    %d signals in 0.5 s: %d not SI_KERNEL, %d naming a sender\n",
		    static_cast<int>(signals), static_cast<int>(foreign_code),
		    static_cast<int>(foreign_sender));
	CHECK(signals > 400, "only %d signals in 0.5 s", static_cast<int>(signals));
	CHECK(foreign_code == 0, "%d of %d signals with si_code other than SI_KERNEL",
	      static_cast<int>(foreign_code), static_cast<int>(signals));
	CHECK(foreign_sender == 0, "%d of %d signals named a sender",
	      static_cast<int>(foreign_sender), static_cast<int>(signals));
	return true;
}

int worker_count;

void *count_for_500ms(void *)
{
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
	signals = 0;
	guest::sleep_ms(500);
	worker_count = signals;
	return nullptr;
}

// Fault: the signal went to the main thread only.  Here the main thread
// blocks SIGUSR1 and a second thread accepts it.
bool main_thread_blocks()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	count_signals();
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	CHECK(guest::register_process(n.fd, getpid()) == 0, "register own pid");
	pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
	guest::start_timer(n.fd);
	pthread_t t;
	CHECK(pthread_create(&t, nullptr, count_for_500ms, nullptr) == 0, "pthread_create");
	pthread_join(t, nullptr);
	guest::stop_timer(n.fd);
	// What stayed pending for the main thread, if anything, goes now.
	sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
	std::printf("    main thread blocking SIGUSR1: %d signals taken by the other thread "
		    "in 0.5 s\n", worker_count);
	CHECK(worker_count > 400, "the thread accepting SIGUSR1 took %d signals in 0.5 s",
	      worker_count);
	return true;
}

int report_fd = -1;
volatile sig_atomic_t controls;

void count_control(int)
{
	controls = controls + 1;
}

void *report_after_500ms(void *)
{
	guest::sleep_ms(100);	// the main thread has exited by now
	controls = 0;
	count_for_500ms(nullptr);
	int got[2] = { worker_count, controls };
	if (write(report_fd, got, sizeof(got)) != sizeof(got))
		_exit(1);
	_exit(0);
}

// The same fault: the main thread has exited while a worker remains.
bool main_thread_exited()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	int up[2];
	CHECK(pipe(up) == 0, "pipe");
	guest::start_timer(n.fd);
	const pid_t child = fork();
	if (child == 0) {
		close(up[0]);
		report_fd = up[1];
		count_signals();
		signal(SIGUSR2, count_control);
		if (guest::register_process(n.fd, getpid()) != 0)
			_exit(2);
		pthread_t t;
		if (pthread_create(&t, nullptr, report_after_500ms, nullptr) != 0)
			_exit(3);
		// The main thread ends, the process lives on (no unwinding,
		// which would run this frame's destructors in the child).
		syscall(SYS_exit, 0);
	}
	close(up[1]);
	// kill() as a control: SIGUSR2 ten times while the thread counts.
	guest::sleep_ms(200);
	for (int i = 0; i < 10; i++) {
		kill(child, SIGUSR2);
		guest::sleep_ms(20);
	}
	int reported[2] = { -1, -1 };
	const bool read_ok = read(up[0], reported, sizeof(reported)) == sizeof(reported);
	const int got = reported[0];
	close(up[0]);
	int status = 0;
	waitpid(child, &status, 0);
	guest::stop_timer(n.fd);
	CHECK(read_ok, "the child ended with status 0x%x before reporting", status);
	std::printf("    main thread exited: %d signals taken by the remaining thread in 0.5 s "
		    "(and %d of 10 sent by kill())\n", got, reported[1]);
	CHECK(reported[1] == 10, "only %d of 10 signals sent by kill() arrived", reported[1]);
	CHECK(got > 400, "the remaining thread took %d signals in 0.5 s", got);
	return true;
}

// Fault: a 16-bit word steered the signals of a process above 65535 to
// the unrelated process whose id is the word; a word that two live
// processes share names neither (EOVERFLOW).  Needs pid_max above 65536
// (64-bit kernels); where it cannot be raised the case says so and passes.
bool pid_above_16_bits()
{
	const char *pid_max_path = "/proc/sys/kernel/pid_max";
	const char *last_path = "/proc/sys/kernel/ns_last_pid";
	const long long pid_max0 = read_number(pid_max_path);
	const long long last0 = read_number(last_path);
	if (pid_max0 <= 0x10000 && !write_file(pid_max_path, "4194304")) {
		std::printf("    pid_max is %lld and cannot be raised: no process id above "
			    "65535 here\n", pid_max0);
		return true;
	}
	// A small id p, free, and p + 65536, free too.
	pid_t p = 4000;
	while (p < 30000 && !(kill(p, 0) != 0 && errno == ESRCH &&
			      kill(p + 0x10000, 0) != 0 && errno == ESRCH))
		p++;
	bool ok = false;
	{
		Node n;
		const int fd = n.fd;
		write_file(last_path, std::to_string(p - 1));
		Helper stranger([] { return 0; }, [](char) { return -1; });
		write_file(last_path, std::to_string(p + 0x10000 - 1));
		// 'n': the 16-bit command with its own id; 'w': the wide one.
		Helper high([] { return 0; }, [fd](char c) {
			return c == 'n' ? guest::register_process(fd, getpid())
					: register_wide(fd, getpid());
		});
		ok = [&] {
			CHECK(fd >= 0, "open: %s", std::strerror(errno));
			CHECK(stranger.pid == p && high.pid == p + 0x10000,
			      "processes at %d and %d, wanted %d and %d", stranger.pid, high.pid,
			      p, p + 0x10000);
			stranger.reply();
			high.reply();
			for (char how : {'n', 'w'}) {
				const int err = high.ask(how);
				CHECK(err == 0, "%s registration of pid %d: %s",
				      how == 'n' ? "16-bit" : "wide", high.pid, std::strerror(err));
				stranger.ask('c');
				high.ask('c');
				guest::start_timer(fd);
				guest::sleep_ms(500);
				guest::stop_timer(fd);
				const int to_stranger = stranger.ask('c'), to_high = high.ask('c');
				std::printf("    %s registration by pid %d: %d signals to it, %d to "
					    "pid %d\n", how == 'n' ? "16-bit" : "wide", high.pid,
					    to_high, to_stranger, stranger.pid);
				CHECK(to_stranger == 0, "pid %d, which nobody registered, got %d signals",
				      stranger.pid, to_stranger);
				CHECK(to_high > 400, "the registrant got %d signals in 0.5 s", to_high);
			}
			// From a third process the word names both: it names neither.
			const int both = guest::register_process(fd, p);
			CHECK(both == EOVERFLOW,
			      "16-bit registration of %d with pids %d and %d alive: %s", p,
			      stranger.pid, high.pid, both ? std::strerror(both) : "accepted");
			return true;
		}();
	}
	write_file(pid_max_path, std::to_string(pid_max0));
	write_file(last_path, std::to_string(last0));
	return ok;
}

// Fault: release detached the handler before it disabled the interrupt at
// the bridge; a request latched in between went unclaimed on the shared,
// level-triggered line.  Board 0 with a foreign device on its line
// (foreign_irq_hz), its timer at 5 kHz throughout 3000 open-register-close
// rounds.  The board counts the deliveries that every handler left
// asserted (the kernel's own count of unhandled interrupts starts afresh
// at each request_irq(), so at every open).
bool close_disables_first()
{
	{
		Node n;
		CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
		CHECK(guest::start_timer(n.fd, 200) == 0, "timer at 5 kHz");
		const int fd = n.fd;
		n.fd = -1;
		close(fd);	// the timer runs on
	}
	count_signals();
	const long long unacked0 = guest::board_stat(0, "unacked");
	int failed_opens = 0;
	for (int i = 0; i < 3000; i++) {
		const int fd = guest::open_node(0, O_RDWR);
		if (fd < 0) {
			failed_opens++;
			continue;
		}
		guest::register_process(fd, getpid());
		close(fd);
	}
	const long long unacked = guest::board_stat(0, "unacked") - unacked0;
	{
		Node n;	// stops the timer
	}
	std::printf("    3000 closes at 5 kHz: %lld board requests left unacknowledged, "
		    "%d signals\n", unacked, static_cast<int>(signals));
	CHECK(failed_opens == 0, "%d opens failed", failed_opens);
	CHECK(unacked0 >= 0, "no debugfs counter 'unacked'");
	CHECK(unacked == 0, "%lld board requests were left with no handler to claim them",
	      unacked);
	return true;
}

const guest::Case cases[] = {
	{"vanished-board", vanished_board},
	{"permission-rechecked", permission_rechecked},
	{"signal-from-the-kernel", signal_from_the_kernel},
	{"main-thread-blocks", main_thread_blocks},
	{"main-thread-exited", main_thread_exited},
	{"pid-above-16-bits", pid_above_16_bits},
	{"close-disables-first", close_disables_first},
};

} // namespace

int main(int argc, char **argv)
{
	return guest::run(cases, argc, argv);
}
