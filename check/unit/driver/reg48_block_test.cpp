// SPDX-License-Identifier: GPL-2.0-only
// Register 48's three selections and the three byte blocks.
#include "commands.hpp"

namespace kyra_test {
namespace {

const CmdCase kCases[] = {
	{"WritePair0State1", {{48, 0x10}}, {}, IOCTL_WRITE_REG48_PAIR0, {1},
	 reg_r(48, 0x10) + reg_w(48, 0x01), {}},
	{"WritePair2State2", {{48, 0x7F}}, {}, IOCTL_WRITE_REG48_PAIR2, {2},
	 reg_r(48, 0x7F) + reg_w(48, 0x7B), {}},
	{"WritePair1State0", {{48, 0x22}}, {}, IOCTL_WRITE_REG48_PAIR1, {0},
	 reg_r(48, 0x22) + reg_w(48, 0x00), {}},
	{"WritePair1State3ReadsOnly", {{48, 0x22}}, {}, IOCTL_WRITE_REG48_PAIR1, {3},
	 reg_r(48, 0x22), {}},
	{"WritePair0KeepsOtherBits", {{48, 0xFF88}}, {}, IOCTL_WRITE_REG48_PAIR0, {2},
	 reg_r(48, 0xFF88) + reg_w(48, 0xFF98), {}},
	{"ReadPair1HighAndLow", {{48, 0x22}}, {}, IOCTL_READ_REG48_PAIR1, {}, reg_r(48, 0x22), {2}},
	{"ReadPair1High", {{48, 0x20}}, {}, IOCTL_READ_REG48_PAIR1, {}, reg_r(48, 0x20), {2}},
	{"ReadPair1Low", {{48, 0x02}}, {}, IOCTL_READ_REG48_PAIR1, {}, reg_r(48, 0x02), {1}},
	{"ReadPair1None", {{48, 0xDD}}, {}, IOCTL_READ_REG48_PAIR1, {}, reg_r(48, 0xDD), {0}},
	{"ReadPair0Low", {{48, 0xEF}}, {}, IOCTL_READ_REG48_PAIR0, {}, reg_r(48, 0xEF), {1}},
	{"ReadPair2High", {{48, 0x40}}, {}, IOCTL_READ_REG48_PAIR2, {}, reg_r(48, 0x40), {2}},

	{"WriteBlock1", {}, {}, IOCTL_WRITE_BLOCK1, {0x134, 0x12, 1, 2, 3, 4, 0xFF, 0x1FF},
	 reg_w(57, 0x1234) + reg_w(59, 0x0201) + reg_w(61, 0x0403) + reg_w(63, 0xFFFF), {}},
	{"WriteBlock2", {}, {}, IOCTL_WRITE_BLOCK2, {1, 2, 3, 4, 5, 6, 7, 8},
	 reg_w(73, 0x0201) + reg_w(75, 0x0403) + reg_w(77, 0x0605) + reg_w(79, 0x0807), {}},
	{"WriteBlock3", {}, {}, IOCTL_WRITE_BLOCK3, {8, 7, 6, 5, 4, 3, 2, 1},
	 reg_w(89, 0x0708) + reg_w(91, 0x0506) + reg_w(93, 0x0304) + reg_w(95, 0x0102), {}},
	{"ReadBlock3", {{89, 0xABCD}, {91, 0x0102}, {93, 0xFF00}, {95, 0x00FF}}, {},
	 IOCTL_READ_BLOCK3, {},
	 reg_r(89, 0xABCD) + reg_r(91, 0x0102) + reg_r(93, 0xFF00) + reg_r(95, 0x00FF),
	 {0xCD, 0xAB, 0x02, 0x01, 0x00, 0xFF, 0xFF, 0x00}},
	{"ReadBlock1", {{57, 0x1234}}, {}, IOCTL_READ_BLOCK1, {},
	 reg_r(57, 0x1234) + reg_r(59, 0) + reg_r(61, 0) + reg_r(63, 0),
	 {0x34, 0x12, 0, 0, 0, 0, 0, 0}},
	{"ReadBlock2RoundTrip", {}, {}, IOCTL_READ_BLOCK2, {},
	 reg_r(73, 0x0201) + reg_r(75, 0x0403) + reg_r(77, 0x0605) + reg_r(79, 0x0807),
	 {1, 2, 3, 4, 5, 6, 7, 8},
	 {{IOCTL_WRITE_BLOCK2, {0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108}}}},
};

INSTANTIATE_TEST_SUITE_P(Reg48AndBlocks, Commands, ::testing::ValuesIn(kCases),
			 row_name<CmdCase>);

} // namespace
} // namespace kyra_test
