// SPDX-License-Identifier: GPL-2.0-only
// The ADC commands: range words, one channel's range against the
// remembered word, channel/mode word, start; every one returns the
// control register read back after the command code.
#include "commands.hpp"

namespace kyra_test {
namespace {

// Data word to register d, command code to register c, c read back.
Trace issue(uint16_t d, uint16_t word, uint16_t c, uint16_t code, uint16_t state,
	    unsigned b = 0)
{
	return reg_w(d, word, b) + reg_w(c, code, b) + reg_r(c, state, b);
}

const CmdCase kCases[] = {
	{"Adc1Range03", {}, {{7, {0x0005}}}, IOCTL_ADC1_SET_RANGE_0_3, {3, 2, 1, 0},
	 issue(6, 0xE40, 7, 0x20, 0x0005), {0x0005}},
	{"Adc1Range47KeepsTwoBits", {}, {{7, {0}}}, IOCTL_ADC1_SET_RANGE_4_7, {5, 5, 5, 5},
	 issue(6, 0x550, 7, 0x10, 0), {0}},
	{"Adc2Range03", {}, {{17, {0x8000}}}, IOCTL_ADC2_SET_RANGE_0_3, {0, 1, 2, 3},
	 issue(16, 0x1B0, 17, 0x20, 0x8000), {0x8000}},
	{"Adc1OneAfterLoad", {}, {{7, {0}}}, IOCTL_ADC1_SET_RANGE_ONE, {2, 3},
	 issue(6, 0x0C0, 7, 0x20, 0), {0}},
	{"Adc1OneOverRange47", {}, {{7, {0}}}, IOCTL_ADC1_SET_RANGE_ONE, {7, 2},
	 issue(6, 0x560, 7, 0x10, 0), {0}, {{IOCTL_ADC1_SET_RANGE_4_7, {1, 1, 1, 1}}}},
	{"Adc1OneClearsItsField", {}, {{7, {0}}}, IOCTL_ADC1_SET_RANGE_ONE, {1, 0},
	 issue(6, 0xCF0, 7, 0x20, 0), {0}, {{IOCTL_ADC1_SET_RANGE_0_3, {3, 3, 3, 3}}}},
	{"Adc1OneRangeKeepsTwoBits", {}, {{7, {0}}}, IOCTL_ADC1_SET_RANGE_ONE, {0, 5},
	 issue(6, 0x400, 7, 0x20, 0), {0}},
	{"Adc1OneTwiceAccumulates", {}, {{7, {0}}}, IOCTL_ADC1_SET_RANGE_ONE, {3, 2},
	 issue(6, 0x0E0, 7, 0x20, 0), {0}, {{IOCTL_ADC1_SET_RANGE_ONE, {2, 3}}}},
	{"Adc2OneChannel12IsChannel4", {}, {{17, {0}}}, IOCTL_ADC2_SET_RANGE_ONE, {12, 3},
	 issue(16, 0xC00, 17, 0x10, 0), {0}},
	{"Adc2OneIndependentOfAdc1", {}, {{17, {0}}}, IOCTL_ADC2_SET_RANGE_ONE, {2, 3},
	 issue(16, 0x0C0, 17, 0x20, 0), {0}, {{IOCTL_ADC1_SET_RANGE_0_3, {3, 3, 3, 3}}}},
	// The range word written by plain register commands is not remembered.
	{"Adc1OneIgnoresRawRegisterWrites", {}, {{7, {0}}}, IOCTL_ADC1_SET_RANGE_ONE, {2, 3},
	 issue(6, 0x0C0, 7, 0x20, 0), {0},
	 {{IOCTL_WRITE_REG6, {0xFF0}}, {IOCTL_WRITE_REG7, {0x20}}}},
	{"Adc1ChannelMode5_0_1", {}, {{7, {0}}}, IOCTL_ADC1_SET_CHANNEL_MODE, {5, 0, 1},
	 issue(6, 0xA19, 7, 0x40, 0), {0}},
	{"Adc1ChannelMode0_3_0", {}, {{7, {0}}}, IOCTL_ADC1_SET_CHANNEL_MODE, {0, 3, 0},
	 issue(6, 0x189, 7, 0x40, 0), {0}},
	{"Adc2ChannelModeFieldWidths", {}, {{17, {0}}}, IOCTL_ADC2_SET_CHANNEL_MODE,
	 {15, 7, 3}, issue(16, 0xF99, 17, 0x40, 0), {0}},
	{"Adc1StartOverwritesWord0", {}, {{7, {0x0001}}}, IOCTL_ADC1_START, {0x7777},
	 reg_w(7, 0x80) + reg_r(7, 0x0001), {0x0001}},
	{"Adc2StartOverwritesWord0", {}, {{17, {0}}}, IOCTL_ADC2_START, {0x7777},
	 reg_w(17, 0x80) + reg_r(17, 0), {0}},
};

INSTANTIATE_TEST_SUITE_P(Adc, Commands, ::testing::ValuesIn(kCases), row_name<CmdCase>);

// The remembered words belong to the slot: kept across release and open,
// kept when the caller's block could not be written back, separate per board.
TEST_F(DriverTest, RememberedRangeWordsPerSlot)
{
	add_board();
	add_board();
	ASSERT_EQ(load(), 0);
	kstub::OpenFile *f0 = open(0);
	ASSERT_EQ(call(f0, IOCTL_ADC1_SET_RANGE_4_7, {1, 1, 1, 1}), 0);
	Block ro({0, 3});
	ro.map(true, false);
	ASSERT_EQ(call(f0, IOCTL_ADC1_SET_RANGE_ONE, ro), -EFAULT);
	ASSERT_EQ(kstub::release(f0), 0);

	f0 = open(0);
	regs(0).script(7, {0});
	ASSERT_EQ(call(f0, IOCTL_ADC1_SET_RANGE_ONE, {7, 2}), 0);
	EXPECT_EQ(world().trace, issue(6, 0x560, 7, 0x10, 0));
	regs(0).script(7, {0});
	ASSERT_EQ(call(f0, IOCTL_ADC1_SET_RANGE_ONE, {1, 0}), 0);
	EXPECT_EQ(world().trace, issue(6, 0xC00, 7, 0x20, 0));

	kstub::OpenFile *f1 = open(1);
	regs(1).script(7, {0});
	ASSERT_EQ(call(f1, IOCTL_ADC1_SET_RANGE_ONE, {7, 2}), 0);
	EXPECT_EQ(world().trace, issue(6, 0x020, 7, 0x10, 0, 1));
}

} // namespace
} // namespace kyra_test
