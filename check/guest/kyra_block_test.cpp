// SPDX-License-Identifier: GPL-2.0-only
// The argument block in real memory: every command against an unmapped
// block, a null block and a block in freshly mapped, never-touched pages.
//
// A never-touched anonymous page is not present until the first access,
// so the copy into or out of it takes a page fault.  The kernel refuses to
// handle a fault in atomic context (the copy then fails with EFAULT): a
// command that works on such a block copied outside its spinlock.
#include <sys/mman.h>

#include "guest_check.h"
#include "guest_commands.h"

namespace {

const long page = sysconf(_SC_PAGESIZE);

using guest::Node;

// Two pages mapped and unmapped again: an address nothing is mapped at.
void *unmapped_address()
{
	void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	munmap(p, 2 * page);
	return p;
}

bool every_command_faults_at(void *block, const char *what)
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	for (const guest::Command &c : guest::commands) {
		if (!guest::has_block(c.code))
			continue;
		const int err = guest::command(n.fd, c.code, block);
		CHECK(err == EFAULT, "%s with %s block: %s, want EFAULT", c.name, what,
		      err ? std::strerror(err) : "success");
	}
	return true;
}

bool unmapped_block()
{
	void *block = unmapped_address();
	CHECK(block != nullptr, "mmap: %s", std::strerror(errno));
	return every_command_faults_at(block, "an unmapped");
}

bool null_block()
{
	return every_command_faults_at(nullptr, "a null");
}

// Codes that are no command touch neither the board nor the block: an
// unmapped block is no error for them, nor for the one short-form command.
bool non_commands_ignore_block()
{
	struct Row {
		const char *name;
		unsigned long code;
	};
	const Row rows[] = {
		{"long form of 0x13", 0xC0046B13ul},
		{"long form of 0x2E", 0xC0046B2Eul},
		{"number 0x48, past the last", 0xC0046B48ul},
		{"short form of 0x00", 0x00006B00ul},
		{"IOCTL_DISABLE_INTERRUPTS", IOCTL_DISABLE_INTERRUPTS},
	};
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	void *block = unmapped_address();
	for (const Row &r : rows) {
		const int err = guest::command(n.fd, r.code, block);
		CHECK(err == 0, "%s with an unmapped block: %s, want 0", r.name,
		      std::strerror(err));
	}
	return true;
}

// Commands whose results depend only on the board's configuration: their
// words from never-touched pages must equal those from an ordinary block.
bool stable_result(unsigned long code)
{
	switch (code) {
	case IOCTL_READ_DO_MAP:
	case IOCTL_READ_DI_MAP:
	case IOCTL_READ_SERIAL_NUMBER:
	case IOCTL_READ_RESOURCES:
	case IOCTL_READ_DAC_CONFIG:
	case IOCTL_READ_ADC_CONFIG:
		return true;
	default:
		return false;
	}
}

bool fresh_pages_work_for_every_command()
{
	Node n;
	CHECK(n.fd >= 0, "open: %s", std::strerror(errno));
	const size_t bytes = KYRA_BLOCK_WORDS_MAX * sizeof(uint16_t);
	for (const guest::Command &c : guest::commands) {
		if (!guest::has_block(c.code))
			continue;
		// The block straddles two fresh pages, so that the long commands
		// fault twice.
		char *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
						     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		CHECK(map != MAP_FAILED, "mmap: %s", std::strerror(errno));
		auto *fresh = reinterpret_cast<uint16_t *>(map + page - bytes / 2);
		const int err = guest::command(n.fd, c.code, fresh);
		bool same = true;
		if (err == 0 && stable_result(c.code)) {
			uint16_t plain[KYRA_BLOCK_WORDS_MAX] = {0};
			guest::command(n.fd, c.code, plain);
			same = std::memcmp(plain, fresh, bytes) == 0;
		}
		munmap(map, 2 * page);
		// The wide registration of process id 0 names no process.
		const int want = c.code == IOCTL_REGISTER_PROCESS_WIDE ? ESRCH : 0;
		CHECK(err == want, "%s with a never-touched block: %s", c.name,
		      err ? std::strerror(err) : "success");
		CHECK(same, "%s: the never-touched block got other words than a plain one",
		      c.name);
	}
	// Leave no interrupt enabled by the zero process id above.
	guest::command(n.fd, IOCTL_DISABLE_INTERRUPTS, nullptr);
	return true;
}

const guest::Case cases[] = {
	{"unmapped-block-efault", unmapped_block},
	{"null-block-efault", null_block},
	{"non-commands-ignore-block", non_commands_ignore_block},
	{"fresh-pages-every-command", fresh_pages_work_for_every_command},
};

} // namespace

GUEST_TEST_MAIN(cases)
