// Register 48's three selections and the three byte blocks.
#include "commands.hpp"

namespace kyra_test {
namespace {

const CmdCase kCases[] = {
	{"WritePair0State1", {{48, 0x10}}, {}, IOCTL_WRITE_REG48_PAIR0, {1},
	 regR(48, 0x10) + regW(48, 0x01), {}},
	{"WritePair2State2", {{48, 0x7F}}, {}, IOCTL_WRITE_REG48_PAIR2, {2},
	 regR(48, 0x7F) + regW(48, 0x7B), {}},
	{"WritePair1State0", {{48, 0x22}}, {}, IOCTL_WRITE_REG48_PAIR1, {0},
	 regR(48, 0x22) + regW(48, 0x00), {}},
	{"WritePair1State3ReadsOnly", {{48, 0x22}}, {}, IOCTL_WRITE_REG48_PAIR1, {3},
	 regR(48, 0x22), {}},
	{"WritePair0KeepsOtherBits", {{48, 0xFF88}}, {}, IOCTL_WRITE_REG48_PAIR0, {2},
	 regR(48, 0xFF88) + regW(48, 0xFF98), {}},
	{"ReadPair1HighAndLow", {{48, 0x22}}, {}, IOCTL_READ_REG48_PAIR1, {}, regR(48, 0x22), {2}},
	{"ReadPair1High", {{48, 0x20}}, {}, IOCTL_READ_REG48_PAIR1, {}, regR(48, 0x20), {2}},
	{"ReadPair1Low", {{48, 0x02}}, {}, IOCTL_READ_REG48_PAIR1, {}, regR(48, 0x02), {1}},
	{"ReadPair1None", {{48, 0xDD}}, {}, IOCTL_READ_REG48_PAIR1, {}, regR(48, 0xDD), {0}},
	{"ReadPair0Low", {{48, 0xEF}}, {}, IOCTL_READ_REG48_PAIR0, {}, regR(48, 0xEF), {1}},
	{"ReadPair2High", {{48, 0x40}}, {}, IOCTL_READ_REG48_PAIR2, {}, regR(48, 0x40), {2}},

	{"WriteBlock1", {}, {}, IOCTL_WRITE_BLOCK1, {0x134, 0x12, 1, 2, 3, 4, 0xFF, 0x1FF},
	 regW(57, 0x1234) + regW(59, 0x0201) + regW(61, 0x0403) + regW(63, 0xFFFF), {}},
	{"WriteBlock2", {}, {}, IOCTL_WRITE_BLOCK2, {1, 2, 3, 4, 5, 6, 7, 8},
	 regW(73, 0x0201) + regW(75, 0x0403) + regW(77, 0x0605) + regW(79, 0x0807), {}},
	{"WriteBlock3", {}, {}, IOCTL_WRITE_BLOCK3, {8, 7, 6, 5, 4, 3, 2, 1},
	 regW(89, 0x0708) + regW(91, 0x0506) + regW(93, 0x0304) + regW(95, 0x0102), {}},
	{"ReadBlock3", {{89, 0xABCD}, {91, 0x0102}, {93, 0xFF00}, {95, 0x00FF}}, {},
	 IOCTL_READ_BLOCK3, {},
	 regR(89, 0xABCD) + regR(91, 0x0102) + regR(93, 0xFF00) + regR(95, 0x00FF),
	 {0xCD, 0xAB, 0x02, 0x01, 0x00, 0xFF, 0xFF, 0x00}},
	{"ReadBlock1", {{57, 0x1234}}, {}, IOCTL_READ_BLOCK1, {},
	 regR(57, 0x1234) + regR(59, 0) + regR(61, 0) + regR(63, 0),
	 {0x34, 0x12, 0, 0, 0, 0, 0, 0}},
	{"ReadBlock2RoundTrip", {}, {}, IOCTL_READ_BLOCK2, {},
	 regR(73, 0x0201) + regR(75, 0x0403) + regR(77, 0x0605) + regR(79, 0x0807),
	 {1, 2, 3, 4, 5, 6, 7, 8},
	 {{IOCTL_WRITE_BLOCK2, {0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108}}}},
};

INSTANTIATE_TEST_SUITE_P(Reg48AndBlocks, Commands, ::testing::ValuesIn(kCases),
			 rowName<CmdCase>);

} // namespace
} // namespace kyra_test
