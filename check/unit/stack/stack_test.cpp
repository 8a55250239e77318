// SPDX-License-Identifier: GPL-2.0
// The full stack as its users see it: the access library's calls reaching
// the board model through the real driver, the timer's interrupts arriving
// as SIGUSR1, and what finish() reports.
#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kyra_ioctl.h"
#include "kyra_stack.hpp"
#include "libKYRA-PCI_LNX.h"

namespace {

volatile std::sig_atomic_t signalsSeen;

void count_signal(int)
{
	signalsSeen = signalsSeen + 1;
}

class StackTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		signalsSeen = 0;
		std::signal(SIGUSR1, count_signal);
	}
	void TearDown() override { std::signal(SIGUSR1, SIG_DFL); }

	uint16_t reg(int fd, uint16_t n)
	{
		uint16_t w[2] = {n, 0};

		EXPECT_EQ(ioctl(fd, IOCTL_READ_REGISTER, w), 0);
		return w[0];
	}

	// Registers the caller and starts the timer at 1 kHz on a new open.
	int timer_at_1khz(kyra_stack::Stack &stack)
	{
		int fd = open("/dev/kyraPCI_0", O_RDWR);
		uint16_t w[2] = {uint16_t(stack.pid()), 0};

		EXPECT_GE(fd, 0);
		EXPECT_EQ(ioctl(fd, IOCTL_REGISTER_PROCESS, w), 0);
		w[0] = 999;
		EXPECT_EQ(ioctl(fd, IOCTL_WRITE_REG18, w), 0);
		w[0] = KYRA_REG_CONTROL;
		w[1] = 0x6300;
		EXPECT_EQ(ioctl(fd, IOCTL_WRITE_REGISTER, w), 0);
		return fd;
	}
};

TEST_F(StackTest, LibraryReachesTheModelThroughTheDriver)
{
	kyra_stack::Stack stack;
	ASSERT_EQ(stack.load_result(), 0);
	int fd = open("/dev/kyraPCI_0", O_RDWR);
	ASSERT_GE(fd, 0);

	EXPECT_EQ(reg(fd, KYRA_REG_ID), KYRA_ID_WORD);
	EXPECT_EQ(dac_read_configuration(fd), 0x00FF);
	EXPECT_EQ(adc_read_configuration(fd), 0xFFFF);
	EXPECT_EQ(dac_prepare_data(fd, 0x3FFF), 1);	/* busy: two reads */
	EXPECT_EQ(dac_read_state(fd), 1);
	EXPECT_EQ(dac_read_state(fd), 0);
	dac_write_data_to_channal(fd, 3, 1);
	EXPECT_EQ(kyra_dac_output_uv(&stack.board(0), 3), 5000000);
	EXPECT_EQ(close(fd), 0);
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

TEST_F(StackTest, NodesWithoutABoardAndOtherPaths)
{
	kyra_stack::Stack stack;
	int fd = open("/dev/kyraPCI_1", O_RDWR);

	EXPECT_EQ(fd, -1);
	EXPECT_EQ(open("/dev/kyraPCI_x", O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);
	int other = open("/dev/null", O_RDONLY);	/* still the system's */
	EXPECT_GE(other, 0);
	EXPECT_EQ(close(other), 0);
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

TEST_F(StackTest, NullBlockIsAFault)
{
	kyra_stack::Stack stack;
	int fd = open("/dev/kyraPCI_0", O_RDWR);

	ASSERT_GE(fd, 0);
	EXPECT_EQ(ioctl(fd, IOCTL_READ_REGISTER, nullptr), -1);
	EXPECT_EQ(errno, EFAULT);
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// The timer at 1 kHz for 50 ms: one signal per interrupt, at its own time,
// and the timer port counting the same.
TEST_F(StackTest, TimerInterruptsArriveAsSignals)
{
	kyra_stack::Stack stack;
	int fd = timer_at_1khz(stack);
	uint16_t w[1];

	stack.advance(50 * 1000000ull - 1);
	EXPECT_EQ(signalsSeen, 49);
	stack.advance(1);
	EXPECT_EQ(signalsSeen, 50);
	ASSERT_EQ(ioctl(fd, IOCTL_READ_TIMER_PORT, w), 0);
	EXPECT_EQ(w[0], 50);
	EXPECT_EQ(stack.signals_delivered(), 50u);
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

TEST_F(StackTest, LostSignalsAreCountedNotRaised)
{
	kyra_stack::Options o;
	o.loseEvery = 4;
	kyra_stack::Stack stack(o);

	timer_at_1khz(stack);
	stack.advance(20 * 1000000ull);
	EXPECT_EQ(signalsSeen, 15);
	EXPECT_EQ(stack.signals_lost(), 5u);
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// A scan in-process: the model's timer paces it, the interrupt thread
// samples the model's converters through the driver, and read() returns
// one record per tick at the tick's time, numbered from 0.
TEST_F(StackTest, ScanRecordsEachTimerTick)
{
	kyra_stack::Options o;
	kyra_board_setup &b = o.boards[0];
	b.adc_source[0][2] = KYRA_UNWIRED;
	b.adc_input_uv[0][2] = 2500000;		// 2.5 V: code 5120 at +/-10 V
	b.adc_source[1][5] = KYRA_UNWIRED;
	b.adc_input_uv[1][5] = -5000000;	// -5 V: code 2048
	kyra_stack::Stack stack(o);
	int fd = open("/dev/kyraPCI_0", O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	uint16_t w[KYRA_SCAN_SETUP_WORDS] = {
		2, KYRA_SCAN_F_CONTINUOUS, 1000, 0, 0, 0, 64, 0, 1, KYRA_SCAN_TRIG_NOW,
	};
	w[14] = KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_ADC1, 2, 0, 1);
	w[15] = KYRA_SCAN_CHANNEL(KYRA_SCAN_SRC_ADC2, 5, 0, 1);
	ASSERT_EQ(ioctl(fd, IOCTL_SCAN_SETUP, w), 0);
	ASSERT_EQ(w[30], KYRA_SCAN_RECORD_BYTES(2));
	uint16_t none[1] = {};
	ASSERT_EQ(ioctl(fd, IOCTL_SCAN_START, none), 0);
	const uint64_t t0 = stack.now();
	stack.advance(10 * 1000000ull);

	constexpr size_t kBytes = KYRA_SCAN_RECORD_BYTES(2);
	unsigned char recs[16 * kBytes];
	ASSERT_EQ(read(fd, recs, sizeof(recs)), ssize_t(10 * kBytes));
	for (unsigned i = 0; i < 10; i++) {
		kyra_scan_record h;
		uint16_t samples[2];
		std::memcpy(&h, recs + i * kBytes, sizeof(h));
		std::memcpy(samples, recs + i * kBytes + sizeof(h), sizeof(samples));
		EXPECT_EQ(h.seq, i);
		EXPECT_EQ(h.time_ns, t0 + (i + 1) * 1000000ull);
		EXPECT_EQ(h.flags, 0u);
		EXPECT_EQ(h.channels, 2u);
		EXPECT_EQ(samples[0], 5120);
		EXPECT_EQ(samples[1], 2048);
	}
	EXPECT_EQ(read(fd, recs, sizeof(recs)), -1);
	EXPECT_EQ(errno, EAGAIN);
	uint16_t st[KYRA_SCAN_STATUS_WORDS];
	ASSERT_EQ(ioctl(fd, IOCTL_SCAN_STOP, none), 0);
	ASSERT_EQ(ioctl(fd, IOCTL_SCAN_STATUS, st), 0);
	EXPECT_EQ(st[0], KYRA_SCAN_STATE_STOPPED);
	EXPECT_EQ(st[1], 10);
	EXPECT_EQ(st[5] | st[9], 0) << "nothing dropped or missed";
	EXPECT_EQ(read(fd, recs, sizeof(recs)), 0);
	EXPECT_EQ(signalsSeen, 0);
	EXPECT_EQ(close(fd), 0);
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// Closed while it runs: the timer stops with it.
TEST_F(StackTest, CloseStopsTheScan)
{
	kyra_stack::Stack stack;
	int fd = open("/dev/kyraPCI_0", O_RDWR);
	ASSERT_GE(fd, 0);
	uint16_t w[KYRA_SCAN_SETUP_WORDS] = {1, KYRA_SCAN_F_CONTINUOUS, 500, 0, 0, 0, 8, 0, 1};
	ASSERT_EQ(ioctl(fd, IOCTL_SCAN_SETUP, w), 0);
	uint16_t none[1] = {};
	ASSERT_EQ(ioctl(fd, IOCTL_SCAN_START, none), 0);
	stack.advance(20 * 1000000ull);
	EXPECT_EQ(close(fd), 0);
	EXPECT_FALSE(stack.board(0).timer_on);
	EXPECT_EQ(stack.finish(), std::vector<std::string>{});
}

// A register the board does not decode is a problem the stack reports.
TEST_F(StackTest, UndecodedAccessesAreReported)
{
	kyra_stack::Stack stack;
	int fd = open("/dev/kyraPCI_0", O_RDWR);

	ASSERT_GE(fd, 0);
	reg(fd, 100);
	std::vector<std::string> problems = stack.finish();
	ASSERT_EQ(problems.size(), 1u);
	EXPECT_EQ(problems[0], "board 0: register read at 0x64 (0x0) ignored");
}

} // namespace
