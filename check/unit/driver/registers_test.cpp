// SPDX-License-Identifier: GPL-2.0-only
// The plain transfers: direct ports, generic register access, register 1
// bit 12, registers 20 and 96, single registers, timer set-up, and what
// discovery found.
#include "commands.hpp"

namespace kyra_test {
namespace {

// Both ports are offsets from the board's second port base: 8 for the interrupt port, 10 for the
// timer port.
constexpr uint16_t kIntPort = port1() + 8, kTimerPort = port1() + 10;

// A row gives the registers' starting values, the command, its input words, the exact accesses
// expected and the words returned; some add commands to run first, whose accesses are not in the
// expected trace, or port values. For register 20, selections 1 to 8 are stored as 0x8000 | (n -
// 1), so 5 gives 0x8004; 0 and 9 store 0, which reads back as 255. Reading keeps three bits:
// 0x800F gives 7 + 1 = 8. For register 1, only bit 0 of the word counts (3 sets, 2 clears), and
// the write back reuses the register select of the read before it.
const CmdCase kCases[] = {
	{"ReadInterruptPort", {}, {}, IOCTL_READ_INTERRUPT_PORT, {},
	 {in(kIntPort, 0x1234)}, {0x1234}, {}, {{kIntPort, 0x1234}}},
	{"ReadTimerPort", {}, {}, IOCTL_READ_TIMER_PORT, {},
	 {in(kTimerPort, 0x0042)}, {0x0042}, {}, {{kTimerPort, 0x0042}}},
	{"WriteTimerPort", {}, {}, IOCTL_WRITE_TIMER_PORT, {7}, {out(kTimerPort, 7)}, {}},
	{"WriteRaPort", {}, {}, IOCTL_WRITE_RA_PORT, {33}, {out(ra_port(), 33)}, {}},
	{"ReadRdPortReachesLastSelection", {{33, 0xFFFF}}, {}, IOCTL_READ_RD_PORT, {},
	 {in(rd_port(), 0xFFFF)}, {0xFFFF}, {{IOCTL_WRITE_RA_PORT, {33}}}},
	{"WriteRdPort", {}, {}, IOCTL_WRITE_RD_PORT, {0xBEEF}, {out(rd_port(), 0xBEEF)}, {}},
	{"ReadRegisterReplacesNumberByValue", {{33, 0xFFFF}}, {}, IOCTL_READ_REGISTER, {33},
	 reg_r(33, 0xFFFF), {0xFFFF}},
	{"ReadAdcConfigSameAsRegister33", {{33, 0xFFFF}}, {}, IOCTL_READ_ADC_CONFIG, {},
	 reg_r(33, 0xFFFF), {0xFFFF}},
	{"WriteRegisterAnyNumber", {}, {}, IOCTL_WRITE_REGISTER, {0x1234, 0xBEEF},
	 reg_w(0x1234, 0xBEEF), {}},

	{"ReadReg1Bit12Set", {{1, 0x1000}}, {}, IOCTL_READ_REG1_BIT12, {}, reg_r(1, 0x1000), {1}},
	{"ReadReg1Bit12Clear", {{1, 0xEFFF}}, {}, IOCTL_READ_REG1_BIT12, {}, reg_r(1, 0xEFFF), {0}},
	{"WriteReg1Bit12OddWordSets", {{1, 0x0000}}, {}, IOCTL_WRITE_REG1_BIT12, {3},
	 reg_r(1, 0x0000) + Trace{out(rd_port(), 0x1000)}, {}},
	{"WriteReg1Bit12EvenWordClears", {{1, 0xFFFF}}, {}, IOCTL_WRITE_REG1_BIT12, {2},
	 reg_r(1, 0xFFFF) + Trace{out(rd_port(), 0xEFFF)}, {}},
	{"WriteReg1Bit12KeepsOtherBits", {{1, 0x6300}}, {}, IOCTL_WRITE_REG1_BIT12, {1},
	 reg_r(1, 0x6300) + Trace{out(rd_port(), 0x7300)}, {}},

	{"ReadReg96PlusOne", {{96, 3}}, {}, IOCTL_READ_REG96, {}, reg_r(96, 3), {4}},
	{"ReadReg96Wraps", {{96, 0xFFFF}}, {}, IOCTL_READ_REG96, {}, reg_r(96, 0xFFFF), {0}},

	{"WriteReg20Selection1", {}, {}, IOCTL_WRITE_REG20, {1}, reg_w(20, 0x8000), {}},
	{"WriteReg20Selection8", {}, {}, IOCTL_WRITE_REG20, {8}, reg_w(20, 0x8007), {}},
	{"WriteReg20ZeroClears", {}, {}, IOCTL_WRITE_REG20, {0}, reg_w(20, 0), {}},
	{"WriteReg20NineClears", {}, {}, IOCTL_WRITE_REG20, {9}, reg_w(20, 0), {}},
	{"ReadReg20AfterWrite5", {}, {}, IOCTL_READ_REG20, {}, reg_r(20, 0x8004), {5},
	 {{IOCTL_WRITE_REG20, {5}}}},
	{"ReadReg20AfterWrite0", {}, {}, IOCTL_READ_REG20, {}, reg_r(20, 0), {255},
	 {{IOCTL_WRITE_REG20, {0}}}},
	{"ReadReg20Masks3Bits", {{20, 0x800F}}, {}, IOCTL_READ_REG20, {}, reg_r(20, 0x800F), {8}},

	{"InitTimerOrder", {}, {}, IOCTL_INIT_TIMER, {999, 0xFFFF, 5},
	 reg_w(18, 999) + reg_w(2, 0xFFFF) + Trace{out(kTimerPort, 5)}, {}},

	{"ReadSerialNumberNoPort", {}, {}, IOCTL_READ_SERIAL_NUMBER, {}, {}, {12345}},
	{"ReadResourcesWordsZeroToTwo", {}, {}, IOCTL_READ_RESOURCES, {7, 7, 7, 7}, {},
	 {port0(), port1(), 10}},
};

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Registers, Commands, ::testing::ValuesIn(kCases),
			 row_name<CmdCase>);

// Short form of a row, which single_cases() expands into a full CmdCase.
struct Single {
	const char *name;
	unsigned cmd;
	// Register the trace must show; for a read it is also the one preset with the value.
	uint16_t reg;
	// True sends a word and expects none back; false sends none and expects the register's
	// content.
	bool write;
};

// A new single-register command needs only a row here.
const Single kSingles[] = {
	{"WriteReg18", IOCTL_WRITE_REG18, 18, true},
	{"ReadReg18", IOCTL_READ_REG18, 18, false},
	{"WriteReg2", IOCTL_WRITE_REG2, 2, true},
	{"WriteReg3", IOCTL_WRITE_REG3, 3, true},
	{"WriteReg4", IOCTL_WRITE_REG4, 4, true},
	{"WriteReg5", IOCTL_WRITE_REG5, 5, true},
	{"ReadReg5", IOCTL_READ_REG5, 5, false},
	{"WriteReg6", IOCTL_WRITE_REG6, 6, true},
	{"ReadReg6", IOCTL_READ_REG6, 6, false},
	{"WriteReg7", IOCTL_WRITE_REG7, 7, true},
	{"ReadReg7", IOCTL_READ_REG7, 7, false},
	{"WriteReg16", IOCTL_WRITE_REG16, 16, true},
	{"ReadReg16", IOCTL_READ_REG16, 16, false},
	{"WriteReg17", IOCTL_WRITE_REG17, 17, true},
	{"ReadReg17", IOCTL_READ_REG17, 17, false},
	{"ReadDacConfig", IOCTL_READ_DAC_CONFIG, 32, false},
	{"ReadAdcConfig", IOCTL_READ_ADC_CONFIG, 33, false},
};

// One register access each, word 0 passed through unmasked.
std::vector<CmdCase> single_cases()
{
	std::vector<CmdCase> v;

	// 0xBEEF has bits set in both bytes and the bytes differ, so a masked, truncated or
	// byte-swapped word would fail the comparison.
	for (const Single &s : kSingles) {
		if (s.write)
			v.push_back({s.name, {}, {}, s.cmd, {0xBEEF}, reg_w(s.reg, 0xBEEF), {}});
		else
			v.push_back({s.name, {{s.reg, 0xBEEF}}, {}, s.cmd, {},
				     reg_r(s.reg, 0xBEEF), {0xBEEF}});
	}
	return v;
}

// Runs the same Commands test body as above; the separate prefix keeps the two instantiations
// apart.
INSTANTIATE_TEST_SUITE_P(SingleRegister, Commands, ::testing::ValuesIn(single_cases()),
			 row_name<CmdCase>);

} // namespace
} // namespace kyra_test
