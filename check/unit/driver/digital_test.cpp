// SPDX-License-Identifier: GPL-2.0-only
// Digital I/O: the configuration maps, one channel's kind, outputs with
// their change mask, inputs.
#include "commands.hpp"

namespace kyra_test {
namespace {

std::vector<uint16_t> zeros(size_t n)
{
	return std::vector<uint16_t>(n, 0);
}

Trace reads(std::vector<std::pair<uint16_t, uint16_t>> rv)
{
	Trace t;

	for (auto &p : rv)
		t = t + reg_r(p.first, p.second);
	return t;
}

const CmdCase kCases[] = {
	{"SetDoChannel1", {}, {}, IOCTL_SET_DO, {1}, reg_w(8, 0x0101), {}},
	{"SetDoChannel40", {}, {}, IOCTL_SET_DO, {40}, reg_w(12, 0x8080), {}},
	{"SetDoChannel33FirstOfRegister12", {}, {}, IOCTL_SET_DO, {33}, reg_w(12, 0x0101), {}},
	{"SetDoChannel64", {}, {}, IOCTL_SET_DO, {64}, reg_w(15, 0x8080), {}},
	{"SetDoChannel0NoAccess", {}, {}, IOCTL_SET_DO, {0}, {}, {}},
	{"SetDoChannel65NoAccess", {}, {}, IOCTL_SET_DO, {65}, {}, {}},
	{"ClearDoChannel40", {}, {}, IOCTL_CLEAR_DO, {40}, reg_w(12, 0x8000), {}},
	{"ClearDoChannel9", {}, {}, IOCTL_CLEAR_DO, {9}, reg_w(9, 0x0100), {}},
	{"ClearDoChannel0NoAccess", {}, {}, IOCTL_CLEAR_DO, {0}, {}, {}},

	{"WriteDoGroup5Mixed", {}, {}, IOCTL_WRITE_DO_GROUP, {5, 1, 0, 2, 2, 2, 2, 2, 1},
	 reg_w(12, 0x8381), {}},
	{"WriteDoGroup3AllLevels2WritesZero", {}, {}, IOCTL_WRITE_DO_GROUP,
	 {3, 2, 2, 2, 2, 2, 2, 2, 2}, reg_w(10, 0), {}},
	{"WriteDoGroup1AllOnes", {}, {}, IOCTL_WRITE_DO_GROUP, {1, 1, 1, 1, 1, 1, 1, 1, 1},
	 reg_w(8, 0xFFFF), {}},
	{"WriteDoGroup9NoAccess", {}, {}, IOCTL_WRITE_DO_GROUP, {9, 1, 1, 1, 1, 1, 1, 1, 1},
	 {}, {}},
	{"WriteDoGroup0NoAccess", {}, {}, IOCTL_WRITE_DO_GROUP, {0, 1, 1, 1, 1, 1, 1, 1, 1},
	 {}, {}},

	{"ReadDiChannel17Bit0OfReg11", {{11, 0x0001}}, {}, IOCTL_READ_DI, {17},
	 reg_r(11, 0x0001), {1}},
	{"ReadDiChannel17Clear", {{11, 0xFFFE}}, {}, IOCTL_READ_DI, {17}, reg_r(11, 0xFFFE), {0}},
	{"ReadDiChannel64Bit15OfReg15", {{15, 0x8000}}, {}, IOCTL_READ_DI, {64},
	 reg_r(15, 0x8000), {1}},
	{"ReadDiChannel0KeepsWord", {}, {}, IOCTL_READ_DI, {0}, {}, {0}},
	{"ReadDiChannel65KeepsWord", {}, {}, IOCTL_READ_DI, {65}, {}, {65}},

	{"ReadDiGroup2", {{11, 0xA5C3}}, {}, IOCTL_READ_DI_GROUP, {2}, reg_r(11, 0xA5C3),
	 bits_of({0xA5C3})},
	{"ReadDiGroup4", {{15, 0x8001}}, {}, IOCTL_READ_DI_GROUP, {4}, reg_r(15, 0x8001),
	 bits_of({0x8001})},
	{"ReadDiGroup0SixteenZeros", {}, {}, IOCTL_READ_DI_GROUP, {0}, {}, zeros(16)},
	{"ReadDiGroup5SixteenZeros", {}, {}, IOCTL_READ_DI_GROUP, {5}, {}, zeros(16)},

	{"ReadDoMap", {{120, 0x0003}}, {}, IOCTL_READ_DO_MAP, {},
	 reads({{120, 3}, {121, 0}, {122, 0}, {123, 0}}), bits_of({3, 0, 0, 0})},
	{"ReadDoMapEveryRegister", {{120, 0x8001}, {121, 0x00F0}, {122, 0xFFFF}, {123, 0x4000}},
	 {}, IOCTL_READ_DO_MAP, {},
	 reads({{120, 0x8001}, {121, 0x00F0}, {122, 0xFFFF}, {123, 0x4000}}),
	 bits_of({0x8001, 0x00F0, 0xFFFF, 0x4000})},
	// Channel 1 is flagged output and present: not an input.
	{"ReadDiMapOutputIsNoInput",
	 {{120, 0x0001}, {124, 0x0003}, {121, 0x0000}, {125, 0xFFFF}, {126, 0x1000},
	  {123, 0xFFFF}, {127, 0xFFFF}},
	 {}, IOCTL_READ_DI_MAP, {},
	 reads({{120, 0x0001}, {124, 0x0003}, {121, 0}, {125, 0xFFFF}, {122, 0}, {126, 0x1000},
		{123, 0xFFFF}, {127, 0xFFFF}}),
	 bits_of({0x0002, 0xFFFF, 0x1000, 0})},

	{"ChannelKindOutputAndPresentIsOutput", {{120, 0x0001}, {124, 0x0001}}, {},
	 IOCTL_READ_CHANNEL_KIND, {1}, reads({{120, 1}, {124, 1}}), {2}},
	{"ChannelKind17Input", {{125, 0x0001}}, {}, IOCTL_READ_CHANNEL_KIND, {17},
	 reads({{121, 0}, {125, 1}}), {1}},
	{"ChannelKind17Absent", {{121, 0xFFFE}, {125, 0xFFFE}}, {}, IOCTL_READ_CHANNEL_KIND,
	 {17}, reads({{121, 0xFFFE}, {125, 0xFFFE}}), {0}},
	{"ChannelKind64Output", {{123, 0x8000}}, {}, IOCTL_READ_CHANNEL_KIND, {64},
	 reads({{123, 0x8000}, {127, 0}}), {2}},
	{"ChannelKind0KeepsWordReadsNothing", {}, {}, IOCTL_READ_CHANNEL_KIND, {0}, {}, {0}},
	{"ChannelKind65KeepsWordReadsNothing", {}, {}, IOCTL_READ_CHANNEL_KIND, {65}, {}, {65}},
};

INSTANTIATE_TEST_SUITE_P(Digital, Commands, ::testing::ValuesIn(kCases), row_name<CmdCase>);

} // namespace
} // namespace kyra_test
