// SPDX-License-Identifier: GPL-2.0-only
//
// fuzz_ioctl: seeded ioctl fuzzer for the KYRA-PCI driver, run in the guest.
//
//   fuzz_ioctl [-s SEED] [-n CALLS] [-p PROCS] [-b NODES] [-c NODES]
//              [-T PERIOD_US] [-r REARM_MS]
//
// The nodes of -b (default 0,1) are opened once and shared by PROCS forked
// workers (default 4), which issue CALLS calls in all (default 1000000).
// Each worker draws its calls from its own generator, seeded from SEED and
// its index, so a seed gives the same calls again.  A call is a code (a
// command, a command with other direction or size bits, another group, a
// number past the last command, a gap, a short form, or random) and a block
// address (valid, misaligned, a never-touched page, NULL, the first page,
// an inaccessible page, an unmapped hole, a kernel address, a read-only
// page, or a block that runs off the end of a mapping after k words).
//
// Every result is checked against the command's words read and written: an
// unknown code returns 0 and leaves the block alone; a known one returns 0,
// or EFAULT exactly when a word it reads or writes is out of reach; words it
// does not write keep their value, and written words stay in their range.
//
// Meanwhile one process per node of -c (default 2,3) opens and closes its
// node in a loop (and checks that the fuzzed nodes stay exclusive), and this
// process keeps the board timer running on the fuzzed nodes (every -T us,
// default 1000) with itself registered, re-arming it every -r ms (default
// 100) since fuzzed calls may stop or reprogram it.  A thread of its own
// re-arms.  A fuzzed period of a few microseconds makes an interrupt storm;
// on a real-time kernel every handler runs in a SCHED_FIFO thread, and the
// storm would keep the re-arm, and every other process, off a single
// processor until a fuzzed call happened to end it: there the thread runs
// above the interrupt threads.  The signals go to the process's other
// thread, which keeps the ordinary policy, so that a storm's signals cannot
// take a processor from the workers.
//
// Fuzzed IOCTL_REGISTER_PROCESS calls only ever name the worker itself, pid 0
// or a pid above pid_max: no other process of the guest receives a signal.
//
// The scan commands are drawn one call in 16, a set-up block well formed
// half the time (periods of 50 us and more, buffers of up to 4096 scans),
// and one call in 32 is a read() of the node (O_NONBLOCK) of a random
// length: whole records, a count, or EAGAIN, EINVAL, EFAULT.
//
// Prints the seed, calls made, results by errno, codes and blocks by kind,
// and the violations; exits 1 if there was one or a process failed.

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "fuzz_guest.h"
#include "kyra_command_list.h"

using namespace guest;

namespace {

// Words of the block a command reads and writes (from word 0), and the
// largest value a written word may hold.  kCond: word 0 is written only for a
// channel 1..64 in word 0 and keeps its value otherwise.
constexpr uint16_t kAny = 0xFFFF;
constexpr uint8_t kCond = 1;

struct Command {
	uint32_t code;
	uint8_t in, out;
	uint16_t max;
	uint8_t flags;
};

// The commands whose written words are bounded below kAny.
struct Bound {
	uint32_t code;
	uint16_t max;
	uint8_t flags;
};

const Bound kBounds[] = {
	{ IOCTL_READ_DO_MAP, 1, 0 },
	{ IOCTL_READ_DI_MAP, 1, 0 },
	{ IOCTL_READ_CHANNEL_KIND, 2, kCond },
	{ IOCTL_READ_REG1_BIT12, 1, 0 },
	{ IOCTL_READ_REG20, 255, 0 },
	{ IOCTL_READ_DI, 1, kCond },
	{ IOCTL_READ_DI_GROUP, 1, 0 },
	{ IOCTL_READ_BLOCK1, 255, 0 },
	{ IOCTL_READ_BLOCK2, 255, 0 },
	{ IOCTL_READ_BLOCK3, 255, 0 },
	{ IOCTL_READ_REG48_PAIR0, 2, 0 },
	{ IOCTL_READ_REG48_PAIR1, 2, 0 },
	{ IOCTL_READ_REG48_PAIR2, 2, 0 },
};

Command with_bound(uint32_t code, uint8_t in, uint8_t out)
{
	for (const Bound &b : kBounds)
		if (b.code == code)
			return { code, in, out, b.max, b.flags };
	return { code, in, out, kAny, 0 };
}

// Every command of the list but the wide registration, whose 32-bit pid the
// pid policy below does not draw yet: drawn, it counts as an unknown code.
constexpr uint32_t kNotFuzzed = IOCTL_REGISTER_PROCESS_WIDE;

#define KYRA_FUZZ_COMMAND(name, in, out) with_bound(IOCTL_##name, in, out),
const Command kListed[] = { KYRA_COMMANDS(KYRA_FUZZ_COMMAND) };
#undef KYRA_FUZZ_COMMAND

std::vector<Command> fuzzed_commands()
{
	std::vector<Command> v;

	for (const Command &c : kListed)
		if (c.code != kNotFuzzed)
			v.push_back(c);
	return v;
}

const std::vector<Command> kCommands = fuzzed_commands();
const size_t kNumCommands = kCommands.size();

const Command *find_command(uint32_t code)
{
	for (const Command &c : kCommands)
		if (c.code == code)
			return &c;
	return nullptr;
}

enum CodeKind { kCodeCommand, kCodeOtherDir, kCodeOtherSize, kCodeOtherGroup,
		kCodePastLast, kCodeGap, kCodeShort, kCodeRandom, kNumCodeKinds };
const char *const kCodeKindNames[] = { "command", "other-dir", "other-size", "other-group",
				       "past-0x41", "gap", "short", "random" };

enum BlockKind { kBlockValid, kBlockMisaligned, kBlockFresh, kBlockNull, kBlockLowPage,
		 kBlockNoAccess, kBlockUnmapped, kBlockKernel, kBlockReadOnly, kBlockStraddle,
		 kNumBlockKinds };
const char *const kBlockKindNames[] = { "valid", "misaligned", "fresh", "null", "low-page",
					"no-access", "unmapped", "kernel", "read-only",
					"straddle" };

constexpr int kErrnoSlots = 160;	// errno values counted one by one

struct Stats {
	uint64_t calls;
	uint64_t scan_calls, scan_setups, reads, read_bytes;
	uint64_t by_errno[kErrnoSlots];
	uint64_t by_code[kNumCodeKinds];
	uint64_t by_block[kNumBlockKinds];
	uint64_t violations;
	uint64_t signals;
	bool done;
};

struct ChurnStats {
	uint64_t opens, open_errors, exclusive_checks, violations;
	int last_errno;
};

struct Shared {
	volatile int stop_churn;
};

// splitmix64: small, fast and good enough to drive a fuzzer reproducibly.
struct Rng {
	uint64_t s;
	uint64_t next()
	{
		uint64_t z = (s += 0x9E3779B97F4A7C15ull);

		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		return z ^ (z >> 31);
	}
	uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
	bool chance(uint32_t one_in) { return below(one_in) == 0; }
};

// Codes the VFS answers itself before the driver sees them (FIOCLEX, FIONBIO,
// FIFREEZE, FICLONE, ...): they are not the driver's to fuzz, and FIFREEZE
// would freeze /dev.  Their groups: 'T', 'X', 'f', 0x94, and FIGETBSZ (2).
bool vfs_code(uint32_t code)
{
	uint32_t group = (code >> 8) & 0xFF;

	return group == 0x54 || group == 0x58 || group == 0x66 || group == 0x94 || code == 2;
}

uint32_t draw_code(Rng &r, CodeKind *kind)
{
	uint32_t nr = r.below(KYRA_IOCTL_NR_MAX + 1);
	uint32_t code;

	for (;;) {
		*kind = static_cast<CodeKind>(r.below(100) < 55 ? 0u : 1 + r.below(kNumCodeKinds - 1));
		switch (*kind) {
		case kCodeCommand:
			if (r.chance(static_cast<uint32_t>(kNumCommands)))
				return IOCTL_RUN_LIST;
			return kCommands[r.below(kNumCommands)].code;
		case kCodeOtherDir:	// direction 0, 1 or 2 instead of 3
			return (KYRA_IOCTL_LONG_BASE & 0x3FFFFFFF) | r.below(3) << 30 | nr;
		case kCodeOtherSize: {
			static const uint32_t sizes[] = { 0, 1, 2, 8, 0x3FFF };
			uint32_t size = r.chance(2) ? sizes[r.below(5)] : r.below(0x4000);

			if (size == 4)
				size = 0;
			return 0xC0006B00u | size << 16 | nr;
		}
		case kCodeOtherGroup:
			code = (KYRA_IOCTL_LONG_BASE & 0xFFFF00FF) | (r.chance(2) ? 0x6A + 2 * r.below(2)
								      : r.below(256)) << 8 | nr;
			if (((code >> 8) & 0xFF) == 0x6B)
				code ^= 0x100;
			break;
		case kCodePastLast:
			return KYRA_IOCTL_LONG_BASE + KYRA_IOCTL_NR_MAX + 1 + r.below(0xFF - KYRA_IOCTL_NR_MAX);
		case kCodeGap:
			return r.chance(2) ? KYRA_IOCTL_LONG_BASE + 0x13 : KYRA_IOCTL_LONG_BASE + 0x2E;
		case kCodeShort:	// group k without direction and size, other numbers
			code = 0x00006B00u | r.below(256);
			if (code == IOCTL_DISABLE_INTERRUPTS)
				code = 0x00006B2Fu;
			return code;
		case kCodeRandom:
			code = static_cast<uint32_t>(r.next());
			break;
		default:
			continue;
		}
		if (!vfs_code(code))
			return code;
	}
}

uint16_t draw_word(Rng &r)
{
	static const uint16_t edges[] = { 0, 1, 2, 3, 7, 8, 9, 16, 17, 63, 64, 65, 0x41, 0x7F,
					  0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF };

	switch (r.below(4)) {
	case 0:
		return static_cast<uint16_t>(r.below(130));	// registers, channels, groups
	case 1:
		return edges[r.below(sizeof(edges) / sizeof(edges[0]))];
	default:
		return static_cast<uint16_t>(r.next());
	}
}

// Commands a list may hold, with the words of their entries.
bool listable(const Command &c)
{
	return c.code >> 16 == KYRA_IOCTL_LONG_BASE >> 16 && c.code != IOCTL_REGISTER_PROCESS &&
	       std::max(c.in, c.out) + 3u <= KYRA_LIST_WORDS_MAX;
}

// Commands whose word 0 is a converter's state: a list may wait on them.
bool has_state_word(uint32_t code)
{
	const uint32_t nr = code & 0xFF;

	return nr == 0x2C || nr == 0x37 || (nr >= 0x2F && nr <= 0x33) || (nr >= 0x38 && nr <= 0x3C);
}

// A well-formed list of random entries with random words into w; returns
// its length in words.
uint16_t draw_list(Rng &r, uint16_t *w, uint16_t (*word)(Rng &))
{
	unsigned at = KYRA_LIST_HEADER_WORDS, n = 1 + r.below(KYRA_LIST_ENTRIES_MAX);

	while (n--) {
		const Command *c;

		do
			c = &kCommands[r.below(kNumCommands)];
		while (!listable(*c));
		const unsigned len = std::max(c->in, c->out);
		if (at + 1 + len > KYRA_LIST_WORDS_MAX)
			break;
		const uint16_t flags = has_state_word(c->code) && r.chance(2) ? KYRA_LIST_WAIT : 0;
		w[at] = KYRA_LIST_ENTRY(c->code, len, flags);
		for (unsigned i = 1; i <= len; i++)
			w[at + i] = word(r);
		at += 1 + len;
	}
	if (at == KYRA_LIST_HEADER_WORDS) {	// one short entry at least
		w[at++] = KYRA_LIST_ENTRY(IOCTL_READ_REG5, 1, 0);
		w[at++] = word(r);
	}
	w[0] = static_cast<uint16_t>(at);
	return w[0];
}

// A process identifier that IOCTL_REGISTER_PROCESS may name: no other
// process of the guest than the caller ever receives the fuzzer's signals.
struct PidPolicy {
	uint32_t pid_max;	// identifiers at or above it never exist
	uint16_t draw(Rng &r, pid_t self) const
	{
		uint32_t c = r.below(4);

		if (c < 2)
			return static_cast<uint16_t>(self);
		if (c == 2 || pid_max > 0xFFFF)
			return 0;
		return static_cast<uint16_t>(pid_max + r.below(0x10000 - pid_max));
	}
	bool safe(uint16_t pid, pid_t self) const
	{
		return pid == 0 || pid == static_cast<uint16_t>(self) || pid >= pid_max;
	}
};

uint32_t read_pid_max()
{
	FILE *f = std::fopen("/proc/sys/kernel/pid_max", "r");
	unsigned int v = 32768;

	if (f) {
		if (std::fscanf(f, "%u", &v) != 1)
			v = 32768;
		std::fclose(f);
	}
	return v;
}

// The worker's memory: every block kind but the kernel ones lives here.
struct Arena {
	long page;
	uint8_t *rw;		// page 0: valid blocks
	uint8_t *edge;		// page 1: its end meets the hole
	uint8_t *hole;		// page 2: unmapped
	uint8_t *ro;		// page 3: read-only, safe pid values only
	uint8_t *fresh;		// page 4: dropped before each use
	uint8_t *noaccess;	// 64 pages of PROT_NONE
	size_t noaccess_len;
};

Arena make_arena(Rng &r, const PidPolicy &pids, pid_t self)
{
	Arena a;
	uint8_t *base;

	a.page = sysconf(_SC_PAGESIZE);
	base = static_cast<uint8_t *>(mmap(nullptr, 6 * a.page, PROT_READ | PROT_WRITE,
					   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (base == MAP_FAILED)
		die("mmap: %s", std::strerror(errno));
	a.rw = base;
	a.edge = base + a.page;
	a.hole = base + 2 * a.page;
	a.ro = base + 3 * a.page;
	a.fresh = base + 4 * a.page;
	munmap(a.hole, a.page);
	munmap(base + 5 * a.page, a.page);	// the fresh page ends in a hole too
	for (long i = 0; i < a.page / 2; i++) {
		uint16_t v = pids.draw(r, self);

		if (v == static_cast<uint16_t>(self))
			v = 0;	// the worker that reads it may not be the one that wrote it
		std::memcpy(a.ro + 2 * i, &v, 2);
	}
	if (mprotect(a.ro, a.page, PROT_READ))
		die("mprotect: %s", std::strerror(errno));
	a.noaccess_len = 64 * a.page;
	a.noaccess = static_cast<uint8_t *>(mmap(nullptr, a.noaccess_len, PROT_NONE,
						 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (a.noaccess == MAP_FAILED)
		die("mmap: %s", std::strerror(errno));
	return a;
}

uintptr_t kernel_address(Rng &r)
{
	if (sizeof(void *) == 8) {
		static const uint64_t fixed[] = {
			0xFFFF888000000000ull, 0xFFFFFFFF81000000ull, 0xFFFFFFFFFFFFF000ull,
			0xFFFFFFFFFFFFFFFEull, 0x0000800000000000ull, 0x00007FFFFFFFFFFEull,
			0x8000000000000000ull,
		};

		if (r.chance(2))
			return static_cast<uintptr_t>(fixed[r.below(sizeof(fixed) / sizeof(fixed[0]))]);
		return static_cast<uintptr_t>(0xFFFF800000000000ull | r.next());
	}
	static const uint32_t fixed32[] = { 0xC0000000u, 0xC1000000u, 0xFFFFF000u, 0xFFFFFFFEu,
					    0xFFFFFFFFu };

	if (r.chance(2))
		return static_cast<uintptr_t>(fixed32[r.below(sizeof(fixed32) / sizeof(fixed32[0]))]);
	return static_cast<uintptr_t>(0xC0000000u | static_cast<uint32_t>(r.next()));
}

struct Block {
	BlockKind kind;
	uint8_t *addr;		// what the call passes
	long reach;		// bytes from addr that can be read (-1: all)
	bool writable;
	bool checkable;		// the fuzzer may read it afterwards
};

Block draw_block(Rng &r, const Arena &a)
{
	Block b;
	uint32_t pick = r.below(100);

	b.reach = -1;
	b.writable = true;
	b.checkable = true;
	if (pick < 40)
		b.kind = kBlockValid;
	else if (pick < 45)
		b.kind = kBlockMisaligned;
	else if (pick < 48)
		b.kind = kBlockFresh;
	else
		b.kind = static_cast<BlockKind>(kBlockNull + r.below(kNumBlockKinds - kBlockNull));

	switch (b.kind) {
	case kBlockValid:	// 64 words and a guard fit before the page ends
		b.addr = a.rw + 2 * r.below(static_cast<uint32_t>((a.page - 2 * 72) / 2));
		break;
	case kBlockMisaligned:
		b.addr = a.rw + 1 + 2 * r.below(static_cast<uint32_t>((a.page - 2 * 72) / 2));
		break;
	case kBlockFresh:
		madvise(a.fresh, a.page, MADV_DONTNEED);
		b.addr = a.fresh + 2 * r.below(static_cast<uint32_t>((a.page - 2 * 72) / 2));
		b.checkable = false;	// reading it would touch the page first
		break;
	case kBlockNull:
		b.addr = nullptr;
		b.reach = b.writable = b.checkable = 0;
		break;
	case kBlockLowPage:
		b.addr = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(1 + r.below(4095)));
		b.reach = b.writable = b.checkable = 0;
		break;
	case kBlockNoAccess:
		b.addr = a.noaccess + r.below(static_cast<uint32_t>(a.noaccess_len - 256));
		b.reach = b.writable = b.checkable = 0;
		break;
	case kBlockUnmapped:
		b.addr = a.hole + r.below(static_cast<uint32_t>(a.page - 256));
		b.reach = b.writable = b.checkable = 0;
		break;
	case kBlockKernel:
		b.addr = reinterpret_cast<uint8_t *>(kernel_address(r));
		b.reach = b.writable = b.checkable = 0;
		break;
	case kBlockReadOnly:
		b.addr = a.ro + 2 * r.below(static_cast<uint32_t>((a.page - 2 * 72) / 2));
		b.writable = false;
		break;
	case kBlockStraddle:	// the first reach bytes are mapped, the rest not
		b.reach = r.below(2 * 64 + 2);
		b.addr = a.edge + a.page - b.reach;
		break;
	default:
		break;
	}
	return b;
}

// What a call must return: a set of acceptable errno values (0 = success).
struct Expect {
	int a, b;
	bool ok(int e) const { return e == a || e == b; }
};

// The list: its length word first (EFAULT out of reach, EINVAL out of
// range), then the whole block; a list the fuzzer drew well formed runs
// (0, or ETIMEDOUT when the polls run out), a random one may be refused.
Expect expect_list(const Block &b, const uint16_t *w0, bool well_formed)
{
	if (!w0 || (b.reach >= 0 && b.reach < 2))
		return { EFAULT, EFAULT };
	if (*w0 <= KYRA_LIST_HEADER_WORDS || *w0 > KYRA_LIST_WORDS_MAX)
		return { EINVAL, EINVAL };
	if (b.reach >= 0 && b.reach < 2L * *w0)
		return { EFAULT, EFAULT };
	if (!well_formed)
		return { -1, -1 };	// checked by check_list
	return b.writable ? Expect{ 0, ETIMEDOUT } : Expect{ EFAULT, EFAULT };
}

Expect expect(const Command *c, const Block &b, const uint16_t *w0)
{
	long in, out;
	bool cond;

	if (!c || (!c->in && !c->out))
		return { 0, 0 };
	in = 2L * c->in;
	out = 2L * c->out;
	// kCond commands leave word 0 alone for a channel outside 1..64: whether
	// an unwritable block then gives EFAULT depends on whether the driver
	// delivers the unchanged word, which callers cannot tell apart.
	cond = (c->flags & kCond) && w0 && (*w0 < 1 || *w0 > 64);
	if (b.reach >= 0 && b.reach < in)
		return { EFAULT, EFAULT };
	if ((b.reach >= 0 && b.reach < out) || (!b.writable && out))
		return cond ? Expect{ 0, EFAULT } : Expect{ EFAULT, EFAULT };
	return { 0, 0 };
}

// The scan commands, drawn apart: what each may return depends on the
// scan the workers' calls set up on the shared file.
const uint32_t kScanCodes[] = { IOCTL_SCAN_SETUP, IOCTL_SCAN_START, IOCTL_SCAN_STOP,
				IOCTL_SCAN_STATUS };

// A set-up block the driver takes (unless a scan runs): channels, trigger
// and sizes in range, the period kept out of interrupt-storm territory.
void draw_setup(Rng &r, uint16_t *w)
{
	const uint16_t n = static_cast<uint16_t>(r.chance(8) ? 0 : 1 + r.below(KYRA_SCAN_CHANNELS_MAX));
	const uint32_t size = 1 + r.below(4096), period = 50 + r.below(2000);

	std::memset(w, 0, KYRA_SCAN_SETUP_WORDS * sizeof(*w));
	w[0] = n;
	w[1] = static_cast<uint16_t>(r.below(4));
	w[2] = static_cast<uint16_t>(period);
	w[4] = static_cast<uint16_t>(1 + r.below(1000));
	w[6] = static_cast<uint16_t>(size), w[7] = static_cast<uint16_t>(size >> 16);
	w[8] = static_cast<uint16_t>(r.below(size + 1));
	for (unsigned c = 0; c < n; c++) {
		const uint16_t src = static_cast<uint16_t>(r.below(4));
		w[14 + c] = src < 2 ? KYRA_SCAN_CHANNEL(src, r.below(8), r.below(4), r.below(2))
			  : src == 2 ? KYRA_SCAN_CHANNEL(src, r.below(4), 0, 0) : KYRA_SCAN_CHANNEL(src, 0, 0, 0);
	}
	w[9] = static_cast<uint16_t>(r.below(KYRA_SCAN_TRIG_MAX + 1));
	if (w[9] >= KYRA_SCAN_TRIG_AI_RISING && n) {
		w[10] = static_cast<uint16_t>(r.below(n));
		if (KYRA_SCAN_CHANNEL_SRC(w[14 + w[10]]) > KYRA_SCAN_SRC_ADC2)
			w[14 + w[10]] = KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_ADC1, 0, 0, 1);
	} else {
		w[10] = static_cast<uint16_t>(1 + r.below(64));
	}
	w[11] = static_cast<uint16_t>(r.below(0x2000));
	w[12] = static_cast<uint16_t>(r.below(size));
}

// What a scan command may return for this block.
struct ScanExpect {
	int codes[5];
	bool ok(int e) const
	{
		for (int c : codes)
			if (c == e)
				return true;
		return false;
	}
};

ScanExpect expect_scan(uint32_t code, const Block &b)
{
	const long reach_needed = code == IOCTL_SCAN_SETUP ? 2L * KYRA_SCAN_SETUP_WORDS :
				  code == IOCTL_SCAN_STATUS ? 2L * KYRA_SCAN_STATUS_WORDS : 0;

	if (b.reach >= 0 && b.reach < reach_needed)
		return { { EFAULT, EFAULT, EFAULT, EFAULT, EFAULT } };
	switch (code) {
	case IOCTL_SCAN_SETUP:	/* a set-up that took on an unwritable block: EFAULT */
		return { { 0, EINVAL, EBUSY, ENOMEM, b.writable ? EINVAL : EFAULT } };
	case IOCTL_SCAN_START:
		return { { 0, EINVAL, EBUSY, ETIMEDOUT, ETIMEDOUT } };
	case IOCTL_SCAN_STOP:
		return { { 0, EINVAL, EINVAL, EINVAL, EINVAL } };
	default:
		return b.writable ? ScanExpect{ { 0, 0, 0, 0, 0 } } : ScanExpect{ { EFAULT, EFAULT, EFAULT, EFAULT, EFAULT } };
	}
}

struct Worker {
	int index;
	Rng rng;
	uint64_t seed;
	std::vector<int> fds;
	std::vector<int> nodes;
	PidPolicy pids;
	Stats *st;
	pid_t self;
	unsigned int reported = 0;

	void violation(uint64_t n, uint32_t code, const Block &b, int node, const char *fmt, ...)
	{
		va_list ap;

		char line[512];
		int len;

		st->violations++;
		if (reported++ >= 8)
			return;
		len = std::snprintf(line, sizeof(line),
				    "FUZZ VIOLATION seed=0x%llx worker=%d call=%llu node=%d code=0x%08x block=%s(%p): ",
				    static_cast<unsigned long long>(seed), index,
				    static_cast<unsigned long long>(n), node, code, kBlockKindNames[b.kind],
				    static_cast<void *>(b.addr));
		va_start(ap, fmt);
		len += std::vsnprintf(line + len, sizeof(line) - len - 1, fmt, ap);
		va_end(ap);
		len = std::min<int>(len, sizeof(line) - 2);
		line[len++] = '\n';
		// One write per line: the workers share stderr.
		if (write(2, line, len) < 0)
			return;
	}

	void run(uint64_t calls, const Arena &a)
	{
		uint16_t before[72], after[72];

		for (uint64_t n = 0; n < calls; n++) {
			if (rng.chance(32)) {
				fuzz_read(n, a);
				continue;
			}
			if (rng.chance(16)) {
				fuzz_scan(n, a, before, after);
				continue;
			}
			CodeKind ck;
			uint32_t code = draw_code(rng, &ck);
			const Command *c = find_command(code);
			Block b = draw_block(rng, a);
			size_t which = rng.below(static_cast<uint32_t>(fds.size()));
			uint16_t w0 = 0;
			bool have_w0 = false, well_formed = false;
			int err;

			if (b.kind == kBlockValid || b.kind == kBlockMisaligned ||
			    (b.kind == kBlockStraddle && b.reach > 0)) {
				size_t bytes = b.kind == kBlockStraddle ? b.reach : sizeof(before);

				for (size_t i = 0; i < 72; i++)
					before[i] = draw_word(rng);
				if (code == IOCTL_REGISTER_PROCESS)
					before[0] = pids.draw(rng, self);
				well_formed = code == IOCTL_RUN_LIST && !rng.chance(4);
				if (well_formed)
					draw_list(rng, before, draw_word);
				std::memcpy(b.addr, before, bytes);
			}
			if (b.reach < 0 || b.reach >= 2) {
				if (b.kind == kBlockFresh)
					w0 = 0;	// a dropped page reads as zeros
				else
					std::memcpy(&w0, b.addr, 2);
				have_w0 = true;
			}
			if (code == IOCTL_REGISTER_PROCESS && have_w0 && !pids.safe(w0, self)) {
				violation(n, code, b, nodes[which], "fuzzer bug: unsafe pid %u", w0);
				continue;
			}

			err = command(fds[which], code, b.addr);
			st->calls++;
			st->by_errno[err < kErrnoSlots ? err : kErrnoSlots - 1]++;
			st->by_code[ck]++;
			st->by_block[b.kind]++;

			Expect e = code == IOCTL_RUN_LIST ?
					   expect_list(b, have_w0 ? &w0 : nullptr, well_formed) :
					   expect(c, b, have_w0 ? &w0 : nullptr);
			if (e.a == -1)
				e = err == EINVAL || err == ETIMEDOUT || err == EFAULT ? Expect{ err, err }
										 : Expect{ 0, 0 };
			if (!e.ok(err)) {
				violation(n, code, b, nodes[which], "got %s, want %s", errno_str(err).c_str(),
					  errno_str(e.a).c_str());
				continue;
			}
			if (!b.checkable || b.kind == kBlockStraddle)
				continue;
			std::memcpy(after, b.addr, sizeof(after));
			if (code == IOCTL_RUN_LIST)
				check_list(n, code, b, nodes[which], err, before, after);
			else
				check_block(n, code, c, b, nodes[which], err, before, after);
		}
	}

	// One scan command: its result, and the words it may write (the set-up's
	// word 30, the status's 17 words with the state in range).
	void fuzz_scan(uint64_t n, const Arena &a, uint16_t *before, uint16_t *after)
	{
		uint32_t code = kScanCodes[rng.below(4)];
		Block b = draw_block(rng, a);
		size_t which = rng.below(static_cast<uint32_t>(fds.size()));

		if (code == IOCTL_SCAN_SETUP && b.kind == kBlockFresh)
			code = IOCTL_SCAN_STATUS;	/* its zeros would only end the scan */

		if (b.kind == kBlockValid || b.kind == kBlockMisaligned ||
		    (b.kind == kBlockStraddle && b.reach > 0)) {
			for (size_t i = 0; i < 72; i++)
				before[i] = draw_word(rng);
			if (code == IOCTL_SCAN_SETUP && rng.chance(2))
				draw_setup(rng, before);
			std::memcpy(b.addr, before, b.kind == kBlockStraddle ? size_t(b.reach) : 144);
		} else if (b.kind == kBlockReadOnly) {
			std::memcpy(before, b.addr, 144);
		}
		const int err = command(fds[which], code, b.addr);
		st->calls++;
		st->scan_calls++;
		st->by_errno[err < kErrnoSlots ? err : kErrnoSlots - 1]++;
		if (code == IOCTL_SCAN_SETUP && !err)
			st->scan_setups++;
		if (!expect_scan(code, b).ok(err)) {
			violation(n, code, b, nodes[which], "scan command: got %s", errno_str(err).c_str());
			return;
		}
		if (!b.checkable || !b.writable || b.kind == kBlockStraddle)
			return;
		std::memcpy(after, b.addr, 144);
		const unsigned out = err ? 0 : code == IOCTL_SCAN_SETUP ? KYRA_SCAN_SETUP_WORDS :
				     code == IOCTL_SCAN_STATUS ? KYRA_SCAN_STATUS_WORDS : 0;
		for (unsigned i = 0; i < 72; i++) {
			const bool may = i < out && (code == IOCTL_SCAN_STATUS || i == 30);
			if (!may && after[i] != before[i]) {
				violation(n, code, b, nodes[which], "scan word %u changed from 0x%04x to 0x%04x",
					  i, before[i], after[i]);
				return;
			}
		}
		if (code == IOCTL_SCAN_SETUP && !err && before[0] &&
		    after[30] != KYRA_SCAN_RECORD_BYTES(before[0]))
			violation(n, code, b, nodes[which], "record of %u bytes for %u channels", after[30],
				  before[0]);
		if (code == IOCTL_SCAN_STATUS && !err && after[0] > KYRA_SCAN_STATE_OVERFLOW)
			violation(n, code, b, nodes[which], "state %u", after[0]);
	}

	// A read of the node: a count (16 bytes), whole records (a multiple of 8
	// bytes, no more than asked), end of file, or EAGAIN, EINVAL, EFAULT.
	void fuzz_read(uint64_t n, const Arena &a)
	{
		Block b = draw_block(rng, a);
		size_t which = rng.below(static_cast<uint32_t>(fds.size()));
		size_t len = rng.chance(4) ? rng.below(64) : rng.below(static_cast<uint32_t>(a.page));

		if (b.kind == kBlockValid || b.kind == kBlockMisaligned || b.kind == kBlockFresh)
			len = std::min<size_t>(len, a.page - static_cast<size_t>(b.addr - (b.kind == kBlockFresh ? a.fresh : a.rw)));
		const ssize_t got = ::read(fds[which], b.addr, len);
		const int err = got < 0 ? errno : 0;
		st->calls++;
		st->reads++;
		if (got > 0)
			st->read_bytes += static_cast<uint64_t>(got);
		if (got < 0 ? (err != EAGAIN && err != EINVAL && err != EFAULT)
			    : (size_t(got) > len || (got != 16 && got % 8)))
			violation(n, 0, b, nodes[which], "read of %zu bytes: %zd (%s)", len, got,
				  errno_str(err).c_str());
	}

	// A list writes nothing when refused and nothing past its length; its
	// length and its entries' head words come back as passed, word 1 counts
	// no more entries than there are.
	void check_list(uint64_t n, uint32_t code, const Block &b, int node, int err,
			const uint16_t *before, const uint16_t *after)
	{
		const unsigned len = err == EINVAL ? 0 : before[0];

		if (!b.writable)
			return;
		for (unsigned i = len; i < 72; i++)
			if (after[i] != before[i]) {
				violation(n, code, b, node, "list word %u changed from 0x%04x to 0x%04x "
					  "(%s, length %u)", i, before[i], after[i], errno_str(err).c_str(),
					  before[0]);
				return;
			}
		if (!len)
			return;
		unsigned entries = 0;
		for (unsigned at = KYRA_LIST_HEADER_WORDS; at < len;
		     at += 1 + KYRA_LIST_ENTRY_WORDS(before[at]), entries++)
			if (after[at] != before[at]) {
				violation(n, code, b, node, "list head word %u changed", at);
				return;
			}
		if (after[0] != before[0] || after[1] > entries)
			violation(n, code, b, node, "list header %u %u after %u %u (%u entries)",
				  after[0], after[1], before[0], before[1], entries);
	}

	// Words a command does not write keep their value; written ones stay
	// in their range.  A read-only page cannot change at all.
	void check_block(uint64_t n, uint32_t code, const Command *c, const Block &b, int node,
			 int err, const uint16_t *before, const uint16_t *after)
	{
		unsigned int out = c && !err ? c->out : 0;

		if (!b.writable)
			return;
		for (unsigned int i = out; i < 72; i++)
			if (after[i] != before[i]) {
				violation(n, code, b, node, "word %u changed from 0x%04x to 0x%04x (writes %u words)",
					  i, before[i], after[i], out);
				return;
			}
		if (!c || c->max == kAny)
			return;
		if ((c->flags & kCond) && (before[0] < 1 || before[0] > 64)) {
			if (after[0] != before[0])
				violation(n, code, b, node, "word 0 changed for channel %u", before[0]);
			return;
		}
		for (unsigned int i = 0; i < out; i++)
			if (after[i] > c->max) {
				violation(n, code, b, node, "word %u = %u, above %u", i, after[i], c->max);
				return;
			}
	}
};

void churn(int node, const std::vector<int> &fuzzed, ChurnStats *cs, Shared *sh)
{
	uint16_t w[64];

	while (!sh->stop_churn) {
		int fd = open_node(node);

		if (fd >= 0) {
			cs->opens++;
			command(fd, IOCTL_READ_SERIAL_NUMBER, w);
			close(fd);
		} else {
			cs->open_errors++;
			cs->last_errno = errno;
		}
		if ((cs->opens + cs->open_errors) % 16 == 0) {
			for (int f : fuzzed) {
				fd = open_node(f);
				cs->exclusive_checks++;
				if (fd >= 0 || errno != EPERM) {
					cs->violations++;
					std::fprintf(stderr, "FUZZ VIOLATION churn: open of fuzzed node %d gave %s, want EPERM\n",
						     f, fd >= 0 ? "success" : errno_str(errno).c_str());
					if (fd >= 0)
						close(fd);
				}
			}
		}
	}
}

// The list's bound in port accesses, alone on a quiet board (timer stopped,
// no other process): every drawn list against the board's own count.
struct ListBound {
	uint64_t lists, max_ports, violations;
};

ListBound list_bound(int fd, int node, uint64_t seed)
{
	ListBound lb = { 0, 0, 0 };
	Rng r = { seed ^ 0x4C495354ull };
	uint16_t w[KYRA_LIST_WORDS_MAX];

	if (board_stat(node, "port_accesses") < 0)
		return lb;	// not a virtual board
	// A drawn list may start the timer, and a worker's registration left the
	// bridge interrupt on: the handler's INTCSR accesses, made outside the
	// list's lock, would be counted as the list's.
	ioctl(fd, IOCTL_DISABLE_INTERRUPTS, 0);
	for (int i = 0; i < 2000; i++) {
		draw_list(r, w, draw_word);
		const long long a0 = board_stat(node, "port_accesses");
		const int err = command(fd, IOCTL_RUN_LIST, w);
		const uint64_t ports = static_cast<uint64_t>(board_stat(node, "port_accesses") - a0);

		lb.lists++;
		lb.max_ports = std::max(lb.max_ports, ports);
		if (ports > KYRA_LIST_PORTS_MAX || (err && err != ETIMEDOUT)) {
			if (lb.violations++ < 4)
				std::fprintf(stderr, "FUZZ VIOLATION list-bound: %llu port accesses (bound %u), %s\n",
					     static_cast<unsigned long long>(ports), KYRA_LIST_PORTS_MAX,
					     errno_str(err).c_str());
		}
	}
	return lb;
}

// The kernel's interrupt threads run SCHED_FIFO at this priority.
constexpr int kIrqThreadPriority = 50;

// True on a PREEMPT_RT kernel, where every interrupt handler runs in a thread.
bool handlers_in_threads()
{
	FILE *f = std::fopen("/sys/kernel/realtime", "r");
	const int c = f ? std::fgetc(f) : EOF;

	if (f)
		std::fclose(f);
	return c == '1';
}

// The timer at period_us on every fuzzed node, this process registered, every
// rearm_ms until stop.  The calling thread leaves SIGUSR1 to the others and,
// where handlers run in threads, runs above them (where that is refused it
// re-arms at the ordinary priority).
struct Rearm {
	std::vector<int> fds;
	unsigned int period_us, rearm_ms;
	std::atomic<bool> stop{ false };
	uint64_t rearms = 0;
	int errors = 0;		// a re-arm that failed fails the run

	void run()
	{
		struct sched_param sp = {};
		sigset_t usr1;

		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
		sp.sched_priority = kIrqThreadPriority + 1;
		if (handlers_in_threads() && sched_setscheduler(0, SCHED_FIFO, &sp))
			std::fprintf(stderr, "FUZZ re-arm at the ordinary priority: %s\n", std::strerror(errno));
		while (!stop.load(std::memory_order_acquire)) {
			for (int fd : fds) {
				int err = register_process(fd, getpid());

				if (!err)
					err = start_timer(fd, period_us);
				if (err && errors++ < 4)
					std::fprintf(stderr, "FUZZ timer re-arm failed: %s\n", errno_str(err).c_str());
			}
			rearms++;
			sleep_ms(rearm_ms);
		}
	}
};

constexpr const char *kUsage = "fuzz_ioctl [-s SEED] [-n CALLS] [-p PROCS] [-b NODES] [-c NODES]"
				" [-T PERIOD_US] [-r REARM_MS]";

}  // namespace

int main(int argc, char **argv)
{
	uint64_t seed = now_ns() ^ (static_cast<uint64_t>(getpid()) << 32);
	uint64_t calls = 1000000;
	int procs = 4;
	std::vector<int> nodes = { 0, 1 }, churn_nodes = { 2, 3 };
	unsigned int period_us = 1000, rearm_ms = 100;
	int opt;

	while ((opt = getopt(argc, argv, "s:n:p:b:c:T:r:h")) != -1) {
		switch (opt) {
		case 's': seed = std::strtoull(optarg, nullptr, 0); break;
		case 'n': calls = std::strtoull(optarg, nullptr, 0); break;
		case 'p': procs = std::atoi(optarg); break;
		case 'b': nodes = parse_list(optarg); break;
		case 'c': churn_nodes = parse_list(optarg); break;
		case 'T': period_us = static_cast<unsigned int>(std::atoi(optarg)); break;
		case 'r': rearm_ms = static_cast<unsigned int>(std::atoi(optarg)); break;
		default: usage(kUsage);
		}
	}
	if (procs < 1 || nodes.empty() || period_us > 65536 || rearm_ms < 1)
		usage(kUsage);

	std::printf("FUZZ seed=0x%llx calls=%llu procs=%d nodes=", static_cast<unsigned long long>(seed),
		    static_cast<unsigned long long>(calls), procs);
	for (size_t i = 0; i < nodes.size(); i++)
		std::printf("%s%d", i ? "," : "", nodes[i]);
	std::printf(" churn=");
	for (size_t i = 0; i < churn_nodes.size(); i++)
		std::printf("%s%d", i ? "," : "", churn_nodes[i]);
	std::printf(" timer=%uus\n", period_us);
	std::fflush(stdout);

	std::vector<int> fds;
	for (int n : nodes)
		fds.push_back(open_or_die(n, O_RDWR | O_NONBLOCK));	/* reads never wait */

	Stats *stats = shared_alloc<Stats>(procs);
	ChurnStats *cstats = shared_alloc<ChurnStats>(std::max<size_t>(churn_nodes.size(), 1));
	Shared *sh = shared_alloc<Shared>();
	volatile uint64_t *parent_signals = shared_alloc<uint64_t>();
	PidPolicy pids = { read_pid_max() };

	catch_sigusr1(parent_signals);
	std::vector<pid_t> churners, workers;
	for (size_t i = 0; i < churn_nodes.size(); i++) {
		pid_t pid = fork();

		if (pid < 0)
			die("fork: %s", std::strerror(errno));
		if (pid == 0) {
			for (int fd : fds)
				close(fd);
			churn(churn_nodes[i], nodes, &cstats[i], sh);
			_exit(0);
		}
		churners.push_back(pid);
	}

	uint64_t start = now_ns();
	for (int w = 0; w < procs; w++) {
		pid_t pid = fork();

		if (pid < 0)
			die("fork: %s", std::strerror(errno));
		if (pid == 0) {
			Worker wk;

			wk.index = w;
			wk.seed = seed;
			wk.rng.s = seed ^ (0xD1B54A32D192ED03ull * (w + 1));
			wk.fds = fds;
			wk.nodes = nodes;
			wk.pids = pids;
			wk.st = &stats[w];
			wk.self = getpid();
			catch_sigusr1(&stats[w].signals);
			Arena a = make_arena(wk.rng, pids, wk.self);
			wk.run(calls / procs + (static_cast<uint64_t>(w) < calls % procs), a);
			stats[w].done = true;
			_exit(0);
		}
		workers.push_back(pid);
	}

	Rearm rearm;
	std::thread rearm_thread;

	rearm.fds = fds;
	rearm.period_us = period_us;
	rearm.rearm_ms = rearm_ms;
	if (period_us)
		rearm_thread = std::thread(&Rearm::run, &rearm);
	for (;;) {
		bool all_done = true;

		for (int w = 0; w < procs; w++)
			all_done = all_done && __atomic_load_n(&stats[w].done, __ATOMIC_ACQUIRE);
		if (all_done)
			break;
		// A worker that dies does not stop the others; it fails the run.
		for (int w = 0; w < procs; w++) {
			int status;

			if (workers[w] && waitpid(workers[w], &status, WNOHANG) == workers[w]) {
				workers[w] = 0;
				if (!stats[w].done || !WIFEXITED(status) || WEXITSTATUS(status)) {
					std::fprintf(stderr, "FAIL: worker %d died (status 0x%x)\n", w, status);
					stats[w].done = true;
					stats[w].violations++;
				}
			}
		}
		sleep_ms(rearm_ms);
	}
	uint64_t elapsed = now_ns() - start;

	rearm.stop.store(true, std::memory_order_release);
	if (rearm_thread.joinable())
		rearm_thread.join();

	bool ok = true;
	for (int w = 0; w < procs; w++)
		if (workers[w])
			ok = reap(workers[w], "worker") && ok;
	sh->stop_churn = 1;
	for (pid_t pid : churners)
		ok = reap(pid, "churn") && ok;
	for (int fd : fds) {
		uint16_t none[KYRA_SCAN_SETUP_WORDS] = {};
		command(fd, IOCTL_SCAN_SETUP, none);	/* ends a scan (or EBUSY) */
		command(fd, IOCTL_SCAN_STOP, none);
		command(fd, IOCTL_SCAN_SETUP, none);
		stop_timer(fd);
	}
	const ListBound lb = list_bound(fds[0], nodes[0], seed);
	for (int fd : fds)
		close(fd);

	Stats sum = {};
	for (int w = 0; w < procs; w++) {
		sum.calls += stats[w].calls;
		sum.scan_calls += stats[w].scan_calls;
		sum.scan_setups += stats[w].scan_setups;
		sum.reads += stats[w].reads;
		sum.read_bytes += stats[w].read_bytes;
		sum.violations += stats[w].violations;
		sum.signals += stats[w].signals;
		for (int i = 0; i < kErrnoSlots; i++)
			sum.by_errno[i] += stats[w].by_errno[i];
		for (int i = 0; i < kNumCodeKinds; i++)
			sum.by_code[i] += stats[w].by_code[i];
		for (int i = 0; i < kNumBlockKinds; i++)
			sum.by_block[i] += stats[w].by_block[i];
	}

	std::printf("FUZZ done calls=%llu elapsed_ms=%llu rate=%llu/s\n",
		    static_cast<unsigned long long>(sum.calls),
		    static_cast<unsigned long long>(elapsed / 1000000),
		    static_cast<unsigned long long>(elapsed ? sum.calls * 1000000000ull / elapsed : 0));
	std::printf("FUZZ results");
	for (int i = 0; i < kErrnoSlots; i++)
		if (sum.by_errno[i])
			std::printf(" %s=%llu", errno_str(i).c_str(),
				    static_cast<unsigned long long>(sum.by_errno[i]));
	std::printf("\nFUZZ codes");
	for (int i = 0; i < kNumCodeKinds; i++)
		std::printf(" %s=%llu", kCodeKindNames[i], static_cast<unsigned long long>(sum.by_code[i]));
	std::printf("\nFUZZ blocks");
	for (int i = 0; i < kNumBlockKinds; i++)
		std::printf(" %s=%llu", kBlockKindNames[i], static_cast<unsigned long long>(sum.by_block[i]));
	std::printf("\nFUZZ signals workers=%llu timer-owner=%llu rearms=%llu\n",
		    static_cast<unsigned long long>(sum.signals),
		    static_cast<unsigned long long>(load(parent_signals)),
		    static_cast<unsigned long long>(rearm.rearms));
	uint64_t churn_violations = 0;
	for (size_t i = 0; i < churn_nodes.size(); i++) {
		std::printf("FUZZ churn node=%d opens=%llu open-errors=%llu last-error=%s exclusive-checks=%llu\n",
			    churn_nodes[i], static_cast<unsigned long long>(cstats[i].opens),
			    static_cast<unsigned long long>(cstats[i].open_errors),
			    errno_str(cstats[i].last_errno).c_str(),
			    static_cast<unsigned long long>(cstats[i].exclusive_checks));
		churn_violations += cstats[i].violations;
		if (!cstats[i].opens)
			ok = false;	// churn that never opened tested nothing
	}
	std::printf("FUZZ scans calls=%llu setups=%llu reads=%llu read-bytes=%llu\n",
		    static_cast<unsigned long long>(sum.scan_calls),
		    static_cast<unsigned long long>(sum.scan_setups),
		    static_cast<unsigned long long>(sum.reads),
		    static_cast<unsigned long long>(sum.read_bytes));
	std::printf("FUZZ list-bound lists=%llu max-ports=%llu bound=%u\n",
		    static_cast<unsigned long long>(lb.lists),
		    static_cast<unsigned long long>(lb.max_ports), KYRA_LIST_PORTS_MAX);
	std::printf("FUZZ violations=%llu seed=0x%llx\n",
		    static_cast<unsigned long long>(sum.violations + churn_violations + lb.violations),
		    static_cast<unsigned long long>(seed));
	if (sum.calls != calls || !sum.by_errno[0])
		ok = false;
	return ok && !sum.violations && !churn_violations && !lb.violations && !rearm.errors ? 0 : 1;
}
