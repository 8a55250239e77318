// SPDX-License-Identifier: GPL-2.0-only
// A board removed under an open node, in a real kernel.
//
//   kyra_hotplug MINOR DIR
//
// Opens /dev/kyraPCI_<MINOR>, registers itself and runs the board's timer
// at 1 kHz.  Once signals arrive it creates DIR/ready and waits (at most a
// minute) for DIR/removed, which the suite creates after the board's PCI
// device was removed.  Then: no further signal may arrive, every command
// on the open file fails with ENODEV; it creates DIR/checked and waits for
// DIR/close before it closes the file, which must succeed.  Prints one
// HOTPLUG line and exits 0 when all held.
#include <csignal>
#include <cstring>
#include <sys/stat.h>

#include "guest_device.h"

namespace {

volatile sig_atomic_t signals;

void count_signal(int)
{
	signals = signals + 1;
}

bool exists(const std::string &path)
{
	struct stat st;

	return stat(path.c_str(), &st) == 0;
}

void touch(const std::string &path)
{
	FILE *f = std::fopen(path.c_str(), "w");

	if (f)
		std::fclose(f);
}

// Waits up to a minute for the file; false on time-out.
bool await(const std::string &path)
{
	for (int i = 0; i < 6000; i++) {
		if (exists(path))
			return true;
		guest::sleep_ms(10);
	}
	return false;
}

int fail(const char *what)
{
	std::printf("HOTPLUG FAIL %s\n", what);
	return 1;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: kyra_hotplug MINOR DIR\n");
		return 2;
	}
	const int minor = std::atoi(argv[1]);
	const std::string dir = argv[2];
	struct sigaction sa {};

	sa.sa_handler = count_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, nullptr);

	int fd = guest::open_node(minor);
	if (fd < 0)
		return fail("open");
	if (guest::register_process(fd, getpid()) || guest::start_timer(fd))
		return fail("register and timer");
	for (int i = 0; i < 500 && signals < 20; i++)
		guest::sleep_ms(10);
	const int before = signals;
	if (before < 20)
		return fail("no signals at 1 kHz");
	touch(dir + "/ready");
	if (!await(dir + "/removed"))
		return fail("the board was not removed");

	// Signals queued before the removal completed are in by now.
	guest::sleep_ms(50);
	const int at_removal = signals;
	guest::sleep_ms(300);
	const int after = signals - at_removal;

	uint16_t w[64] = { 0 };
	const unsigned long codes[] = {
		IOCTL_READ_SERIAL_NUMBER, IOCTL_READ_REGISTER, IOCTL_REGISTER_PROCESS,
		IOCTL_DISABLE_INTERRUPTS, IOCTL_READ_DI_MAP,
	};
	int enodev = 0;
	for (unsigned long code : codes)
		enodev += guest::command(fd, code, w) == ENODEV;
	touch(dir + "/checked");
	if (!await(dir + "/close"))
		return fail("never told to close");
	const int closed = close(fd);

	std::printf("HOTPLUG signals before=%d after_removal=%d enodev=%d/%zu close=%d\n",
		    at_removal, after, enodev, sizeof(codes) / sizeof(codes[0]), closed);
	return after == 0 && enodev == int(sizeof(codes) / sizeof(codes[0])) && closed == 0 ? 0 : 1;
}
