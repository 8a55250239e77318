// The ioctl frame: code recognition, the words fetched before and
// delivered after the port sequence, EFAULT both ways.
#include "commands.hpp"

namespace kyra_test {

TEST_P(Commands, TraceAndBlock)
{
	const CmdCase &c = GetParam();

	for (const Step &s : c.before)
		ASSERT_EQ(call(f0, s.cmd, s.words), 0);
	for (const auto &r : c.regs)
		regs()[r.first] = r.second;
	for (const auto &s : c.scripted)
		regs().script(s.first, s.second);
	for (const auto &p : c.ports)
		kstub::port(p.first) = p.second;

	Block b(c.in);
	EXPECT_EQ(call(f0, c.cmd, b), 0);
	EXPECT_EQ(world().trace, c.trace);
	EXPECT_EQ(b.w, expectedBlock(c.in, c.out));
}

namespace {

// Every command with the words it reads and writes, from word 0.
struct Footprint {
	const char *name;
	unsigned cmd;
	unsigned in, out;
};

const Footprint kFootprints[] = {
	{"ReadInterruptPort", IOCTL_READ_INTERRUPT_PORT, 0, 1},
	{"ReadTimerPort", IOCTL_READ_TIMER_PORT, 0, 1},
	{"WriteTimerPort", IOCTL_WRITE_TIMER_PORT, 1, 0},
	{"WriteRaPort", IOCTL_WRITE_RA_PORT, 1, 0},
	{"ReadRdPort", IOCTL_READ_RD_PORT, 0, 1},
	{"WriteRdPort", IOCTL_WRITE_RD_PORT, 1, 0},
	{"ReadRegister", IOCTL_READ_REGISTER, 1, 1},
	{"WriteRegister", IOCTL_WRITE_REGISTER, 2, 0},
	{"ReadDoMap", IOCTL_READ_DO_MAP, 0, 64},
	{"ReadDiMap", IOCTL_READ_DI_MAP, 0, 64},
	{"ReadChannelKind", IOCTL_READ_CHANNEL_KIND, 1, 1},
	{"ReadReg1Bit12", IOCTL_READ_REG1_BIT12, 0, 1},
	{"WriteReg1Bit12", IOCTL_WRITE_REG1_BIT12, 1, 0},
	{"SetDo", IOCTL_SET_DO, 1, 0},
	{"ClearDo", IOCTL_CLEAR_DO, 1, 0},
	{"WriteDoGroup", IOCTL_WRITE_DO_GROUP, 9, 0},
	{"ReadReg96", IOCTL_READ_REG96, 0, 1},
	{"WriteReg20", IOCTL_WRITE_REG20, 1, 0},
	{"ReadReg20", IOCTL_READ_REG20, 0, 1},
	{"ReadDi", IOCTL_READ_DI, 1, 1},
	{"ReadDiGroup", IOCTL_READ_DI_GROUP, 1, 16},
	{"WriteBlock1", IOCTL_WRITE_BLOCK1, 8, 0},
	{"WriteBlock2", IOCTL_WRITE_BLOCK2, 8, 0},
	{"WriteBlock3", IOCTL_WRITE_BLOCK3, 8, 0},
	{"ReadBlock1", IOCTL_READ_BLOCK1, 0, 8},
	{"ReadBlock2", IOCTL_READ_BLOCK2, 0, 8},
	{"ReadBlock3", IOCTL_READ_BLOCK3, 0, 8},
	{"WriteReg48Pair0", IOCTL_WRITE_REG48_PAIR0, 1, 0},
	{"WriteReg48Pair1", IOCTL_WRITE_REG48_PAIR1, 1, 0},
	{"WriteReg48Pair2", IOCTL_WRITE_REG48_PAIR2, 1, 0},
	{"ReadReg48Pair0", IOCTL_READ_REG48_PAIR0, 0, 1},
	{"ReadReg48Pair1", IOCTL_READ_REG48_PAIR1, 0, 1},
	{"ReadReg48Pair2", IOCTL_READ_REG48_PAIR2, 0, 1},
	{"WriteReg18", IOCTL_WRITE_REG18, 1, 0},
	{"ReadReg18", IOCTL_READ_REG18, 0, 1},
	{"WriteReg2", IOCTL_WRITE_REG2, 1, 0},
	{"WriteReg3", IOCTL_WRITE_REG3, 1, 0},
	{"WriteReg4", IOCTL_WRITE_REG4, 1, 0},
	{"WriteReg5", IOCTL_WRITE_REG5, 1, 0},
	{"ReadReg5", IOCTL_READ_REG5, 0, 1},
	{"WriteReg6", IOCTL_WRITE_REG6, 1, 0},
	{"ReadReg6", IOCTL_READ_REG6, 0, 1},
	{"WriteReg7", IOCTL_WRITE_REG7, 1, 0},
	{"ReadReg7", IOCTL_READ_REG7, 0, 1},
	{"RegisterProcess", IOCTL_REGISTER_PROCESS, 1, 0},
	{"DisableInterrupts", IOCTL_DISABLE_INTERRUPTS, 0, 0},
	{"Adc1SetRange03", IOCTL_ADC1_SET_RANGE_0_3, 4, 1},
	{"Adc1SetRange47", IOCTL_ADC1_SET_RANGE_4_7, 4, 1},
	{"Adc1SetRangeOne", IOCTL_ADC1_SET_RANGE_ONE, 2, 1},
	{"Adc1SetChannelMode", IOCTL_ADC1_SET_CHANNEL_MODE, 3, 1},
	{"Adc1Start", IOCTL_ADC1_START, 0, 1},
	{"WriteReg16", IOCTL_WRITE_REG16, 1, 0},
	{"ReadReg16", IOCTL_READ_REG16, 0, 1},
	{"WriteReg17", IOCTL_WRITE_REG17, 1, 0},
	{"ReadReg17", IOCTL_READ_REG17, 0, 1},
	{"Adc2SetRange03", IOCTL_ADC2_SET_RANGE_0_3, 4, 1},
	{"Adc2SetRange47", IOCTL_ADC2_SET_RANGE_4_7, 4, 1},
	{"Adc2SetRangeOne", IOCTL_ADC2_SET_RANGE_ONE, 2, 1},
	{"Adc2SetChannelMode", IOCTL_ADC2_SET_CHANNEL_MODE, 3, 1},
	{"Adc2Start", IOCTL_ADC2_START, 0, 1},
	{"ReadSerialNumber", IOCTL_READ_SERIAL_NUMBER, 0, 1},
	{"ReadResources", IOCTL_READ_RESOURCES, 0, 3},
	{"InitTimer", IOCTL_INIT_TIMER, 3, 0},
	{"ReadDacConfig", IOCTL_READ_DAC_CONFIG, 0, 1},
	{"ReadAdcConfig", IOCTL_READ_ADC_CONFIG, 0, 1},
};

class Frame : public OpenBoardTest, public ::testing::WithParamInterface<Footprint> {};

// The frame copies exactly the words a command uses, in and out.
TEST_P(Frame, CopiesOnlyTheWordsUsed)
{
	const Footprint &c = GetParam();
	Block b(std::vector<uint16_t>(9, 0));

	EXPECT_EQ(call(f0, c.cmd, b), 0);
	EXPECT_EQ(world().copiedIn, 2 * c.in);
	EXPECT_EQ(world().copiedOut, 2 * c.out);
}

// An unreadable block: EFAULT before any port access, nothing delivered.
TEST_P(Frame, UnreadableBlock)
{
	const Footprint &c = GetParam();
	Block b(std::vector<uint16_t>(9, 1));

	b.map(false, true);
	EXPECT_EQ(call(f0, c.cmd, b), c.in ? -EFAULT : 0);
	if (c.in) {
		EXPECT_TRUE(world().trace.empty());
		EXPECT_EQ(world().copiedOut, 0u);
	}
}

// The ports a trace reaches, in order, and how (values aside: a second
// read-modify-write reads what the first wrote).
std::vector<std::pair<bool, uint16_t>> shape(const Trace &t)
{
	std::vector<std::pair<bool, uint16_t>> s;

	for (const Io &io : t)
		s.push_back({io.out, io.port});
	return s;
}

// An unwritable block: EFAULT after the same port sequence as with a
// writable one.
TEST_P(Frame, UnwritableBlock)
{
	const Footprint &c = GetParam();
	Block ok(std::vector<uint16_t>(9, 1)), ro(std::vector<uint16_t>(9, 1));

	ASSERT_EQ(call(f0, c.cmd, ok), 0);
	Trace reference = world().trace;
	ro.map(true, false);
	EXPECT_EQ(call(f0, c.cmd, ro), c.out ? -EFAULT : 0);
	EXPECT_EQ(shape(world().trace), shape(reference));
	EXPECT_EQ(ro.w, expectedBlock(std::vector<uint16_t>(9, 1), {}));
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, Frame, ::testing::ValuesIn(kFootprints),
			 rowName<Footprint>);

struct Unknown {
	const char *name;
	unsigned cmd;
};

const Unknown kUnknown[] = {
	{"Nr13", 0xC0046B13},
	{"LongFormOf2E", 0xC0046B2E},
	{"Nr44", 0xC0046B44},
	{"ShortFormOf00", 0x00006B00},
	{"NrFF", 0xC0046BFF},
	{"ReadOnlyDirection", 0x80046B06},
	{"SizeEight", 0xC0086B06},
	{"OtherGroup", 0xC0046C06},
};

class UnknownCode : public OpenBoardTest, public ::testing::WithParamInterface<Unknown> {};

// Touches neither board nor block; result 0.
TEST_P(UnknownCode, DoesNothing)
{
	Block b({1, 2, 3, 4});

	EXPECT_EQ(call(f0, GetParam().cmd, b), 0);
	EXPECT_TRUE(world().trace.empty());
	EXPECT_EQ(world().copiedIn + world().copiedOut, 0u);
	EXPECT_EQ(b.w, expectedBlock({1, 2, 3, 4}, {}));
}

INSTANTIATE_TEST_SUITE_P(Frame, UnknownCode, ::testing::ValuesIn(kUnknown),
			 rowName<Unknown>);

// A block that ends inside the words a command reads is unreadable.
TEST_F(OpenBoardTest, BlockEndingInsideTheWordsReadIsUnreadable)
{
	Block b({40, 0xFFFF});

	kstub::mapUser(b.w.data(), 2, true, true);
	EXPECT_EQ(call(f0, IOCTL_WRITE_REGISTER, b), -EFAULT);
	EXPECT_TRUE(world().trace.empty());
}

} // namespace
} // namespace kyra_test
