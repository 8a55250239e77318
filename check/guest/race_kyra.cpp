// SPDX-License-Identifier: GPL-2.0-only
//
// race_kyra: races against the KYRA-PCI driver in a real kernel.
//
//   race_kyra open NODE PROCS ROUNDS    PROCS processes open NODE at once,
//                                       ROUNDS times: exactly one wins each
//                                       round, the others get EPERM
//   race_kyra kill NODE BOARD ROUNDS    a registered child is SIGKILLed during
//                                       a 10 kHz interrupt storm; the storm
//                                       goes on, acknowledged, unsignalled
//   race_kyra kill-owner NODE BOARD ROUNDS
//                                       the same with the child owning the
//                                       node: its death closes it mid-storm
//   race_kyra close NODE BOARD ROUNDS   close during the storm: signals and
//                                       interrupts stop, the next open starts
//                                       with nobody registered
//   race_kyra swap NODE BOARD ROUNDS    registration swapped between two
//                                       processes while interrupts flow: the
//                                       replaced one gets nothing sent after
//                                       the swap
//   race_kyra hold NODE                 opens NODE and keeps it open until
//                                       killed (prints "held" once open)
//   race_kyra churn NODES SECONDS       opens and closes the listed nodes
//                                       (e.g. 1,2,3) for SECONDS; errors are
//                                       counted, never fatal
//
// BOARD is the virtual board behind NODE (its debugfs directory).  Each
// prints one "RACE ..." line with its figures and exits 0 when every check
// held.

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "fuzz_guest.h"

using namespace guest;

namespace {

constexpr unsigned int kStormUs = 100;		// 10 kHz
constexpr unsigned int kGraceMs = 20;		// a signal queued before a change is delivered by then
constexpr unsigned int kQuietMs = 60;		// then nothing more may come

constexpr int kErrSlots = 160;	// errno values counted one by one

// Waits until *counter passes `above`, for at most ms; true if it did.
bool wait_above(volatile uint64_t *counter, uint64_t above, unsigned int ms)
{
	uint64_t end = now_ns() + ms * 1000000ull;

	while (load(counter) <= above) {
		if (now_ns() > end)
			return false;
		sleep_ms(1);
	}
	return true;
}

// The board's interrupt count moves: the storm goes on (each interrupt is
// acknowledged, or the edge latch would hold the line and nothing be raised).
bool storm_flows(int board, unsigned int ms)
{
	long long a = board_stat(board, "raised");

	sleep_ms(ms);
	return board_stat(board, "raised") > a;
}

struct Barrier {
	pthread_barrier_t b;
	void init(unsigned int n)
	{
		pthread_barrierattr_t attr;

		pthread_barrierattr_init(&attr);
		pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
		pthread_barrier_init(&b, &attr, n);
	}
	void wait() { pthread_barrier_wait(&b); }
};

int race_open(int node, int procs, int rounds)
{
	Barrier *bar = shared_alloc<Barrier>();
	int *result = shared_alloc<int>(static_cast<size_t>(procs) * rounds);
	std::vector<pid_t> kids;
	int bad_rounds = 0;

	bar->init(procs);
	for (int p = 0; p < procs; p++) {
		pid_t pid = fork();

		if (pid < 0)
			die("fork: %s", std::strerror(errno));
		if (pid == 0) {
			for (int r = 0; r < rounds; r++) {
				bar->wait();
				int fd = open_node(node);

				result[r * procs + p] = fd >= 0 ? 0 : errno;
				bar->wait();	// every open was tried while the winner holds it
				if (fd >= 0)
					close(fd);
				bar->wait();
			}
			_exit(0);
		}
		kids.push_back(pid);
	}
	bool ok = true;
	for (pid_t pid : kids)
		ok = reap(pid, "opener") && ok;
	check(ok, "an opener failed");

	uint64_t eperm = 0, other = 0;
	for (int r = 0; r < rounds; r++) {
		int winners = 0;

		for (int p = 0; p < procs; p++) {
			int e = result[r * procs + p];

			winners += e == 0;
			eperm += e == EPERM;
			if (e && e != EPERM) {
				other++;
				check(false, "round %d: open gave %s", r, errno_str(e).c_str());
			}
		}
		if (winners != 1) {
			bad_rounds++;
			check(false, "round %d: %d winners", r, winners);
		}
	}
	std::printf("RACE open node=%d procs=%d rounds=%d bad-rounds=%d eperm=%llu other=%llu\n", node,
		    procs, rounds, bad_rounds, static_cast<unsigned long long>(eperm),
		    static_cast<unsigned long long>(other));
	return failures ? 1 : 0;
}

// A child that counts SIGUSR1 in shared memory and waits for signals.
// SIGUSR2 marks the count: *marked becomes the count + 1 when the child
// takes it.  A SIGUSR1 sent before the SIGUSR2 is counted by then: the
// kernel delivers pending signals lowest number first, and SIGUSR1's
// handler holds SIGUSR2 back while it runs.
struct Counted {
	volatile uint64_t *count;
	volatile uint64_t *marked;
	pid_t pid;
};

volatile uint64_t *marked_slot;

void mark_count(int)
{
	__atomic_store_n(marked_slot, load(sigusr1_counter) + 1, __ATOMIC_RELAXED);
}

void catch_marker(volatile uint64_t *slot)
{
	struct sigaction sa;

	sigaction(SIGUSR1, nullptr, &sa);
	sigaddset(&sa.sa_mask, SIGUSR2);
	sigaction(SIGUSR1, &sa, nullptr);
	std::memset(&sa, 0, sizeof(sa));
	marked_slot = slot;
	sa.sa_handler = mark_count;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR2, &sa, nullptr);
}

// owner_node >= 0: the child opens that node itself, registers itself and
// starts the storm; else it only counts (the caller registers it).
Counted spawn_counter(int owner_node, volatile int *ready)
{
	Counted c;

	c.count = shared_alloc<uint64_t>();
	c.marked = shared_alloc<uint64_t>();
	c.pid = fork();
	if (c.pid < 0)
		die("fork: %s", std::strerror(errno));
	if (c.pid == 0) {
		catch_sigusr1(c.count);
		catch_marker(c.marked);
		if (owner_node >= 0) {
			int fd = open_node(owner_node);

			if (fd < 0 || register_process(fd, getpid()) || start_timer(fd, kStormUs))
				_exit(3);
		}
		if (ready)
			*ready = 1;
		for (;;)
			pause();
	}
	return c;
}

constexpr uint64_t kNoMark = ~0ull;

// The child's count when it takes a marker sent now; kNoMark if it takes
// none within 2 s.
uint64_t marked_count(const Counted &c)
{
	*c.marked = 0;
	kill(c.pid, SIGUSR2);
	return wait_above(c.marked, 0, 2000) ? load(c.marked) - 1 : kNoMark;
}

void kill_and_reap(pid_t pid)
{
	int status;

	kill(pid, SIGKILL);
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
	      "child %d did not die of SIGKILL (status 0x%x)", static_cast<int>(pid), status);
}

int race_kill(int node, int board, int rounds, bool child_owns)
{
	int fd = -1;
	uint64_t signalled = 0;
	unsigned int seed = static_cast<unsigned int>(now_ns());

	if (!child_owns) {
		fd = open_or_die(node);
		check(start_timer(fd, kStormUs) == 0, "start the timer");
	}
	for (int r = 0; r < rounds && failures < 10; r++) {
		volatile int *ready = shared_alloc<int>();
		Counted c = spawn_counter(child_owns ? node : -1, ready);

		while (!*ready) {
			int status;

			if (waitpid(c.pid, &status, WNOHANG) == c.pid)
				die("round %d: the child could not open/register (status 0x%x)", r, status);
			sleep_ms(1);
		}
		if (!child_owns)
			check(register_process(fd, c.pid) == 0, "register child");
		check(wait_above(c.count, 0, 2000), "round %d: the registered child got no signal", r);
		sleep_ms(rand_r(&seed) % 4);
		kill_and_reap(c.pid);
		signalled += load(c.count);
		munmap(const_cast<uint64_t *>(c.count), sizeof(uint64_t));
		munmap(const_cast<int *>(ready), sizeof(int));

		if (child_owns) {
			// The child's death closed the node: interrupts are off.
			long long csr = board_stat(board, "intcsr");

			check(csr >= 0 && !(csr & 0x41), "round %d: INTCSR 0x%llx after the owner died", r,
			      csr);
			fd = open_node(node);
			check(fd >= 0, "round %d: reopen after the owner died: %s", r,
			      std::strerror(errno));
			if (fd >= 0)
				close(fd);
			fd = -1;
		} else {
			check(storm_flows(board, 20), "round %d: interrupts stopped after the kill", r);
		}
	}
	if (child_owns) {
		fd = open_node(node);
		if (fd >= 0) {
			stop_timer(fd);
			close(fd);
		}
	} else {
		// Delivery still works after all those deaths.
		volatile uint64_t *mine = shared_alloc<uint64_t>();

		catch_sigusr1(mine);
		check(register_process(fd, getpid()) == 0, "register self");
		check(wait_above(mine, 0, 2000), "no signal after the kills");
		stop_timer(fd);
		close(fd);
		catch_sigusr1(nullptr);
	}
	std::printf("RACE %s node=%d rounds=%d signals-before-kill=%llu failures=%d\n",
		    child_owns ? "kill-owner" : "kill", node, rounds,
		    static_cast<unsigned long long>(signalled), failures);
	return failures ? 1 : 0;
}

int race_close(int node, int board, int rounds)
{
	volatile uint64_t *mine = shared_alloc<uint64_t>();
	uint64_t late = 0;

	catch_sigusr1(mine);
	for (int r = 0; r < rounds && failures < 10; r++) {
		int fd = open_or_die(node);
		uint64_t before = load(mine);

		check(register_process(fd, getpid()) == 0, "register");
		check(start_timer(fd, kStormUs) == 0, "start the timer");
		check(wait_above(mine, before, 2000), "round %d: no signal before the close", r);
		close(fd);

		sleep_ms(kGraceMs);
		uint64_t settled = load(mine);
		long long raised = board_stat(board, "raised");
		long long csr = board_stat(board, "intcsr");
		sleep_ms(kQuietMs);
		late += load(mine) - settled;
		check(load(mine) == settled, "round %d: %llu signals after the close", r,
		      static_cast<unsigned long long>(load(mine) - settled));
		check(board_stat(board, "raised") == raised, "round %d: interrupts raised after the close",
		      r);
		check(csr >= 0 && !(csr & 0x41), "round %d: INTCSR 0x%llx after the close", r, csr);

		// The next open starts with nobody registered: enabling the
		// interrupt with a pid that has no process signals nobody.
		fd = open_or_die(node);
		settled = load(mine);
		check(register_process(fd, 0) == 0, "register pid 0");
		check(storm_flows(board, 20), "round %d: no interrupts after re-enabling", r);
		check(load(mine) == settled, "round %d: the earlier opener was signalled after reopen",
		      r);
		stop_timer(fd);
		close(fd);
	}
	catch_sigusr1(nullptr);
	std::printf("RACE close node=%d rounds=%d late-signals=%llu failures=%d\n", node, rounds,
		    static_cast<unsigned long long>(late), failures);
	return failures ? 1 : 0;
}

int race_swap(int node, int board, int rounds)
{
	int fd = open_or_die(node);
	volatile int *ready = shared_alloc<int>(2);
	Counted a = spawn_counter(-1, &ready[0]), b = spawn_counter(-1, &ready[1]);
	uint64_t late = 0, in_grace = 0, mark_max_ns = 0;

	(void)board;
	while (!ready[0] || !ready[1])	// their handlers are in place
		sleep_ms(1);
	check(start_timer(fd, kStormUs) == 0, "start the timer");
	for (int r = 0; r < rounds && failures < 10; r++) {
		Counted &old = r % 2 ? b : a, &cur = r % 2 ? a : b;
		uint64_t n = load(old.count);

		check(register_process(fd, old.pid) == 0, "register");
		check(wait_above(old.count, n, 2000), "round %d: the first process got no signal", r);
		uint64_t at_swap = load(old.count), cur_before = load(cur.count);
		check(register_process(fd, cur.pid) == 0, "register");
		// What the driver sent before the swap returned is counted
		// when the replaced process takes a marker, however late it
		// runs; what it counts between that marker and one sent a
		// quiet period later was sent after the swap.
		uint64_t swapped = now_ns();
		uint64_t settled = marked_count(old);
		mark_max_ns = std::max(mark_max_ns, now_ns() - swapped);
		sleep_ms(kGraceMs + kQuietMs);
		uint64_t after = marked_count(old);
		if (settled == kNoMark || after == kNoMark) {
			check(false, "round %d: the replaced process took no marker in 2 s", r);
			continue;
		}
		in_grace += settled - at_swap;
		late += after - settled;
		check(after == settled,
		      "round %d: the replaced process got %llu signals sent after the swap", r,
		      static_cast<unsigned long long>(after - settled));
		check(load(cur.count) > cur_before, "round %d: the new process got no signal", r);
	}
	stop_timer(fd);
	close(fd);
	kill_and_reap(a.pid);
	kill_and_reap(b.pid);
	std::printf("RACE swap node=%d rounds=%d signals-in-grace=%llu late-signals=%llu "
		    "marker-max-ms=%llu failures=%d\n",
		    node, rounds, static_cast<unsigned long long>(in_grace),
		    static_cast<unsigned long long>(late),
		    static_cast<unsigned long long>(mark_max_ns / 1000000), failures);
	return failures ? 1 : 0;
}

int hold(int node)
{
	int fd = open_or_die(node);

	std::printf("RACE held node=%d\n", node);
	std::fflush(stdout);
	for (;;)
		pause();
	close(fd);
	return 0;
}

int churn(const std::vector<int> &nodes, unsigned int seconds)
{
	uint64_t end = now_ns() + seconds * 1000000000ull, opens = 0;
	uint64_t errs[kErrSlots] = {};
	uint16_t w[64];

	while (now_ns() < end) {
		for (int n : nodes) {
			int fd = open_node(n);

			if (fd < 0) {
				errs[errno < kErrSlots ? errno : 0]++;
				continue;
			}
			opens++;
			command(fd, IOCTL_READ_SERIAL_NUMBER, w);
			close(fd);
		}
	}
	std::printf("RACE churn opens=%llu", static_cast<unsigned long long>(opens));
	for (int e = 0; e < kErrSlots; e++)
		if (errs[e])
			std::printf(" %s=%llu", errno_str(e).c_str(), static_cast<unsigned long long>(errs[e]));
	std::printf("\n");
	return 0;
}

constexpr const char *kUsage = "race_kyra open NODE PROCS ROUNDS | kill|kill-owner|close|swap NODE BOARD ROUNDS"
				" | hold NODE | churn NODES SECONDS";

}  // namespace

int main(int argc, char **argv)
{
	std::string what = subcommand(argc, argv, 3, kUsage);
	failures_reported_max = 10;	// a race's failures repeat: the first ten say it
	int node = std::atoi(argv[2]);

	if (what == "open" && argc == 5)
		return race_open(node, std::atoi(argv[3]), std::atoi(argv[4]));
	if ((what == "kill" || what == "kill-owner") && argc == 5)
		return race_kill(node, std::atoi(argv[3]), std::atoi(argv[4]), what == "kill-owner");
	if (what == "close" && argc == 5)
		return race_close(node, std::atoi(argv[3]), std::atoi(argv[4]));
	if (what == "swap" && argc == 5)
		return race_swap(node, std::atoi(argv[3]), std::atoi(argv[4]));
	if (what == "hold" && argc == 3)
		return hold(node);
	if (what == "churn" && argc == 4)
		return churn(parse_list(argv[2]), static_cast<unsigned int>(std::atoi(argv[3])));
	usage(kUsage);
}
