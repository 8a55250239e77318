// SPDX-License-Identifier: GPL-2.0-only
//
// fuzz_probe: small probes of the KYRA-PCI driver for the fault and
// permission suites.
//
//   fuzz_probe open NODE [WANT]     opens NODE; prints the result (ok or the
//                                   errno name), and when open: the serial,
//                                   the resources and whether the board's
//                                   storage registers keep what is written.
//                                   WANT (ok, ENODEV, EACCES, ...): exit 1
//                                   unless the result is that
//   fuzz_probe time CMD ARGS...     runs CMD; prints its time in ms and status
//   fuzz_probe foreign NODE BOARD MS
//                                   with a foreign device interrupting on the
//                                   board's line: open and nobody registered,
//                                   INTCSR is never written; registered with
//                                   the timer on, it is written once per board
//                                   interrupt, not for the foreign ones;
//                                   disabled again, never (the board's
//                                   latched input must not make a foreign
//                                   call look like the board's)
//   fuzz_probe victim               counts SIGUSR1 until SIGTERM, then prints
//                                   "PROBE victim signals=N"
//   fuzz_probe perm NODE PID        (as a user who may not signal PID)
//                                   registering PID gives EPERM and changes
//                                   nothing: the caller, registered before,
//                                   keeps receiving the interrupts
//
// Each prints "PROBE ..." lines; exit 1 when a check fails.

#include <vector>

#include "fuzz_guest.h"

using namespace guest;

namespace {

// Writes and reads back the byte block 1 and the register-20 selection.
bool storage_works(int fd)
{
	uint16_t in[8] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 }, out[8] = {};
	uint16_t sel = 5;

	if (command(fd, IOCTL_WRITE_BLOCK1, in) || command(fd, IOCTL_READ_BLOCK1, out) ||
	    std::memcmp(in, out, sizeof(in)))
		return false;
	if (command(fd, IOCTL_WRITE_REG20, &sel) || command(fd, IOCTL_READ_REG20, &sel))
		return false;
	return sel == 5;
}

int probe_open(int node, const char *want)
{
	int fd = open_node(node);
	int err = fd < 0 ? errno : 0;

	std::printf("PROBE open node=%d result=%s", node, errno_str(err).c_str());
	if (fd >= 0) {
		uint16_t sn = 0, res[3] = {};

		command(fd, IOCTL_READ_SERIAL_NUMBER, &sn);
		command(fd, IOCTL_READ_RESOURCES, res);
		std::printf(" serial=%u port0base=0x%04x port1base=0x%04x irq=%u usable=%s", sn, res[0],
			    res[1], res[2], storage_works(fd) ? "yes" : "no");
		close(fd);
	}
	std::printf("\n");
	if (want && errno_str(err) != want)
		return 1;
	return 0;
}

int probe_time(char **argv)
{
	uint64_t start = now_ns();
	pid_t pid = fork();
	int status = 0;

	if (pid < 0)
		die("fork: %s", std::strerror(errno));
	if (pid == 0) {
		execvp(argv[0], argv);
		_exit(127);
	}
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	std::printf("PROBE time ms=%llu status=%d\n",
		    static_cast<unsigned long long>((now_ns() - start) / 1000000),
		    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	return 0;
}

struct Counters {
	long long writes, raised, foreign;
	void read(int board)
	{
		writes = board_stat(board, "intcsr_writes");
		raised = board_stat(board, "raised");
		foreign = board_stat(-1, "foreign_raised");
	}
};

int probe_foreign(int node, int board, unsigned int ms)
{
	volatile uint64_t *mine = shared_alloc<uint64_t>();
	int fd = open_or_die(node);
	Counters a, b;

	catch_sigusr1(mine);

	a.read(board);
	sleep_ms(ms);
	b.read(board);
	std::printf("PROBE foreign unregistered ms=%u foreign=%lld raised=%lld intcsr-writes=%lld\n", ms,
		    b.foreign - a.foreign, b.raised - a.raised, b.writes - a.writes);
	check(a.writes >= 0 && a.foreign >= 0, "no debugfs counters");
	check(b.foreign > a.foreign, "the foreign device raised nothing");
	check(b.writes == a.writes, "INTCSR written %lld times for foreign interrupts",
	      b.writes - a.writes);

	// Registered, the board's own interrupts are acknowledged, one write
	// each; the foreign ones still are not.
	check(register_process(fd, getpid()) == 0, "register");
	check(start_timer(fd) == 0, "start the timer");
	sleep_ms(50);
	a.read(board);
	uint64_t s0 = load(mine);
	sleep_ms(ms);
	b.read(board);
	uint64_t s1 = load(mine);
	long long raised = b.raised - a.raised, writes = b.writes - a.writes;

	std::printf("PROBE foreign registered ms=%u foreign=%lld raised=%lld intcsr-writes=%lld signals=%llu\n",
		    ms, b.foreign - a.foreign, raised, writes, static_cast<unsigned long long>(s1 - s0));
	check(raised > 0, "the board raised no interrupt");
	check(b.foreign > a.foreign, "the foreign device raised nothing");
	// The counters are read one after another while interrupts flow, so
	// each end of the window may be off by an interrupt or two; a claimed
	// foreign call would be off by hundreds.
	check(writes >= raised - 5 && writes <= raised + 5,
	      "INTCSR written %lld times for %lld board interrupts", writes, raised);
	check(s1 - s0 <= static_cast<uint64_t>(raised) + 1, "%llu signals for %lld board interrupts",
	      static_cast<unsigned long long>(s1 - s0), raised);

	// Disabled with the timer still running, the board's input latches
	// and its status bit shows active: foreign calls on the line must
	// still not be claimed, which would acknowledge and re-enable it.
	check(command(fd, IOCTL_DISABLE_INTERRUPTS, nullptr) == 0, "disable");
	sleep_ms(20);
	a.read(board);
	s0 = load(mine);
	sleep_ms(ms);
	b.read(board);
	s1 = load(mine);
	std::printf("PROBE foreign disabled ms=%u foreign=%lld raised=%lld intcsr-writes=%lld signals=%llu\n",
		    ms, b.foreign - a.foreign, b.raised - a.raised, b.writes - a.writes,
		    static_cast<unsigned long long>(s1 - s0));
	check(b.foreign > a.foreign, "the foreign device raised nothing");
	check(b.writes == a.writes, "INTCSR written %lld times while disabled", b.writes - a.writes);
	check(s1 == s0, "%llu signals while disabled", static_cast<unsigned long long>(s1 - s0));
	stop_timer(fd);
	close(fd);
	catch_sigusr1(nullptr);
	return failures ? 1 : 0;
}

volatile sig_atomic_t stop;

void on_term(int)
{
	stop = 1;
}

int probe_victim()
{
	volatile uint64_t *count = shared_alloc<uint64_t>();
	struct sigaction sa;

	catch_sigusr1(count);
	std::memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, nullptr);
	while (!stop)
		pause();
	std::printf("PROBE victim signals=%llu\n", static_cast<unsigned long long>(load(count)));
	return 0;
}

int probe_perm(int node, pid_t victim)
{
	volatile uint64_t *mine = shared_alloc<uint64_t>();
	int fd = open_or_die(node);

	catch_sigusr1(mine);

	int own = register_process(fd, getpid());
	check(own == 0, "registering oneself gave %s", errno_str(own).c_str());
	check(start_timer(fd) == 0, "start the timer");
	sleep_ms(100);
	uint64_t before = load(mine);
	check(before > 0, "no signal while registered");

	int other = register_process(fd, victim);
	check(other == EPERM, "registering pid %d gave %s, want EPERM", static_cast<int>(victim),
	      errno_str(other).c_str());
	sleep_ms(100);
	uint64_t after = load(mine);
	check(after > before, "the refused registration stopped the caller's signals");

	stop_timer(fd);
	close(fd);
	catch_sigusr1(nullptr);
	std::printf("PROBE perm uid=%d own=%s other=%s signals-before=%llu signals-after=%llu\n",
		    static_cast<int>(getuid()), errno_str(own).c_str(), errno_str(other).c_str(),
		    static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
	return failures ? 1 : 0;
}

constexpr const char *kUsage = "fuzz_probe open NODE [WANT] | time CMD... | foreign NODE BOARD MS"
				" | victim | perm NODE PID";

}  // namespace

int main(int argc, char **argv)
{
	std::string what = subcommand(argc, argv, 2, kUsage);

	if (what == "open" && (argc == 3 || argc == 4))
		return probe_open(std::atoi(argv[2]), argc == 4 ? argv[3] : nullptr);
	if (what == "time" && argc >= 3)
		return probe_time(argv + 2);
	if (what == "foreign" && argc == 5)
		return probe_foreign(std::atoi(argv[2]), std::atoi(argv[3]),
				     static_cast<unsigned int>(std::atoi(argv[4])));
	if (what == "victim" && argc == 2)
		return probe_victim();
	if (what == "perm" && argc == 4)
		return probe_perm(std::atoi(argv[2]), static_cast<pid_t>(std::atoi(argv[3])));
	usage(kUsage);
}
