// SPDX-License-Identifier: GPL-2.0-only
// The interrupt count on the node: read() of struct kyra_irq_count, its
// wait, O_NONBLOCK, poll(), and that it loses nothing the handler claimed.
#include "fixture.hpp"

#include <cstring>

namespace kyra_test {
namespace {

constexpr long kRecord = sizeof(kyra_irq_count);
constexpr long kRestartSys = -512;	// -ERESTARTSYS: a signal ended the wait
constexpr unsigned kReadable = 0x41;	// EPOLLIN | EPOLLRDNORM
constexpr unsigned kError = 0x08;	// EPOLLERR

class Count : public OpenBoardTest {
protected:
	void SetUp() override
	{
		OpenBoardTest::SetUp();
		ASSERT_EQ(call(f0, IOCTL_REGISTER_PROCESS, {uint16_t(kMyPid)}), 0);
	}
	// The board interrupts at time t (ns).
	void interrupt(int64_t t)
	{
		world().now = t;
		board_interrupt();
	}
	long read_count(kyra_irq_count *rec, bool nonblocking = false)
	{
		*rec = {~0ull, ~0ull};
		return kstub::read(f0, rec, sizeof(*rec), nonblocking);
	}
};

struct Burst {
	const char *name;
	int interrupts;
};

const Burst kBursts[] = {{"One", 1}, {"Three", 3}, {"TenThousand", 10000}};

class CountBurst : public Count, public ::testing::WithParamInterface<Burst> {};

// Every claimed interrupt is counted once and still signalled.
TEST_P(CountBurst, ReadReturnsEveryInterruptSinceTheLastRead)
{
	const int n = GetParam().interrupts;
	kyra_irq_count rec;

	for (int i = 1; i <= n; i++)
		interrupt(1000 * i);
	EXPECT_EQ(read_count(&rec), kRecord);
	EXPECT_EQ(rec.count, uint64_t(n));
	EXPECT_EQ(rec.time_ns, uint64_t(1000 * n));
	EXPECT_EQ(world().signals.size(), size_t(n));
	EXPECT_EQ(read_count(&rec, true), -EAGAIN);

	interrupt(5);
	EXPECT_EQ(read_count(&rec), kRecord);
	EXPECT_EQ(rec.count, 1u);
	EXPECT_EQ(rec.time_ns, 5u);
}

INSTANTIATE_TEST_SUITE_P(Count, CountBurst, ::testing::ValuesIn(kBursts), row_name<Burst>);

TEST_F(Count, ReadWaitsForTheNextInterrupt)
{
	kyra_irq_count rec;
	int hooks = 0;

	world().onWait = [&] {
		if (hooks++ == 0)
			intcsr() |= kStatus;	// not yet raised: nothing wakes
		else
			interrupt(77);
		return true;
	};
	EXPECT_EQ(read_count(&rec), kRecord);
	EXPECT_EQ(rec.count, 1u);
	EXPECT_EQ(rec.time_ns, 77u);
	EXPECT_EQ(world().waits, 1);
	EXPECT_EQ(hooks, 2);
}

// A signal ends the wait; nothing is taken, the next interrupt is read.
TEST_F(Count, SignalEndsTheWaitAndKeepsTheCount)
{
	kyra_irq_count rec;

	EXPECT_EQ(read_count(&rec), kRestartSys);
	EXPECT_EQ(world().waits, 1);
	interrupt(9);
	EXPECT_EQ(read_count(&rec, true), kRecord);
	EXPECT_EQ(rec.count, 1u);
}

TEST_F(Count, NonblockingWithoutInterruptDoesNotWait)
{
	kyra_irq_count rec;

	EXPECT_EQ(read_count(&rec, true), -EAGAIN);
	EXPECT_EQ(world().waits, 0);
	EXPECT_EQ(rec.count, ~0ull);
}

struct Buffer {
	const char *name;
	size_t len;
	bool writable;
	long result;
	uint64_t countAfter;	// what the next read returns
};

const Buffer kBuffers[] = {
	{"Exact", sizeof(kyra_irq_count), true, kRecord, 0},
	{"LongerGetsOneRecord", 64, true, kRecord, 0},
	{"ShorterRefused", sizeof(kyra_irq_count) - 1, true, -EINVAL, 2},
	{"EmptyRefused", 0, true, -EINVAL, 2},
	{"UnwritableKeepsTheCount", sizeof(kyra_irq_count), false, -EFAULT, 2},
};

class CountBuffer : public Count, public ::testing::WithParamInterface<Buffer> {};

TEST_P(CountBuffer, RecordOrError)
{
	const Buffer &b = GetParam();
	std::array<uint8_t, 64> buf;
	kyra_irq_count rec;

	buf.fill(0xA5);
	interrupt(1);
	interrupt(2);
	EXPECT_EQ(kstub::read(f0, buf.data(), b.len, true, b.writable), b.result);
	if (b.result == kRecord) {
		std::memcpy(&rec, buf.data(), sizeof(rec));
		EXPECT_EQ(rec.count, 2u);
		EXPECT_EQ(buf[sizeof(rec)], 0xA5) << "wrote past the record";
	}
	if (b.countAfter) {
		EXPECT_EQ(read_count(&rec, true), kRecord);
		EXPECT_EQ(rec.count, b.countAfter);
	} else {
		EXPECT_EQ(read_count(&rec, true), -EAGAIN);
	}
}

INSTANTIATE_TEST_SUITE_P(Count, CountBuffer, ::testing::ValuesIn(kBuffers), row_name<Buffer>);

// poll registers the queue the handler wakes, and reports a count.
TEST_F(Count, PollReportsACountAndTheHandlerWakesItsQueue)
{
	kyra_irq_count rec;
	kstub::Poll p = kstub::poll(f0);

	EXPECT_EQ(p.mask, 0u);
	ASSERT_NE(p.queue, nullptr);
	const unsigned long woken = kstub::wakeups(p.queue);
	interrupt(3);
	EXPECT_EQ(kstub::wakeups(p.queue), woken + 1);
	EXPECT_EQ(kstub::poll(f0).mask, kReadable);
	EXPECT_EQ(read_count(&rec), kRecord);
	EXPECT_EQ(kstub::poll(f0).mask, 0u);
}

// A count given back (its buffer unwritable) is pending again: whoever
// waits on the same open is woken for it, as by the handler, rather than
// left asleep until the board's next interrupt.
TEST_F(Count, CountGivenBackWakesTheWaiters)
{
	kyra_irq_count rec;
	kstub::Poll p = kstub::poll(f0);

	ASSERT_NE(p.queue, nullptr);
	interrupt(1);
	const unsigned long woken = kstub::wakeups(p.queue);
	EXPECT_EQ(kstub::read(f0, &rec, sizeof(rec), true, false), -EFAULT);
	EXPECT_EQ(kstub::wakeups(p.queue), woken + 1);
	EXPECT_EQ(kstub::poll(f0).mask, kReadable);
}

// Not claimed, not counted: another device's interrupt, or the board's
// while disabled.
TEST_F(Count, OnlyClaimedInterruptsCount)
{
	kyra_irq_count rec;

	kstub::raise(10);
	world().trace.clear();
	ASSERT_EQ(kstub::ioctl(f0, IOCTL_DISABLE_INTERRUPTS, 0), 0);
	interrupt(4);
	EXPECT_EQ(read_count(&rec, true), -EAGAIN);
}

// What the last open left unread is not the next open's.
TEST_F(Count, EachOpenCountsFromItsOwnStart)
{
	kyra_irq_count rec;

	interrupt(1);
	ASSERT_EQ(kstub::release(f0), 0);
	f0 = open(0);
	EXPECT_EQ(read_count(&rec, true), -EAGAIN);
}

// The board goes while a reader waits: the reader wakes with ENODEV.
TEST_F(Count, RemovalEndsTheWait)
{
	kyra_irq_count rec;
	bool removed = false;

	world().onWait = [&] {
		if (removed)
			return false;
		removed = true;
		kstub::remove_function(world().pci.front());
		return true;
	};
	EXPECT_EQ(read_count(&rec), -ENODEV);
	EXPECT_TRUE(removed);
	EXPECT_EQ(kstub::poll(f0).mask, 0x18u);	// EPOLLERR | EPOLLHUP
}

TEST_F(DriverTest, CountWithoutHandlerIsAnError)
{
	add_board();
	world().refusedLines = {10};
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	kyra_irq_count rec;

	EXPECT_EQ(kstub::read(f, &rec, sizeof(rec)), -EIO);
	EXPECT_EQ(kstub::poll(f).mask, kError);
	EXPECT_EQ(world().waits, 0);
}

} // namespace
} // namespace kyra_test
