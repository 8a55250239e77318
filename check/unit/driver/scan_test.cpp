// SPDX-License-Identifier: GPL-2.0-only
// Timed acquisition: the set-up block, the exact port sequence of a start
// and of one tick (handler and thread), sequence numbers and missed ticks
// from the board's count, the triggers, both overflow policies, the bound
// per tick, and read(), poll(), close and removal with a scan.
#include "fixture.hpp"

#include <cstring>
#include <deque>
#include <functional>

namespace kyra_test {
namespace {

constexpr uint16_t kCtrl = 1, kDiv = 18, kCmp = 2, kReset = 117;
constexpr uint16_t kAdc1Data = 6, kAdc1Ctrl = 7, kAdc2Data = 16, kAdc2Ctrl = 17;
constexpr uint16_t kDi0 = 9;	// group g at 9 + 2 g
constexpr unsigned kReadable = 0x41;	// EPOLLIN | EPOLLRDNORM
constexpr long kRestartSys = -512;
constexpr int kHandled = 1, kWakeThread = 2;	// irqreturn_t

uint16_t timer_port(unsigned b = 0) { return port1(b) + 10; }

constexpr uint16_t adc1(unsigned ch, unsigned range = 0, unsigned coding = 1)
{
	return KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_ADC1, ch, range, coding);
}
constexpr uint16_t adc2(unsigned ch, unsigned range = 0, unsigned coding = 1)
{
	return KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_ADC2, ch, range, coding);
}
constexpr uint16_t di(unsigned group) { return KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_DI, group, 0, 0); }

// The set-up block's fields.
struct ScanSetup {
	std::vector<uint16_t> channels = {adc1(0)};
	uint16_t flags = 0;
	uint32_t period_us = 1000;
	uint32_t count = 100;
	uint32_t size = 16;
	uint16_t watermark = 1;
	uint16_t trigger = KYRA_SCAN_TRIG_NOW, source = 0, level = 0;
	uint32_t pretrigger = 0;

	std::vector<uint16_t> words() const
	{
		std::vector<uint16_t> w(KYRA_SCAN_SETUP_WORDS, 0);

		w[0] = uint16_t(channels.size());
		w[1] = flags;
		w[2] = period_us & 0xFFFF, w[3] = period_us >> 16;
		w[4] = count & 0xFFFF, w[5] = count >> 16;
		w[6] = size & 0xFFFF, w[7] = size >> 16;
		w[8] = watermark;
		w[9] = trigger, w[10] = source, w[11] = level;
		w[12] = pretrigger & 0xFFFF, w[13] = pretrigger >> 16;
		for (size_t c = 0; c < channels.size() && c < 16; c++)
			w[14 + c] = channels[c];
		return w;
	}
};

struct Record {
	uint64_t seq, time_ns;
	uint32_t flags;
	uint16_t channels;
	std::vector<uint16_t> samples;
};

struct Status {
	uint16_t state;
	uint64_t taken, dropped, missed;
	uint32_t fill, size;
};

uint64_t word64(const uint16_t *w)
{
	return uint64_t(w[0]) | uint64_t(w[1]) << 16 | uint64_t(w[2]) << 32 | uint64_t(w[3]) << 48;
}

class Scan : public OpenBoardTest {
protected:
	void SetUp() override
	{
		OpenBoardTest::SetUp();
		// The converters finish at once unless a test scripts their
		// states; a start puts the next code of the channel in the
		// result register.
		world().onPortAccess = [this](const Io &io) { converters(io); };
	}

	void converters(const Io &io)
	{
		kstub::RegisterFile &rf = regs();

		if (!io.out || io.port != rd_port())
			return;
		for (unsigned a = 0; a < 2; a++) {
			const uint16_t data = a ? kAdc2Data : kAdc1Data;
			const uint16_t ctrl = a ? kAdc2Ctrl : kAdc1Ctrl;

			if (rf.selected != ctrl)
				continue;
			if (io.value == 0x40)
				channel[a] = (rf.regs[data] >> 9) & 7;
			if (io.value == 0x80)
				rf.regs[data] = code(a, channel[a]);
			rf.regs[ctrl] = 0;
		}
	}

	long setup(const ScanSetup &s, uint16_t *record_bytes = nullptr)
	{
		Block b(s.words());
		long r = call(f0, IOCTL_SCAN_SETUP, b);

		if (record_bytes)
			*record_bytes = b[30];
		bytes = b[30];
		return r;
	}
	long start() { return call(f0, IOCTL_SCAN_START, {0}); }
	long stop() { return call(f0, IOCTL_SCAN_STOP, {0}); }
	Status status()
	{
		Block b;

		EXPECT_EQ(call(f0, IOCTL_SCAN_STATUS, b), 0);
		return {b[0], word64(&b[1]), word64(&b[5]), word64(&b[9]),
			uint32_t(b[13] | b[14] << 16), uint32_t(b[15] | b[16] << 16)};
	}

	// A timer interrupt: the board's count is now count, the time moves
	// on by 1 ms.
	std::vector<int> tick(uint16_t count)
	{
		kstub::port(timer_port()) = count;
		world().now += 1000000;
		return board_interrupt();
	}
	// n ticks, counts continuing from the last.
	void ticks(unsigned n)
	{
		for (unsigned i = 0; i < n; i++)
			tick(++count_);
	}

	// Up to max records (all: 0), as read() returns them.
	long read_records(std::vector<Record> *out, unsigned max = 64, bool nonblocking = true)
	{
		std::vector<uint8_t> buf(size_t(max) * bytes);
		long n = kstub::read(f0, buf.data(), buf.size(), nonblocking);

		for (long at = 0; n > 0 && at + bytes <= n; at += bytes) {
			const uint8_t *p = buf.data() + at;
			Record r;
			kyra_scan_record h;

			std::memcpy(&h, p, sizeof(h));
			r.seq = h.seq;
			r.time_ns = h.time_ns;
			r.flags = h.flags;
			r.channels = h.channels;
			r.samples.resize(h.channels);
			std::memcpy(r.samples.data(), p + sizeof(h), 2 * h.channels);
			out->push_back(r);
		}
		return n;
	}
	std::vector<uint64_t> seqs(const std::vector<Record> &r)
	{
		std::vector<uint64_t> s;

		for (const Record &x : r)
			s.push_back(x.seq);
		return s;
	}

	// The code converter a's channel ch gives next (default: 0x100 ch + a).
	std::function<uint16_t(unsigned a, unsigned ch)> code = [](unsigned a, unsigned ch) {
		return uint16_t(0x100 * ch + a);
	};
	unsigned channel[2] = {0, 0};
	uint16_t bytes = 0;
	uint16_t count_ = 0;
};

// ---- set-up -----------------------------------------------------------------

TEST_F(Scan, SetupGivesTheRecordSizeAndTouchesNoPort)
{
	ScanSetup s;
	uint16_t rec = 0;

	for (unsigned n : {1u, 3u, 4u, 16u}) {
		s.channels.assign(n, adc1(0));
		ASSERT_EQ(setup(s, &rec), 0) << n;
		EXPECT_EQ(rec, KYRA_SCAN_RECORD_BYTES(n)) << n;
		EXPECT_EQ(rec % 8, 0u);
		EXPECT_TRUE(world().trace.empty());
	}
	EXPECT_EQ(KYRA_SCAN_RECORD_BYTES(1), 32u);
	EXPECT_EQ(KYRA_SCAN_RECORD_BYTES(16), 56u);
	EXPECT_EQ(world().vmallocs.size(), 1u) << "the old scan is freed";
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_READY);
	EXPECT_EQ(status().size, 16u);
}

struct BadSetup {
	const char *name;
	std::function<void(ScanSetup &)> change;
};

const BadSetup kBadSetups[] = {
	{"SeventeenChannels", [](ScanSetup &s) { s.channels.assign(17, adc1(0)); }},
	{"UnknownFlag", [](ScanSetup &s) { s.flags = 4; }},
	{"PeriodZero", [](ScanSetup &s) { s.period_us = 0; }},
	{"PeriodTooLong", [](ScanSetup &s) { s.period_us = KYRA_SCAN_PERIOD_US_MAX + 1; }},
	{"CountZero", [](ScanSetup &s) { s.count = 0; }},
	{"BufferZero", [](ScanSetup &s) { s.size = 0; }},
	{"BufferTooLarge", [](ScanSetup &s) { s.size = KYRA_SCAN_BUFFER_MAX + 1; }},
	{"WatermarkAboveBuffer", [](ScanSetup &s) { s.watermark = 17; }},
	{"UnknownTrigger", [](ScanSetup &s) { s.trigger = KYRA_SCAN_TRIG_MAX + 1; }},
	{"DigitalLineZero", [](ScanSetup &s) { s.trigger = KYRA_SCAN_TRIG_DI_HIGH; s.source = 0; }},
	{"DigitalLine65", [](ScanSetup &s) { s.trigger = KYRA_SCAN_TRIG_DI_HIGH; s.source = 65; }},
	{"AnalogueSourceOutsideScan", [](ScanSetup &s) { s.trigger = KYRA_SCAN_TRIG_AI_RISING; s.source = 1; }},
	{"AnalogueSourceNotAdc", [](ScanSetup &s) {
		 s.channels = {adc1(0), di(0)};
		 s.trigger = KYRA_SCAN_TRIG_AI_RISING;
		 s.source = 1;
	 }},
	{"AnalogueLevelAbove13Bits", [](ScanSetup &s) { s.trigger = KYRA_SCAN_TRIG_AI_RISING; s.level = 0x2000; }},
	{"PretriggerFillsBuffer", [](ScanSetup &s) { s.trigger = KYRA_SCAN_TRIG_DI_HIGH; s.source = 1; s.pretrigger = 16; }},
	{"ChannelUnusedBits", [](ScanSetup &s) { s.channels = {uint16_t(adc1(0) | 0x0040)}; }},
	{"InputGroupFive", [](ScanSetup &s) { s.channels = {KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_DI, 4, 0, 0)}; }},
	{"InputGroupWithRange", [](ScanSetup &s) { s.channels = {uint16_t(di(0) | 0x0010)}; }},
	{"TimerWithNumber", [](ScanSetup &s) { s.channels = {KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_TIMER, 1, 0, 0)}; }},
};

class ScanBadSetup : public Scan, public ::testing::WithParamInterface<BadSetup> {};

// Nothing set up, nothing allocated, no port touched.
TEST_P(ScanBadSetup, IsInvalid)
{
	ScanSetup s;

	GetParam().change(s);
	EXPECT_EQ(setup(s), -EINVAL);
	EXPECT_TRUE(world().trace.empty());
	EXPECT_TRUE(world().vmallocs.empty());
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_IDLE);
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanBadSetup, ::testing::ValuesIn(kBadSetups), row_name<BadSetup>);

TEST_F(Scan, SetupFailuresLeaveTheFileCounting)
{
	ScanSetup s;

	world().vmallocFailures = 1;
	EXPECT_EQ(setup(s), -ENOMEM);
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_IDLE);
	EXPECT_EQ(call(f0, IOCTL_SCAN_START, {0}), -EINVAL);
	EXPECT_EQ(call(f0, IOCTL_SCAN_STOP, {0}), -EINVAL);

	kyra_irq_count rec;
	EXPECT_EQ(kstub::read(f0, &rec, sizeof(rec), true), -EAGAIN) << "the counting read";
}

TEST_F(DriverTest, ScanSetupWithoutTheInterruptIsEio)
{
	add_board();
	world().refusedLines = {10};
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f = open(0);
	Block b(ScanSetup{}.words());

	EXPECT_EQ(kstub::ioctl(f, IOCTL_SCAN_SETUP, b.arg()), -EIO);
	EXPECT_TRUE(world().vmallocs.empty());
}

// 0 channels ends the scan: the buffer goes and read() counts again.
TEST_F(Scan, SetupOfNoChannelsEndsTheScan)
{
	ASSERT_EQ(setup(ScanSetup{}), 0);
	ASSERT_EQ(call(f0, IOCTL_SCAN_SETUP, std::vector<uint16_t>(KYRA_SCAN_SETUP_WORDS, 0)), 0);
	EXPECT_TRUE(world().vmallocs.empty());
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_IDLE);
	kyra_irq_count rec;
	EXPECT_EQ(kstub::read(f0, &rec, sizeof(rec), true), -EAGAIN);
}

// ---- the port sequences -------------------------------------------------------

// Start: the ranges of the scan's converter halves (each waited for), the
// timer stopped, its count zeroed, the period set, the bridge's interrupt
// enabled, the timer started with the scan's input groups.
TEST_F(Scan, StartPortSequence)
{
	ScanSetup s;

	s.channels = {adc1(3, 1), adc2(5, 2), di(2)};
	s.period_us = 250;
	ASSERT_EQ(setup(s), 0);
	regs()[kCtrl] = 0x0001;	// input group 0 enabled by the caller
	regs().script(kAdc1Ctrl, {0x8020, 0});	// one poll for ADC1's ranges
	regs().script(kAdc2Ctrl, {0});
	world().onPortAccess = nullptr;
	EXPECT_EQ(start(), 0);
	const Trace expected =
		reg_w(kAdc1Data, 0x0010) + reg_w(kAdc1Ctrl, 0x20) + reg_r(kAdc1Ctrl, 0x8020) +
		reg_r(kAdc1Ctrl, 0) +
		reg_w(kAdc2Data, 0x0200) + reg_w(kAdc2Ctrl, 0x10) + reg_r(kAdc2Ctrl, 0) +
		reg_r(kCtrl, 0x0001) + reg_w(kCtrl, 0x0001) + reg_w(kReset, 10) +
		reg_w(kDiv, 249) + reg_w(kCmp, 0xFFFF) + Trace{out(intcsr_port(), kEnable)} +
		reg_w(kCtrl, 0x6300 | 0x8000 | 0x0004 | 0x0001);
	EXPECT_EQ(world().trace, expected);
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_RUNNING);
	EXPECT_EQ(start(), -EBUSY);
	EXPECT_EQ(setup(s), -EBUSY);
}

// A bare access of the register selected (the select kept).
Trace put(uint16_t v) { return {out(rd_port(), v)}; }
Trace got(uint16_t v) { return {in(rd_port(), v)}; }

// One tick: the handler reads the timer's count before it acknowledges,
// the thread samples each channel with the library's sequence (channel
// selected, waited for, started, waited for, result) less the register
// selects the board still holds, and the record holds the tick's number
// and time.  The next tick keeps the converter's channel too (no channel
// command); a command between ticks forgets what is selected, and the
// tick after it selects all again.
TEST_F(Scan, TickPortSequencesAndRecords)
{
	ScanSetup s;

	s.channels = {adc1(3), di(2)};
	s.flags = KYRA_SCAN_F_CONTINUOUS;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	world().onPortAccess = nullptr;
	world().holdThreads = true;
	regs().script(kAdc1Ctrl, {0x8040, 0, 0x8080, 0x8080, 0,		// tick 1
				  0x8080, 0,				// tick 2
				  0x8040, 0, 0x8080, 0});			// tick 3
	regs().script(kAdc1Data, {0xE123, 0xE456, 0xE789});
	regs()[kDi0 + 4] = 0xBEEF;

	world().trace.clear();
	EXPECT_EQ(tick(1), std::vector<int>{kWakeThread});
	EXPECT_EQ(world().trace, (Trace{in(intcsr_port(), kEnable | kStatus), in(timer_port(), 1),
					out(intcsr_port(), kEnable)}));
	world().trace.clear();
	EXPECT_EQ(kstub::run_threads(), 1u);
	EXPECT_EQ(world().reschedules, 1u) << "the thread gives way after its scan";
	const Trace full = reg_w(kAdc1Data, 0x0619) + reg_w(kAdc1Ctrl, 0x40) + got(0x8040) + got(0) +
			   put(0x80);
	EXPECT_EQ(world().trace, Trace{in(timer_port(), 1)} + full + got(0x8080) + got(0x8080) + got(0) +
					 reg_r(kAdc1Data, 0xE123) + reg_r(kDi0 + 4, 0xBEEF) +
					 Trace{in(timer_port(), 1)});

	tick(2);
	world().trace.clear();
	kstub::run_threads();
	EXPECT_EQ(world().trace, Trace{in(timer_port(), 2)} + reg_w(kAdc1Ctrl, 0x80) + got(0x8080) +
					 got(0) + reg_r(kAdc1Data, 0xE456) + reg_r(kDi0 + 4, 0xBEEF) +
					 Trace{in(timer_port(), 2)});

	EXPECT_EQ(status().taken, 2u);	// a command: touches no port, forgets
	tick(3);
	world().trace.clear();
	kstub::run_threads();
	EXPECT_EQ(world().trace, Trace{in(timer_port(), 3)} + full + got(0x8080) + got(0) + reg_r(kAdc1Data, 0xE789) +
					 reg_r(kDi0 + 4, 0xBEEF) + Trace{in(timer_port(), 3)});

	std::vector<Record> r;
	ASSERT_EQ(read_records(&r), 3 * long(bytes));
	EXPECT_EQ(seqs(r), (std::vector<uint64_t>{0, 1, 2}));
	EXPECT_EQ(r[2].time_ns, world().now);
	EXPECT_EQ(r[0].flags | r[1].flags | r[2].flags, 0u);
	EXPECT_EQ(r[0].channels, 2u);
	EXPECT_EQ(r[0].samples, (std::vector<uint16_t>{0x0123, 0xBEEF}));
	EXPECT_EQ(r[1].samples, (std::vector<uint16_t>{0x0456, 0xBEEF}));
	EXPECT_EQ(r[2].samples, (std::vector<uint16_t>{0x0789, 0xBEEF}));
	EXPECT_EQ(world().signals.size(), 0u) << "nobody registered";
}

// Two converters, two channels each: the register select and each
// converter's channel follow the board from tick to tick.  In the steady
// state a channel that changes costs 8 or 9 accesses and its polls, one
// kept 5; the thread reads the timer before and after.
TEST_F(Scan, SteadyTickMakesTheFewestAccesses)
{
	ScanSetup s;

	s.channels = {adc1(0), adc1(1), adc2(2)};
	s.flags = KYRA_SCAN_F_CONTINUOUS;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	world().holdThreads = true;
	std::vector<size_t> sizes;
	for (uint16_t c = 1; c <= 3; c++) {
		tick(c);
		world().trace.clear();
		kstub::run_threads();
		sizes.push_back(world().trace.size());
	}
	// Tick 1: ADC1 0 (9), ADC1 1 (8: the data register still selected),
	// ADC2 2 (9); ticks 2, 3: ADC1's channel changes both times (9 after
	// ADC2's result, then 8), ADC2 keeps channel 2 (5).
	EXPECT_EQ(sizes, (std::vector<size_t>{2 + 9 + 8 + 9, 2 + 9 + 8 + 5, 2 + 9 + 8 + 5}));
	std::vector<Record> r;
	ASSERT_EQ(read_records(&r), 3 * long(bytes));
	for (const Record &x : r)
		EXPECT_EQ(x.samples, (std::vector<uint16_t>{0x0000, 0x0100, 0x0201}));
}

// A file that registered keeps its SIGUSR1 per interrupt during a scan.
TEST_F(Scan, SignalsAndCountKeepGoing)
{
	ASSERT_EQ(call(f0, IOCTL_REGISTER_PROCESS, {uint16_t(kMyPid)}), 0);
	ASSERT_EQ(setup(ScanSetup{}), 0);
	ASSERT_EQ(start(), 0);
	ticks(3);
	EXPECT_EQ(world().signals.size(), 3u);
	EXPECT_EQ(kstub::read_attr("kyraPCI_0", "interrupts"), "3\n");
	EXPECT_EQ(status().taken, 3u);
}

// ---- sequence numbers and missed ticks -------------------------------------

// The board's count, not the interrupts served, numbers the ticks: a
// count that moved by more than one shows missed ticks, and the record
// after them is flagged; the 16-bit count is extended across its wrap.
TEST_F(Scan, MissedTicksFromTheBoardsCount)
{
	ScanSetup s;

	s.flags = KYRA_SCAN_F_CONTINUOUS;
	s.count = 0;
	s.size = 64;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	tick(1);
	tick(2);
	tick(5);			// 3 and 4 merged by the board
	tick(5);			// a repeated interrupt: no tick
	world().holdThreads = true;	// the thread falls behind 7 and 8
	tick(7);
	tick(8);
	tick(9);
	EXPECT_EQ(kstub::run_threads(), 1u);
	world().holdThreads = false;
	tick(0xFFFF);			// 9 .. 0xFFFF: 65525 missed
	tick(0x0001);			// across the wrap: one missed
	std::vector<Record> r;
	read_records(&r);
	EXPECT_EQ(seqs(r), (std::vector<uint64_t>{0, 1, 4, 8, 0xFFFE, 0x10000}));
	std::vector<uint32_t> gap;
	for (const Record &x : r)
		gap.push_back(x.flags & KYRA_SCAN_REC_GAP);
	const uint32_t g = KYRA_SCAN_REC_GAP;
	EXPECT_EQ(gap, (std::vector<uint32_t>{0, 0, g, g, g, g}));
	Status st = status();
	EXPECT_EQ(st.taken, 6u);
	EXPECT_EQ(st.missed, 2u + 3u + 0xFFF5u + 1u);
	EXPECT_EQ(st.dropped, 0u);
	EXPECT_EQ(st.taken + st.missed, r.back().seq + 1) << "every tick is taken or missed";
}

// A thread held off for 100 ticks serves the latest, with its own time;
// the count shows the 99 before it as missed, and nothing twice.
TEST_F(Scan, HeldOffThreadServesTheLatestTick)
{
	ScanSetup s;

	s.flags = KYRA_SCAN_F_CONTINUOUS;
	s.size = 256;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	world().holdThreads = true;
	ticks(100);
	const uint64_t at = world().now;
	EXPECT_EQ(kstub::run_threads(), 1u);
	world().holdThreads = false;
	ticks(1);
	std::vector<Record> r;
	read_records(&r, 256);
	EXPECT_EQ(seqs(r), (std::vector<uint64_t>{99, 100}));
	EXPECT_EQ(r[0].time_ns, at);
	EXPECT_EQ(r[1].flags, 0u);
	EXPECT_EQ(status().missed, 99u);
	EXPECT_EQ(status().taken, 2u);
}

// A period that ends during the scan (the timer's count moves on): the
// scan is kept as its tick's record, flagged late (a converter may have
// tracked into the next period), and the period it overran is missed; a
// tick whose period is over before its scan begins is not even sampled.
TEST_F(Scan, LateScanIsKeptFlaggedLate)
{
	ScanSetup s;

	s.flags = KYRA_SCAN_F_CONTINUOUS;
	s.channels = {adc1(0), adc1(1)};
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	tick(1);
	bool bump = true;
	world().onPortAccess = [&](const Io &io) {
		converters(io);
		if (bump && io.out && io.port == rd_port() && io.value == 0x80) {
			bump = false;
			kstub::port(timer_port()) = 3;	// the next period ended meanwhile
		}
	};
	world().holdThreads = true;
	kstub::port(timer_port()) = 2;
	board_interrupt();
	kstub::run_threads();
	world().holdThreads = false;
	// The overrun costs the next tick too: it is left out, untouched.
	world().trace.clear();
	tick(3);
	EXPECT_EQ(world().trace.size(), 3u);
	tick(4);
	EXPECT_EQ(world().trace.size(), 3u + 3u + 1u + 2u * 8u + 1u);
	std::vector<Record> r;
	read_records(&r);
	ASSERT_EQ(seqs(r), (std::vector<uint64_t>{0, 1, 3}));
	EXPECT_EQ(r[1].flags, KYRA_SCAN_REC_LATE);
	EXPECT_EQ(r[1].samples, (std::vector<uint16_t>{0x000, 0x100}));
	EXPECT_EQ(r[2].flags, KYRA_SCAN_REC_GAP);
	EXPECT_EQ(status().missed, 1u) << "the period overran";
	EXPECT_EQ(status().taken, 3u);

	// Over before it is served: one timer read, no sampling, no rest.
	world().holdThreads = true;
	tick(5);
	kstub::port(timer_port()) = 6;
	world().trace.clear();
	kstub::run_threads();
	EXPECT_EQ(world().trace, (Trace{in(timer_port(), 6)}));
	world().holdThreads = false;
	EXPECT_EQ(status().missed, 2u);
	tick(7);
	EXPECT_EQ(status().taken, 4u);
}

// A processor that cannot finish any scan within its period: every scan
// is kept flagged late, each followed by as many ticks left out as the
// periods it overran (the thread's share stays about half), and a count
// of ticks still ends the scan on time, every tick taken or missed.
TEST_F(Scan, OverrunningScansStillEndAfterTheirCount)
{
	ScanSetup s;
	uint16_t over = 1;

	s.count = 8;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	world().onPortAccess = [&](const Io &io) {
		converters(io);
		if (io.out && io.port == rd_port() && io.value == 0x80)
			kstub::port(timer_port()) += over;	// periods end during the scan
	};
	std::vector<unsigned> sampled;
	uint16_t c = 1;
	while (status().state == KYRA_SCAN_STATE_RUNNING && c < 20) {
		if (c == 3)
			over = 3;
		world().trace.clear();
		tick(c);
		if (world().trace.size() > 3u + 4u)	// more than the handler and a halt
			sampled.push_back(c);
		c = std::max<uint16_t>(c + 1, kstub::port(timer_port()));
	}
	// 1 overran by 1: 2 left out; 3 by 3 (the count went on to 6): 4 and
	// 5 missed, 6 to 8 left out, and 8 is the count's last tick.
	EXPECT_EQ(sampled, (std::vector<unsigned>{1, 3}));
	Status st = status();
	EXPECT_EQ(st.state, KYRA_SCAN_STATE_DONE);
	EXPECT_EQ(st.taken, 2u);
	EXPECT_EQ(st.missed, 6u);
	EXPECT_EQ(st.taken + st.missed, 8u) << "every tick of the count";
	EXPECT_EQ(tick(9), std::vector<int>{kHandled}) << "no more ticks stamped";
	std::vector<Record> r;
	read_records(&r);
	ASSERT_EQ(seqs(r), (std::vector<uint64_t>{0, 2}));
	EXPECT_EQ(r[0].flags, KYRA_SCAN_REC_LATE);
	EXPECT_EQ(r[1].flags, KYRA_SCAN_REC_LATE | KYRA_SCAN_REC_GAP);
	r.clear();
	EXPECT_EQ(read_records(&r), 0) << "end of file";
}

// The trigger's own scan running past its period (digital, or analogue
// on the scan's own sample, with or without a pre-trigger window): it is
// the trigger's record, flagged late, the scan runs and the next record
// shows the overrun's gap; a late scan kept in the window is flagged too.
struct LateTriggerCase {
	const char *name;
	uint16_t trigger;
	uint32_t pretrigger;
	bool late_before;	// the window's scan before the trigger's overran
};

const LateTriggerCase kLateTriggers[] = {
	{"DigitalHigh", KYRA_SCAN_TRIG_DI_HIGH, 0, false},
	{"AnalogueRising", KYRA_SCAN_TRIG_AI_RISING, 0, false},
	{"DigitalWithWindow", KYRA_SCAN_TRIG_DI_HIGH, 2, false},
	{"LateInTheWindow", KYRA_SCAN_TRIG_DI_HIGH, 2, true},
};

class ScanLateTrigger : public Scan, public ::testing::WithParamInterface<LateTriggerCase> {};

TEST_P(ScanLateTrigger, IsTheTriggersRecordFlaggedLate)
{
	const LateTriggerCase &c = GetParam();
	ScanSetup s;

	s.trigger = c.trigger;
	s.source = c.trigger == KYRA_SCAN_TRIG_DI_HIGH ? 1 : 0;
	s.level = 0x800;
	s.pretrigger = c.pretrigger;
	s.size = 8;
	code = [this](unsigned, unsigned) { return uint16_t(regs()[kDi0] ? 0xC00 : 0x400); };
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	bool bump = false;
	world().onPortAccess = [&](const Io &io) {
		converters(io);
		if (bump && io.out && io.port == rd_port() && io.value == 0x80) {
			bump = false;
			kstub::port(timer_port()) += 1;	// a period ends during the scan
		}
	};
	tick(1);
	bump = c.late_before;
	tick(2);
	uint16_t next = kstub::port(timer_port());
	if (c.late_before)
		tick(next);	// left out after the overrun
	next++;
	regs()[kDi0] = 1;
	bump = true;
	tick(next);
	const uint64_t trigger_seq = next - 1;
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_RUNNING);
	EXPECT_EQ(status().missed, c.late_before ? 1u : 0u);
	tick(next + 1);	// left out after the overrun
	tick(next + 2);
	std::vector<Record> r;
	read_records(&r);
	ASSERT_EQ(r.size(), size_t(c.pretrigger ? 4 : 2));
	const Record &t = r[r.size() - 2];
	EXPECT_EQ(t.seq, trigger_seq);
	EXPECT_EQ(t.flags, KYRA_SCAN_REC_TRIGGER | KYRA_SCAN_REC_LATE |
				   (c.late_before ? KYRA_SCAN_REC_GAP : 0u));
	EXPECT_EQ(r.back().seq, trigger_seq + 2);
	EXPECT_EQ(r.back().flags, KYRA_SCAN_REC_GAP);
	if (c.pretrigger) {
		const uint32_t late = c.late_before ? KYRA_SCAN_REC_LATE : 0;
		EXPECT_EQ(r[0].flags, KYRA_SCAN_REC_PRETRIGGER);
		EXPECT_EQ(r[1].flags, KYRA_SCAN_REC_PRETRIGGER | late);
		EXPECT_EQ(r[1].seq, 1u);
	}
	Status st = status();
	EXPECT_EQ(st.missed, c.late_before ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanLateTrigger, ::testing::ValuesIn(kLateTriggers), row_name<LateTriggerCase>);

// A count of n: the n-th scan ends it and stops the timer.
TEST_F(Scan, CountEndsTheScanAndStopsTheTimer)
{
	ScanSetup s;

	s.count = 3;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	ticks(2);
	world().trace.clear();
	tick(++count_);
	const Trace &t = world().trace;
	ASSERT_GE(t.size(), 4u);
	EXPECT_EQ(Trace(t.end() - 4, t.end()), reg_r(kCtrl, 0x6300) + reg_w(kCtrl, 0));
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_DONE);
	world().trace.clear();
	EXPECT_EQ(tick(++count_), std::vector<int>{kHandled}) << "no more ticks stamped";
	std::vector<Record> r;
	EXPECT_EQ(read_records(&r), 3 * long(bytes));
	EXPECT_EQ(read_records(&r), 0) << "end of file";
	EXPECT_EQ(status().taken, 3u);
}

// ---- triggers ---------------------------------------------------------------

struct TriggerCase {
	const char *name;
	uint16_t trigger, source, level;
	uint16_t coding;		// of the analogue channel
	std::vector<uint16_t> input;	// per tick: input group 1's levels, or the code
	int fires;			// tick of the trigger, -1: never
};

const TriggerCase kTriggers[] = {
	// Line 18 is bit 1 of group 1 (register 11).
	{"HighAtOnce", KYRA_SCAN_TRIG_DI_HIGH, 18, 0, 1, {2, 2}, 0},
	{"HighLater", KYRA_SCAN_TRIG_DI_HIGH, 18, 0, 1, {0, 1, 0xFFFD, 2}, 3},
	{"LowAtOnce", KYRA_SCAN_TRIG_DI_LOW, 18, 0, 1, {0, 2}, 0},
	{"LowLater", KYRA_SCAN_TRIG_DI_LOW, 18, 0, 1, {2, 0xFFFF, 0xFFFD}, 2},
	{"RisingNotAtAHighStart", KYRA_SCAN_TRIG_DI_RISING, 18, 0, 1, {2, 2, 0, 2}, 3},
	{"RisingNever", KYRA_SCAN_TRIG_DI_RISING, 18, 0, 1, {2, 2, 2, 0xFFFD}, -1},
	{"FallingNotAtALowStart", KYRA_SCAN_TRIG_DI_FALLING, 18, 0, 1, {0, 2, 2, 0}, 3},
	{"FallingOtherLinesIgnored", KYRA_SCAN_TRIG_DI_FALLING, 18, 0, 1, {2, 0xFFFF, 0xFFFD}, 2},
	{"AnalogueRisingReachesLevel", KYRA_SCAN_TRIG_AI_RISING, 0, 0x1000, 1,
	 {0x0F00, 0x0FFF, 0x1000, 0x1100}, 2},
	{"AnalogueRisingNotFromAbove", KYRA_SCAN_TRIG_AI_RISING, 0, 0x1000, 1,
	 {0x1200, 0x1100, 0x1000, 0x1001}, -1},
	{"AnalogueFallingBelowLevel", KYRA_SCAN_TRIG_AI_FALLING, 0, 0x0800, 1,
	 {0x0900, 0x0800, 0x07FF}, 2},
	// Two's complement: 0x1FFF is -1, below 0; 0x0FFF is the top.
	{"AnalogueRisingSigned", KYRA_SCAN_TRIG_AI_RISING, 0, 0x0000, 0,
	 {0x1000, 0x1FFF, 0x0000}, 2},
	{"AnalogueFallingSigned", KYRA_SCAN_TRIG_AI_FALLING, 0, 0x0000, 0,
	 {0x0FFF, 0x0001, 0x1FFF}, 2},
};

class ScanTrigger : public Scan, public ::testing::WithParamInterface<TriggerCase> {};

// Armed, nothing is readable; the trigger's tick is the first record,
// flagged, with its own tick number.
TEST_P(ScanTrigger, FiresAtItsTick)
{
	const TriggerCase &c = GetParam();
	ScanSetup s;
	size_t tick_no = 0;

	s.channels = {adc1(0, 0, c.coding)};
	s.trigger = c.trigger;
	s.source = c.source;
	s.level = c.level;
	code = [&](unsigned, unsigned) { return c.input[std::min(tick_no, c.input.size() - 1)]; };
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_ARMED);
	for (tick_no = 0; tick_no < c.input.size(); tick_no++) {
		regs()[kDi0 + 2] = c.input[tick_no];
		std::vector<Record> r;
		tick(++count_);
		bool fired = c.fires >= 0 && tick_no >= size_t(c.fires);
		EXPECT_EQ(status().state, fired ? KYRA_SCAN_STATE_RUNNING : KYRA_SCAN_STATE_ARMED)
			<< "tick " << tick_no;
		long n = read_records(&r);
		if (!fired) {
			EXPECT_EQ(n, -EAGAIN) << "tick " << tick_no;
			continue;
		}
		ASSERT_EQ(n, long(bytes));
		EXPECT_EQ(r[0].seq, tick_no);
		EXPECT_EQ(r[0].flags, tick_no == size_t(c.fires) ? KYRA_SCAN_REC_TRIGGER : 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanTrigger, ::testing::ValuesIn(kTriggers), row_name<TriggerCase>);

// A digital trigger without a pre-trigger reads only its input while armed.
TEST_F(Scan, ArmedDigitalTriggerReadsOnlyItsInput)
{
	ScanSetup s;

	s.trigger = KYRA_SCAN_TRIG_DI_HIGH;
	s.source = 64;	// group 3, bit 15
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(world().trace.back(), out(rd_port(), 0x6300 | 0x8000 | 0x0008))
		<< "the trigger's group enabled";
	world().trace.clear();
	tick(++count_);
	EXPECT_EQ(Trace(world().trace.begin() + 3, world().trace.end()),
		  Trace{in(timer_port(), 1)} + reg_r(kDi0 + 6, 0));
}

// The pre-trigger keeps the last N scans before the trigger; they become
// readable with it, flagged, and are neither taken nor dropped.
TEST_F(Scan, PretriggerKeepsTheLastScansBeforeTheTrigger)
{
	ScanSetup s;

	s.trigger = KYRA_SCAN_TRIG_DI_RISING;
	s.source = 1;
	s.pretrigger = 3;
	s.count = 2;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	regs()[kDi0] = 0;
	ticks(6);
	std::vector<Record> r;
	EXPECT_EQ(read_records(&r), -EAGAIN);
	regs()[kDi0] = 1;
	ticks(2);
	EXPECT_EQ(read_records(&r), 5 * long(bytes));
	EXPECT_EQ(seqs(r), (std::vector<uint64_t>{3, 4, 5, 6, 7}));
	std::vector<uint32_t> flags;
	for (const Record &x : r)
		flags.push_back(x.flags);
	EXPECT_EQ(flags, (std::vector<uint32_t>{KYRA_SCAN_REC_PRETRIGGER, KYRA_SCAN_REC_PRETRIGGER,
						KYRA_SCAN_REC_PRETRIGGER, KYRA_SCAN_REC_TRIGGER, 0}));
	Status st = status();
	EXPECT_EQ(st.state, KYRA_SCAN_STATE_DONE);
	EXPECT_EQ(st.taken, 2u);
	EXPECT_EQ(st.dropped, 0u);
}

// Stopped while armed: what the window held is readable, then end of file.
TEST_F(Scan, StopWhileArmed)
{
	ScanSetup s;

	s.trigger = KYRA_SCAN_TRIG_DI_HIGH;
	s.source = 1;
	s.pretrigger = 2;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	ticks(3);
	EXPECT_EQ(stop(), 0);
	EXPECT_EQ(status().state, KYRA_SCAN_STATE_STOPPED);
	std::vector<Record> r;
	EXPECT_EQ(read_records(&r), 2 * long(bytes));
	EXPECT_EQ(read_records(&r), 0);
	EXPECT_EQ(stop(), 0) << "stopping a stopped scan";
}

// ---- overflow -----------------------------------------------------------------

struct Overflow {
	const char *name;
	uint16_t flags;
	unsigned ticks;
	uint16_t state;
	uint64_t taken, dropped;
	std::vector<uint64_t> seqs;	// what read() then returns
	std::vector<uint32_t> gaps;	// their gap flags
};

const Overflow kOverflows[] = {
	{"StopsTheScan", 0, 6, KYRA_SCAN_STATE_OVERFLOW, 5, 1, {0, 1, 2, 3}, {0, 0, 0, 0}},
	{"DropsTheOldest", KYRA_SCAN_F_DROP_OLDEST, 9, KYRA_SCAN_STATE_RUNNING, 9, 5, {5, 6, 7, 8},
	 {KYRA_SCAN_REC_GAP, 0, 0, 0}},
};

class ScanOverflow : public Scan, public ::testing::WithParamInterface<Overflow> {};

// A buffer of 4 that nobody reads: the dropped count is exact, and the
// sequence numbers show where the gap is.
TEST_P(ScanOverflow, DroppedCountIsExact)
{
	const Overflow &o = GetParam();
	ScanSetup s;

	s.flags = uint16_t(o.flags | KYRA_SCAN_F_CONTINUOUS);
	s.count = 0;
	s.size = 4;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	ticks(o.ticks);
	Status st = status();
	EXPECT_EQ(st.state, o.state);
	EXPECT_EQ(st.taken, o.taken);
	EXPECT_EQ(st.dropped, o.dropped);
	EXPECT_EQ(st.missed, 0u);
	EXPECT_EQ(st.fill, 4u);
	std::vector<Record> r;
	read_records(&r);
	EXPECT_EQ(seqs(r), o.seqs);
	std::vector<uint32_t> gaps;
	for (const Record &x : r)
		gaps.push_back(x.flags & KYRA_SCAN_REC_GAP);
	EXPECT_EQ(gaps, o.gaps);
	EXPECT_EQ(st.taken - st.dropped, r.size()) << "taken = read + dropped";
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanOverflow, ::testing::ValuesIn(kOverflows), row_name<Overflow>);

// ---- the bound per tick ---------------------------------------------------------

// Sixteen ADC channels whose converter finishes only at its last allowed
// poll, every time: the thread makes 16 x KYRA_SCAN_ADC_PORTS accesses but
// the 14 register selects of a data register still selected, within the
// stated bound, and every sample completes.
TEST_F(Scan, SlowestConverterStaysWithinTheBound)
{
	ScanSetup s;

	s.channels.clear();
	for (unsigned c = 0; c < 16; c++)
		s.channels.push_back(c < 8 ? adc1(c) : adc2(c - 8));
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	world().onPortAccess = nullptr;
	for (uint16_t reg : {kAdc1Ctrl, kAdc2Ctrl}) {
		std::vector<uint16_t> states;
		for (unsigned sample = 0; sample < 8; sample++)
			for (unsigned command = 0; command < 2; command++) {
				states.insert(states.end(), KYRA_SCAN_POLLS, 0x8000);
				states.push_back(0);
			}
		regs().script(reg, states);
	}
	world().holdThreads = true;
	tick(1);
	world().trace.clear();
	kstub::run_threads();
	EXPECT_EQ(world().trace.size(), 16 * KYRA_SCAN_ADC_PORTS - 14 + 2) << "and the timer twice";
	EXPECT_LE(world().trace.size() + 1, KYRA_SCAN_TICK_PORTS(16));
	std::vector<Record> r;
	ASSERT_EQ(read_records(&r), long(bytes));
	EXPECT_EQ(r[0].flags, 0u);
}

// A converter that stays busy: its sample is flagged (and 0, never a
// made-up value), its later channels in the scan get no command, the other
// converter's are sampled as usual.
TEST_F(Scan, StuckConverterIsFlaggedNotInvented)
{
	ScanSetup s;

	s.channels = {adc1(0), adc2(1), adc1(2)};
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	world().onPortAccess = [this](const Io &io) {
		converters(io);
		if (io.out && io.port == rd_port() && regs().selected == kAdc1Ctrl)
			regs()[kAdc1Ctrl] = 0x8040;
	};
	world().holdThreads = true;
	tick(1);
	world().trace.clear();
	kstub::run_threads();
	EXPECT_EQ(world().trace.size(), 2 + 5 + KYRA_SCAN_POLLS + 9);
	std::vector<Record> r;
	ASSERT_EQ(read_records(&r), long(bytes));
	EXPECT_EQ(r[0].flags, 0x5u);
	EXPECT_EQ(r[0].samples, (std::vector<uint16_t>{0, 0x0101, 0}));
}

// ---- read, poll ----------------------------------------------------------------

// A failed copy loses nothing: the same records come with the next read;
// a short buffer takes whole records only.
TEST_F(Scan, FaultingReadKeepsTheRecords)
{
	ScanSetup s;

	s.size = 200;	// more than one bounce buffer's worth
	s.count = 150;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	ticks(150);
	std::vector<uint8_t> buf(200 * bytes);
	EXPECT_EQ(kstub::read(f0, buf.data(), buf.size(), true, false), -EFAULT);
	EXPECT_EQ(status().fill, 150u);
	EXPECT_EQ(kstub::read(f0, buf.data(), bytes - 1, true), -EINVAL);
	std::vector<Record> r;
	EXPECT_EQ(read_records(&r, 2), 2 * long(bytes));
	EXPECT_EQ(read_records(&r, 1), long(bytes));
	EXPECT_EQ(read_records(&r, 200), 147 * long(bytes));
	ASSERT_EQ(r.size(), 150u);
	for (size_t i = 0; i < r.size(); i++)
		EXPECT_EQ(r[i].seq, i);
	EXPECT_EQ(read_records(&r), 0);
}

// Records a failed read holds for the next one count against the buffer:
// with all of it held, dropping the oldest drops the new scan instead, and
// the held records still come, then the gap.
TEST_F(Scan, HeldRecordsAreNotDropped)
{
	ScanSetup s;

	s.flags = KYRA_SCAN_F_CONTINUOUS | KYRA_SCAN_F_DROP_OLDEST;
	s.size = 4;
	ASSERT_EQ(setup(s), 0);
	ASSERT_EQ(start(), 0);
	ticks(4);
	std::vector<uint8_t> buf(8 * bytes);
	EXPECT_EQ(kstub::read(f0, buf.data(), buf.size(), true, false), -EFAULT);
	ticks(2);
	EXPECT_EQ(status().dropped, 2u);
	EXPECT_EQ(status().fill, 4u);
	std::vector<Record> r;
	EXPECT_EQ(read_records(&r), 4 * long(bytes));
	ticks(1);
	EXPECT_EQ(read_records(&r), long(bytes));
	EXPECT_EQ(seqs(r), (std::vector<uint64_t>{0, 1, 2, 3, 6}));
	EXPECT_EQ(r.back().flags, KYRA_SCAN_REC_GAP);
	EXPECT_EQ(status().taken, 7u);
}

TEST_F(Scan, PollAtTheWatermark)
{
	ScanSetup s;

	s.watermark = 3;
	s.count = 4;
	ASSERT_EQ(setup(s), 0);
	EXPECT_EQ(kstub::poll(f0).mask, 0u);
	ASSERT_EQ(start(), 0);
	kstub::Poll p = kstub::poll(f0);
	ASSERT_NE(p.queue, nullptr);
	ticks(2);
	EXPECT_EQ(kstub::poll(f0).mask, 0u);
	unsigned long woken = kstub::wakeups(p.queue);
	ticks(1);
	EXPECT_EQ(kstub::poll(f0).mask, kReadable);
	EXPECT_GT(kstub::wakeups(p.queue), woken) << "the watermark wakes";
	std::vector<Record> r;
	read_records(&r);
	EXPECT_EQ(kstub::poll(f0).mask, 0u);
	ticks(1);
	EXPECT_EQ(kstub::poll(f0).mask, kReadable) << "done: the rest, then end of file";
}

// A blocking read waits for the thread's record.
TEST_F(Scan, BlockingReadWaitsForARecord)
{
	ASSERT_EQ(setup(ScanSetup{}), 0);
	ASSERT_EQ(start(), 0);
	int hooks = 0;
	world().onWait = [&] {
		if (hooks++ < 3)
			tick(++count_);
		return hooks < 10;
	};
	std::vector<Record> r;
	EXPECT_EQ(read_records(&r, 64, false), long(bytes));
	EXPECT_EQ(hooks, 1);
	EXPECT_EQ(seqs(r), std::vector<uint64_t>{0});
}

// ---- close, removal ----------------------------------------------------------

// Close during a scan, with a tick stamped and the thread not yet run:
// the timer stops, the thread finds no scan, the buffer is freed.
TEST_F(Scan, CloseDuringAScanStopsAndFrees)
{
	ASSERT_EQ(setup(ScanSetup{}), 0);
	ASSERT_EQ(start(), 0);
	world().holdThreads = true;
	tick(1);
	world().trace.clear();
	EXPECT_EQ(kstub::release(f0), 0);
	const Trace &t = world().trace;
	ASSERT_GE(t.size(), 4u);
	EXPECT_EQ(Trace(t.begin(), t.begin() + 4), reg_r(kCtrl, 0x6300) + reg_w(kCtrl, 0));
	EXPECT_TRUE(world().vmallocs.empty());
	EXPECT_TRUE(world().threadsWoken.empty());
	EXPECT_TRUE(world().actions.empty());
}

// Removal wakes a blocked reader with ENODEV; the ports are not touched
// again, and close frees the buffer.
TEST_F(Scan, RemovalWakesTheReaderWithEnodev)
{
	ASSERT_EQ(setup(ScanSetup{}), 0);
	ASSERT_EQ(start(), 0);
	ticks(1);
	std::vector<Record> r;
	read_records(&r);
	world().onWait = [&] {
		kstub::remove_function(world().pci.front());
		return true;
	};
	EXPECT_EQ(read_records(&r, 64, false), -ENODEV);
	world().onWait = nullptr;
	EXPECT_EQ(kstub::poll(f0).mask, 0x18u) << "EPOLLERR | EPOLLHUP";
	EXPECT_EQ(call(f0, IOCTL_SCAN_STATUS), -ENODEV);
	world().trace.clear();
	EXPECT_EQ(kstub::release(f0), 0);
	EXPECT_TRUE(world().trace.empty());
	EXPECT_TRUE(world().vmallocs.empty());
}

// A signal ends a blocking read's wait.
TEST_F(Scan, SignalEndsTheWait)
{
	ASSERT_EQ(setup(ScanSetup{}), 0);
	ASSERT_EQ(start(), 0);
	std::vector<Record> r;
	EXPECT_EQ(read_records(&r, 64, false), kRestartSys);
}

} // namespace
} // namespace kyra_test
