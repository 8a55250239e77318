// SPDX-License-Identifier: GPL-2.0-only
// Tests of the board model (board/kyra_model.c) through its decode
// functions, as the kernel glue and the driver reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kyra_model.h"

namespace {

struct Recorder {
	int raises = 0;
	int lowers = 0;
	std::vector<std::string> bad;
};

Recorder *rec(kyra_board *b) { return static_cast<Recorder *>(b->priv); }
void on_raise(kyra_board *b) { rec(b)->raises++; }
void on_lower(kyra_board *b) { rec(b)->lowers++; }
void on_bad(kyra_board *b, const char *what, uint32_t, uint32_t)
{
	rec(b)->bad.push_back(what);
}

const kyra_board_ops kOps = {on_raise, on_lower, on_bad, nullptr};

constexpr uint16_t kEnable = 0x0D53;	// the driver's enable/acknowledge
constexpr uint16_t kDisable = 0x0D12;	// the driver's disable

class BoardTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		kyra_board_default_setup(&setup);
		build();
	}
	void build() { kyra_board_init(&b, &setup, &kOps, &r); }

	void wr(uint16_t reg, uint16_t v)
	{
		kyra_bar2_write(&b, KYRA_PORT_RA, reg);
		kyra_bar2_write(&b, KYRA_PORT_RD, v);
	}
	uint16_t rd(uint16_t reg)
	{
		kyra_bar2_write(&b, KYRA_PORT_RA, reg);
		return kyra_bar2_read(&b, KYRA_PORT_RD);
	}
	void set_intcsr(uint16_t v) { kyra_bar1_write(&b, KYRA_INTCSR, v); }
	uint16_t intcsr() { return kyra_bar1_read(&b, KYRA_INTCSR); }
	void advance_ns(uint64_t ns)
	{
		now += ns;
		kyra_board_advance(&b, now);
	}
	// One timer interrupt: the shortest period, run for one tick.
	void pulse()
	{
		wr(KYRA_REG_TIMER_DIV, 0);
		wr(KYRA_REG_CONTROL, 0x6300);
		advance_ns(KYRA_TICK_NS);
		wr(KYRA_REG_CONTROL, 0);
	}

	kyra_board_setup setup;
	kyra_board b;
	Recorder r;
	uint64_t now = 0;
};

// --- configuration space -------------------------------------------------

struct CfgCase {
	const char *name;
	unsigned int off, size;
	uint32_t want;
};

class ConfigIdentity : public BoardTest,
		       public ::testing::WithParamInterface<CfgCase> {};

TEST_P(ConfigIdentity, ReadsAsBuilt)
{
	const CfgCase &c = GetParam();
	EXPECT_EQ(kyra_cfg_read(&b, c.off, c.size), c.want);
	EXPECT_TRUE(r.bad.empty());
}

INSTANTIATE_TEST_SUITE_P(
	Board, ConfigIdentity,
	::testing::Values(
		CfgCase{"vendor", 0x00, 2, 0x10B5},
		CfgCase{"device", 0x02, 2, 0x9030},
		CfgCase{"ids_as_dword", 0x00, 4, 0x903010B5},
		CfgCase{"subsystem_vendor", 0x2C, 2, 0xE1C5},
		CfgCase{"subsystem_id", 0x2E, 2, 0x0208},
		CfgCase{"status_has_caps", 0x06, 2, 0x0290},
		CfgCase{"header_type", 0x0E, 1, 0x00},
		CfgCase{"interrupt_pin", 0x3D, 1, 1},
		CfgCase{"cap_pointer", 0x34, 1, 0x4C},
		CfgCase{"vpd_cap_id", 0x4C, 1, 0x03},
		CfgCase{"vpd_cap_last", 0x4D, 1, 0x00},
		CfgCase{"bar0_absent", 0x10, 4, 0},
		CfgCase{"undecoded_offset", 0x80, 4, 0}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, ForeignSubsystemIds)
{
	setup.subvendor = 0x10B5;
	setup.subdevice = 0x9050;
	setup.irq_pin = 0;
	build();
	EXPECT_EQ(kyra_cfg_read(&b, 0x00, 4), 0x903010B5u);
	EXPECT_EQ(kyra_cfg_read(&b, 0x2C, 4), 0x905010B5u);
	EXPECT_EQ(kyra_cfg_read(&b, 0x3D, 1), 0u);
}

struct BarCase {
	const char *name;
	unsigned int off;
	uint32_t size_mask;	// what all-ones reads back as
	uint32_t base;		// an address the region can take
};

class BarSizing : public BoardTest,
		  public ::testing::WithParamInterface<BarCase> {};

TEST_P(BarSizing, AllOnesGivesSizeThenBaseSticks)
{
	const BarCase &c = GetParam();
	kyra_cfg_write(&b, c.off, 4, 0xFFFFFFFF);
	EXPECT_EQ(kyra_cfg_read(&b, c.off, 4), c.size_mask);
	kyra_cfg_write(&b, c.off, 4, c.base);
	EXPECT_EQ(kyra_cfg_read(&b, c.off, 4), c.size_mask ? c.base | 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
	Board, BarSizing,
	::testing::Values(BarCase{"bar1_io_128", 0x14, 0xFFFFFF81, 0x8000},
			  BarCase{"bar2_io_16", 0x18, 0xFFFFFFF1, 0x8080},
			  BarCase{"bar0_none", 0x10, 0, 0x8000},
			  BarCase{"bar3_none", 0x1C, 0, 0x8000},
			  BarCase{"rom_none", 0x30, 0, 0x8000}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, BarSizingIgnoresLowBitsOfTheBase)
{
	kyra_cfg_write(&b, 0x14, 4, 0xE0FF);
	EXPECT_EQ(kyra_cfg_read(&b, 0x14, 2), 0xE081u);
	kyra_cfg_write(&b, 0x18, 2, 0xD00F);
	EXPECT_EQ(kyra_cfg_read(&b, 0x18, 2), 0xD001u);
}

TEST_F(BoardTest, PortsDecodeAtTheBarsOnlyWithIoEnabled)
{
	unsigned int off = 99;
	kyra_cfg_write(&b, 0x14, 4, 0x8000);
	kyra_cfg_write(&b, 0x18, 4, 0x8080);
	EXPECT_EQ(kyra_board_decode(&b, 0x804C, &off), 0);

	kyra_cfg_write(&b, 0x04, 2, 0x0001);
	EXPECT_EQ(kyra_board_decode(&b, 0x804C, &off), 1);
	EXPECT_EQ(off, 0x4Cu);
	EXPECT_EQ(kyra_board_decode(&b, 0x808E, &off), 2);
	EXPECT_EQ(off, 14u);
	EXPECT_EQ(kyra_board_decode(&b, 0x807F, &off), 1);
	EXPECT_EQ(kyra_board_decode(&b, 0x8090, &off), 0);
	EXPECT_EQ(kyra_board_decode(&b, 0x7FFE, &off), 0);

	// Moved by the PCI core: the decode follows.
	kyra_cfg_write(&b, 0x18, 4, 0x9000);
	EXPECT_EQ(kyra_board_decode(&b, 0x808E, &off), 0);
	EXPECT_EQ(kyra_board_decode(&b, 0x900C, &off), 2);
	EXPECT_EQ(off, 12u);
}

TEST_F(BoardTest, InterruptLineIsWritablePinIsNot)
{
	setup.irq_line = 0x21;
	build();
	EXPECT_EQ(kyra_cfg_read(&b, 0x3C, 1), 0x21u);
	kyra_cfg_write(&b, 0x3C, 2, 0x0722);
	EXPECT_EQ(kyra_cfg_read(&b, 0x3C, 2), 0x0122u);
}

TEST_F(BoardTest, MisalignedConfigAccessIsLoggedAndIgnored)
{
	EXPECT_EQ(kyra_cfg_read(&b, 0x01, 2), 0xFFFFFFFFu);
	kyra_cfg_write(&b, 0x16, 4, 0);
	EXPECT_EQ(kyra_cfg_read(&b, 0x14, 4), 1u);
	EXPECT_EQ(r.bad.size(), 2u);
}

// --- VPD -------------------------------------------------------------------

class VpdTest : public BoardTest {
protected:
	// Starts a read at addr and returns how many address-word reads
	// showed the flag clear before it set (limit if it never did).
	int read_vpd(uint16_t addr, uint32_t *data, int limit = 10000)
	{
		kyra_cfg_write(&b, KYRA_CFG_VPD_ADDR, 2, addr);
		for (int n = 0; n < limit; n++) {
			uint32_t w = kyra_cfg_read(&b, KYRA_CFG_VPD_ADDR, 2);
			if (w & KYRA_VPD_F) {
				EXPECT_EQ(w & KYRA_VPD_ADDR_MASK, addr);
				*data = kyra_cfg_read(&b, KYRA_CFG_VPD_DATA, 4);
				return n;
			}
		}
		return limit;
	}
};

class VpdPolls : public VpdTest,
		 public ::testing::WithParamInterface<unsigned int> {};

TEST_P(VpdPolls, FlagSetsAfterTheConfiguredReads)
{
	setup.vpd_polls = GetParam();
	build();
	uint32_t d = 0;
	EXPECT_EQ(read_vpd(0xCC, &d), static_cast<int>(GetParam()));
	EXPECT_EQ(read_vpd(0xD0, &d), static_cast<int>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Board, VpdPolls, ::testing::Values(0u, 1u, 3u, 4095u));

struct SerialCase {
	const char *name;
	uint32_t serial;
	const char digits[6];
};

class VpdSerial : public VpdTest,
		  public ::testing::WithParamInterface<SerialCase> {};

// The two reads the driver makes: bytes 0xCE/0xCF in the top half of the
// word at 0xCC, bytes 0xD0-0xD2 in the low three bytes of the word at 0xD0.
TEST_P(VpdSerial, DigitsSitAt0xCEto0xD2)
{
	const SerialCase &c = GetParam();
	setup.serial = c.serial;
	build();
	uint32_t lo = 0, hi = 0;
	ASSERT_LT(read_vpd(0xCC, &lo), 10000);
	ASSERT_LT(read_vpd(0xD0, &hi), 10000);
	const char got[6] = {
		static_cast<char>(lo >> 16), static_cast<char>(lo >> 24),
		static_cast<char>(hi), static_cast<char>(hi >> 8),
		static_cast<char>(hi >> 16), 0};
	EXPECT_STREQ(got, c.digits);
	EXPECT_EQ(lo & 0xFFFF, 0xFFFFu);	// an erased EEPROM around them
	EXPECT_EQ(hi >> 24, 0xFFu);
}

INSTANTIATE_TEST_SUITE_P(
	Board, VpdSerial,
	::testing::Values(SerialCase{"default", 12345, "12345"},
			  SerialCase{"zero", 0, "00000"},
			  SerialCase{"leading_zeros", 7, "00007"},
			  SerialCase{"largest", 99999, "99999"},
			  SerialCase{"above_16_bits", 65536, "65536"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(VpdTest, FaultNeverCompletesAndRestartDoesNotHelp)
{
	setup.vpd_fault = true;
	build();
	uint32_t d = 0;
	EXPECT_EQ(read_vpd(0xCC, &d, 20000), 20000);
	EXPECT_EQ(read_vpd(0xCC, &d, 20000), 20000);
}

// The host decides per operation (ops->vpd_fault): one it faults never
// completes, its flag staying as written (a read's clear, a write's set);
// the next address written starts afresh, and the EEPROM is untouched.
TEST_F(VpdTest, HostFaultsOneOperationAtATime)
{
	static std::vector<uint16_t> started;
	static std::vector<uint16_t> faulted;
	kyra_board_ops ops = kOps;

	started.clear();
	faulted = {0x00CC, uint16_t(KYRA_VPD_F | 0x40)};
	ops.vpd_fault = [](kyra_board *, uint16_t addr) {
		started.push_back(addr);
		auto it = std::find(faulted.begin(), faulted.end(), addr);
		if (it == faulted.end())
			return false;
		faulted.erase(it);
		return true;
	};
	kyra_board_init(&b, &setup, &ops, &r);
	uint32_t d = 0;
	EXPECT_EQ(read_vpd(0xCC, &d, 100), 100);
	ASSERT_LT(read_vpd(0xCC, &d), 10000);
	EXPECT_EQ(d >> 16, 0x3231u);	// the serial's first two digits
	kyra_cfg_write(&b, KYRA_CFG_VPD_DATA, 4, 0x34333231);
	kyra_cfg_write(&b, KYRA_CFG_VPD_ADDR, 2, KYRA_VPD_F | 0x40);
	for (int i = 0; i < 100; i++)
		ASSERT_TRUE(kyra_cfg_read(&b, KYRA_CFG_VPD_ADDR, 2) & KYRA_VPD_F);
	ASSERT_LT(read_vpd(0x40, &d), 10000);
	EXPECT_EQ(d, 0xFFFFFFFFu) << "the faulted write reached the EEPROM";
	EXPECT_EQ(started, (std::vector<uint16_t>{0x00CC, 0x00CC, KYRA_VPD_F | 0x40, 0x0040}));
	EXPECT_TRUE(r.bad.empty());
}

TEST_F(VpdTest, DwordReadOfTheCapabilityCountsAsAPoll)
{
	setup.vpd_polls = 1;
	build();
	kyra_cfg_write(&b, KYRA_CFG_VPD_ADDR, 2, 0xCC);
	EXPECT_EQ(kyra_cfg_read(&b, KYRA_CFG_VPD_CAP, 4), 0x00CC0003u);
	EXPECT_EQ(kyra_cfg_read(&b, KYRA_CFG_VPD_CAP, 4), 0x80CC0003u);
	// Reading the capability id alone does not poll.
	kyra_cfg_write(&b, KYRA_CFG_VPD_ADDR, 2, 0xD0);
	for (int i = 0; i < 5; i++)
		kyra_cfg_read(&b, KYRA_CFG_VPD_CAP, 1);
	EXPECT_EQ(kyra_cfg_read(&b, KYRA_CFG_VPD_ADDR, 2), 0x00D0u);
}

TEST_F(VpdTest, WriteClearsTheFlagWhenDoneAndReadsBack)
{
	kyra_cfg_write(&b, KYRA_CFG_VPD_DATA, 4, 0x34333231);
	kyra_cfg_write(&b, KYRA_CFG_VPD_ADDR, 2, KYRA_VPD_F | 0x40);
	int polls = 0;
	while (kyra_cfg_read(&b, KYRA_CFG_VPD_ADDR, 2) & KYRA_VPD_F)
		ASSERT_LT(++polls, 100);
	EXPECT_EQ(polls, 3);
	uint32_t d = 0;
	ASSERT_LT(read_vpd(0x40, &d), 10000);
	EXPECT_EQ(d, 0x34333231u);
}

// --- INTCSR and the interrupt line -----------------------------------------

struct IntcsrCase {
	const char *name;
	uint16_t value;		// written before the board's interrupt
	bool status;		// bit 2 afterwards
	bool line;
};

class IntcsrGate : public BoardTest,
		   public ::testing::WithParamInterface<IntcsrCase> {};

TEST_P(IntcsrGate, StatusAndLineAfterOneInterrupt)
{
	const IntcsrCase &c = GetParam();
	set_intcsr(c.value);
	pulse();
	EXPECT_EQ((intcsr() & KYRA_INTCSR_LINT1_STAT) != 0, c.status);
	EXPECT_EQ(b.line, c.line);
	EXPECT_EQ(r.raises, c.line ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
	Board, IntcsrGate,
	::testing::Values(
		IntcsrCase{"enabled", kEnable, true, true},
		IntcsrCase{"disabled_still_latches", kDisable, true, false},
		IntcsrCase{"local_enable_off", 0x0D52, true, false},
		IntcsrCase{"pci_enable_off", 0x0D13, true, false},
		IntcsrCase{"level_mode_sees_no_pulse", 0x0C53, false, false},
		IntcsrCase{"reset_value", 0x0000, false, false}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, IntcsrRaiseAcknowledgeLower)
{
	set_intcsr(kEnable);
	EXPECT_EQ(intcsr(), 0x0153u);	// clear bits read 0, no status yet
	pulse();
	EXPECT_EQ(intcsr(), 0x0157u);
	EXPECT_EQ(r.raises, 1);
	EXPECT_EQ(intcsr(), 0x0157u);	// reading acknowledges nothing

	set_intcsr(kEnable);		// the handler's acknowledge
	EXPECT_EQ(intcsr(), 0x0153u);
	EXPECT_FALSE(b.line);
	EXPECT_EQ(r.lowers, 1);

	pulse();
	EXPECT_EQ(r.raises, 2);
	set_intcsr(kDisable);		// close: disabled and cleared
	EXPECT_EQ(intcsr(), 0x0112u);
	EXPECT_EQ(r.lowers, 2);
	EXPECT_EQ(b.intcsr_writes, 3u);
}

TEST_F(BoardTest, EnablingOverALatchedInterruptRaisesAtOnce)
{
	set_intcsr(kDisable);
	pulse();
	EXPECT_EQ(r.raises, 0);
	set_intcsr(0x0953);		// enable, clearing only interrupt 2
	EXPECT_EQ(r.raises, 1);
	set_intcsr(kDisable);
	set_intcsr(kEnable);		// enable with clear: nothing stale
	EXPECT_EQ(r.raises, 1);
	EXPECT_FALSE(b.line);
}

TEST_F(BoardTest, SecondInterruptBeforeTheAcknowledgeMerges)
{
	set_intcsr(kEnable);
	pulse();
	pulse();
	EXPECT_EQ(r.raises, 1);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 2u);
}

// INTx is a level: asserted from the interrupt until the acknowledge,
// however often the status is read in between.
TEST_F(BoardTest, LineStaysAssertedUntilAcknowledged)
{
	set_intcsr(kEnable);
	pulse();
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(intcsr(), 0x0157u);
		EXPECT_TRUE(b.line);
	}
	EXPECT_EQ(r.lowers, 0);
	set_intcsr(kEnable);
	EXPECT_FALSE(b.line);
	EXPECT_EQ(r.lowers, 1);
}

// A board that vanishes while in use: the ports and configuration space
// reach nothing (the bus answers all ones), its asserted line drops, and
// it comes back as it was, its request still latched.
TEST_F(BoardTest, VanishedBoardAnswersNothingAndReturnsAsItWas)
{
	unsigned off;

	kyra_cfg_write(&b, 0x14, 4, 0x8000);
	kyra_cfg_write(&b, 0x04, 2, 1);		// I/O decoding on
	wr(KYRA_REG_TIMER_CMP, 1234);
	set_intcsr(kEnable);
	pulse();
	ASSERT_TRUE(b.line);

	kyra_board_set_gone(&b, true);
	EXPECT_FALSE(b.line);
	EXPECT_EQ(r.lowers, 1);
	EXPECT_EQ(kyra_board_decode(&b, 0x804C, &off), 0);
	EXPECT_EQ(kyra_cfg_read(&b, 0x00, 4), 0xFFFFFFFFu);
	EXPECT_EQ(kyra_cfg_read(&b, 0x2E, 2), 0xFFFFu);
	EXPECT_EQ(kyra_cfg_read(&b, 0x3C, 1), 0xFFu);
	kyra_cfg_write(&b, 0x04, 2, 0);		// lost
	pulse();
	EXPECT_EQ(r.raises, 1) << "a vanished board drives no line";

	kyra_board_set_gone(&b, false);
	EXPECT_TRUE(b.line);
	EXPECT_EQ(r.raises, 2);
	EXPECT_EQ(kyra_board_decode(&b, 0x804C, &off), 1);
	EXPECT_EQ(kyra_cfg_read(&b, 0x00, 4), 0x903010B5u);
	EXPECT_EQ(rd(KYRA_REG_TIMER_CMP), 1234u);
}

TEST_F(BoardTest, IntcsrHighHalfAndOtherLocalRegistersAreStorage)
{
	kyra_bar1_write(&b, KYRA_INTCSR + 2, 0x1234);
	kyra_bar1_write(&b, 0x00, 0xBEEF);
	EXPECT_EQ(kyra_bar1_read(&b, KYRA_INTCSR + 2), 0x1234u);
	EXPECT_EQ(kyra_bar1_read(&b, 0x00), 0xBEEFu);
	EXPECT_EQ(kyra_board_intcsr(&b), 0x12340000u);
}

// --- DAC to ADC loopback ---------------------------------------------------

// The conversions of the access library, so that the test checks the
// figures a program prints.
uint16_t dac_code(int range, double v)
{
	static const double off[3] = {10, 5, 0}, span[3] = {20, 10, 10};
	return static_cast<uint16_t>(
		static_cast<float>((v + off[range]) * 16383 / span[range]));
}

double adc_volts(int range, uint16_t code)
{
	static const double off[4] = {10, 5, 2.5, 0}, span[4] = {20, 10, 5, 10};
	return span[range] * code / 8192 - off[range];
}

struct DacRange {
	uint16_t a, b;		// range register words
	double lo, hi;
	double step;		// one DAC code in volts
};

const DacRange kDacRanges[3] = {
	{0x1600, 0x2400, -10, 10, 20.0 / 16383},
	{0x0600, 0x2400, -5, 5, 10.0 / 16383},
	{0x0600, 0x2500, 0, 10, 10.0 / 16383},
};
const double kAdcLo[4] = {-10, -5, -2.5, 0}, kAdcHi[4] = {10, 5, 2.5, 10};

class LoopbackTest : public BoardTest {
protected:
	void dac_wait()
	{
		for (int n = 0; rd(KYRA_REG_DAC_CTL) & KYRA_DAC_STAT_BUSY; n++)
			ASSERT_LT(n, 100);
	}
	void dac_function(uint16_t fn, int data = -1)
	{
		if (data >= 0)
			wr(KYRA_REG_DAC_DATA, static_cast<uint16_t>(data));
		wr(KYRA_REG_DAC_FUNC, fn);
		dac_wait();
		wr(KYRA_REG_DAC_CTL, KYRA_DAC_CTL_EXECUTE);
	}
	// The loopback test's DAC sequence.
	void set_dac(int range, unsigned int ch, uint16_t code)
	{
		dac_function(KYRA_DAC_FN_RESET);
		dac_function(KYRA_DAC_FN_CLR_CODE, 0);
		dac_function(KYRA_DAC_FN_SOFT_CLR);
		dac_function(KYRA_DAC_FN_RANGE_A, kDacRanges[range].a);
		dac_function(KYRA_DAC_FN_RANGE_B, kDacRanges[range].b);
		write_channel(ch, code);
	}
	// One more channel, keeping the others.
	void write_channel(unsigned int ch, uint16_t code)
	{
		wr(KYRA_REG_DAC_DATA, code);
		dac_wait();
		wr(KYRA_REG_DAC_CTL, KYRA_DAC_CTL_DATA | 0x10 | ch);
	}
	void adc_issue(unsigned int k, uint16_t data, uint16_t cmd)
	{
		uint16_t dreg = k ? KYRA_REG_ADC2_DATA : KYRA_REG_ADC1_DATA;
		uint16_t creg = k ? KYRA_REG_ADC2_CTL : KYRA_REG_ADC1_CTL;
		if (cmd != KYRA_ADC_CMD_START)
			wr(dreg, data);
		wr(creg, cmd);
		for (int n = 0; rd(creg); n++)
			ASSERT_LT(n, 100);
	}
	// The library's one-channel measurement; returns the 13-bit code.
	uint16_t measure(unsigned int k, unsigned int ch, int range,
			 int coding = 1)
	{
		uint16_t w = static_cast<uint16_t>(range << (10 - 2 * (ch & 3)));
		adc_issue(k, w, ch < 4 ? KYRA_ADC_CMD_RANGE_03
				       : KYRA_ADC_CMD_RANGE_47);
		adc_issue(k, static_cast<uint16_t>((ch << 9) | (coding << 4) | 9),
			  KYRA_ADC_CMD_CHANNEL);
		adc_issue(k, 0, KYRA_ADC_CMD_START);
		return rd(k ? KYRA_REG_ADC2_DATA : KYRA_REG_ADC1_DATA) &
		       KYRA_ADC_CODE_MASK;
	}
};

struct LoopCase {
	const char *name;
	int dac_range, adc_range;
	double tol_lsb;		// in ADC counts
};

class Loopback : public LoopbackTest,
		 public ::testing::WithParamInterface<LoopCase> {};

// A sweep of voltages inside both ranges, on a different DAC channel each
// time, read back on both converters.  Within 2 ADC counts, except where
// one DAC code is itself two ADC counts wide.
TEST_P(Loopback, ReadsBackTheSetVoltage)
{
	const LoopCase &c = GetParam();
	const DacRange &d = kDacRanges[c.dac_range];
	double lo = std::max(d.lo, kAdcLo[c.adc_range]);
	double hi = std::min(d.hi, kAdcHi[c.adc_range]);
	double lsb = (kAdcHi[c.adc_range] - kAdcLo[c.adc_range]) / 8192;
	const int steps = 40;

	for (int i = 0; i <= steps; i++) {
		double v = lo + (hi - lo) * i / steps;
		unsigned int ch = i % 8;
		if (v > kAdcHi[c.adc_range] - lsb)
			v = kAdcHi[c.adc_range] - lsb;	// top code's value
		set_dac(c.dac_range, ch, dac_code(c.dac_range, v));
		for (unsigned int k = 0; k < 2; k++) {
			double got = adc_volts(c.adc_range,
					       measure(k, ch, c.adc_range));
			EXPECT_NEAR(got, v, c.tol_lsb * lsb)
				<< "ADC" << k + 1 << " channel " << ch;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	Board, Loopback,
	::testing::Values(LoopCase{"dac10_adc10", 0, 0, 2},
			  LoopCase{"dac10_adc5", 0, 1, 2},
			  LoopCase{"dac10_adc2p5", 0, 2, 3},
			  LoopCase{"dac10_adc0to10", 0, 3, 2},
			  LoopCase{"dac5_adc10", 1, 0, 2},
			  LoopCase{"dac5_adc5", 1, 1, 2},
			  LoopCase{"dac5_adc2p5", 1, 2, 2},
			  LoopCase{"dac5_adc0to10", 1, 3, 2},
			  LoopCase{"dac0to10_adc10", 2, 0, 2},
			  LoopCase{"dac0to10_adc5", 2, 1, 2},
			  LoopCase{"dac0to10_adc2p5", 2, 2, 2},
			  LoopCase{"dac0to10_adc0to10", 2, 3, 2}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(LoopbackTest, OtherChannelsHoldTheClearCode)
{
	set_dac(0, 3, dac_code(0, 5.0));
	EXPECT_EQ(measure(0, 3, 0), 6144);	// +5 V
	EXPECT_EQ(measure(0, 2, 0), 0);		// clear code 0: -10 V
	EXPECT_EQ(measure(1, 7, 0), 0);
}

TEST_F(LoopbackTest, OutOfRangeInputsClipAtBothEnds)
{
	set_dac(0, 0, dac_code(0, 10.0));
	write_channel(1, dac_code(0, -10.0));
	EXPECT_EQ(measure(0, 0, 1), 8191);
	EXPECT_EQ(measure(0, 1, 1), 0);
}

TEST_F(LoopbackTest, CodingZeroGivesTwosComplement)
{
	set_dac(0, 0, dac_code(0, 0.0));
	EXPECT_EQ(measure(0, 0, 0, 1), 4096);
	EXPECT_EQ(measure(0, 0, 0, 0), 0);
	set_dac(0, 0, dac_code(0, -10.0));
	EXPECT_EQ(measure(0, 0, 0, 0), 0x1000);
}

TEST_F(LoopbackTest, EachChannelConvertsAtItsOwnRange)
{
	set_dac(0, 4, dac_code(0, 2.0));
	write_channel(5, dac_code(0, 2.0));
	adc_issue(0, (3 << 10) | (1 << 8), KYRA_ADC_CMD_RANGE_47);
	for (unsigned int ch : {4u, 5u}) {
		adc_issue(0, static_cast<uint16_t>((ch << 9) | 0x19),
			  KYRA_ADC_CMD_CHANNEL);
		adc_issue(0, 0, KYRA_ADC_CMD_START);
		int range = ch == 4 ? 3 : 1;
		EXPECT_NEAR(adc_volts(range, rd(KYRA_REG_ADC1_DATA)), 2.0,
			    2 * 10.0 / 8192) << "channel " << ch;
	}
}

// --- busy states -----------------------------------------------------------

class BusyReads : public LoopbackTest,
		  public ::testing::WithParamInterface<unsigned int> {};

TEST_P(BusyReads, AdcStateShowsBusyForTheConfiguredReads)
{
	setup.busy_reads = GetParam();
	build();
	for (uint16_t creg : {KYRA_REG_ADC1_CTL, KYRA_REG_ADC2_CTL}) {
		wr(creg, KYRA_ADC_CMD_START);
		for (unsigned int i = 0; i < GetParam(); i++)
			EXPECT_EQ(rd(creg), KYRA_ADC_STATE_BUSY | KYRA_ADC_CMD_START);
		EXPECT_EQ(rd(creg), 0u);
		EXPECT_EQ(rd(creg), 0u);
	}
	EXPECT_TRUE(r.bad.empty());
}

TEST_P(BusyReads, DacStatusShowsBusyAfterEachPrepareWrite)
{
	setup.busy_reads = GetParam();
	build();
	for (uint16_t reg : {KYRA_REG_DAC_DATA, KYRA_REG_DAC_FUNC}) {
		wr(reg, 1);
		for (unsigned int i = 0; i < GetParam(); i++)
			EXPECT_EQ(rd(KYRA_REG_DAC_CTL), KYRA_DAC_STAT_BUSY);
		EXPECT_EQ(rd(KYRA_REG_DAC_CTL), 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(Board, BusyReads, ::testing::Values(0u, 1u, 2u, 7u));

TEST_F(LoopbackTest, ResultAppearsWhenTheConversionEnds)
{
	set_dac(0, 0, dac_code(0, 5.0));
	wr(KYRA_REG_ADC1_CTL, KYRA_ADC_CMD_START);
	rd(KYRA_REG_ADC1_CTL);
	EXPECT_EQ(rd(KYRA_REG_ADC1_DATA), 0u);	// still the old result
	rd(KYRA_REG_ADC1_CTL);
	EXPECT_EQ(rd(KYRA_REG_ADC1_DATA), 4096u + 2048u);
}

TEST_F(LoopbackTest, CommandsWhileBusyAreRefused)
{
	wr(KYRA_REG_ADC1_DATA, 0xC00);
	wr(KYRA_REG_ADC1_CTL, KYRA_ADC_CMD_RANGE_03);
	wr(KYRA_REG_ADC1_CTL, KYRA_ADC_CMD_START);	// refused
	EXPECT_EQ(rd(KYRA_REG_ADC1_CTL), KYRA_ADC_STATE_BUSY | KYRA_ADC_CMD_RANGE_03);

	int32_t before = kyra_dac_output_uv(&b, 0);
	wr(KYRA_REG_DAC_DATA, 0x3FFF);
	wr(KYRA_REG_DAC_CTL, KYRA_DAC_CTL_DATA);	// refused: not waited
	EXPECT_EQ(kyra_dac_output_uv(&b, 0), before);
	EXPECT_EQ(r.bad.size(), 2u);
}

// A converter that never finishes: the stuck one stays busy however often
// it is read, the others go on as configured.
TEST_F(LoopbackTest, StuckConvertersStayBusy)
{
	setup.busy_reads = 0;
	setup.dac_stuck = true;
	setup.adc_stuck[1] = true;
	build();
	wr(KYRA_REG_DAC_FUNC, KYRA_DAC_FN_RESET);
	wr(KYRA_REG_ADC1_CTL, KYRA_ADC_CMD_START);
	wr(KYRA_REG_ADC2_CTL, KYRA_ADC_CMD_START);
	for (int i = 0; i < 1000; i++) {
		EXPECT_EQ(rd(KYRA_REG_DAC_CTL), KYRA_DAC_STAT_BUSY);
		EXPECT_EQ(rd(KYRA_REG_ADC2_CTL),
			  KYRA_ADC_STATE_BUSY | KYRA_ADC_CMD_START);
	}
	EXPECT_EQ(rd(KYRA_REG_ADC1_CTL), 0u);
}

// An input no DAC channel drives reads the voltage put on it; a driven
// input ignores that voltage.
TEST_F(LoopbackTest, UndrivenInputsReadTheirOwnVoltage)
{
	setup.adc_source[0][2] = KYRA_UNWIRED;
	setup.adc_input_uv[0][2] = 2500000;
	setup.adc_input_uv[0][3] = 7000000;
	build();
	set_dac(0, 3, dac_code(0, -5.0));
	EXPECT_EQ(measure(0, 2, 0), 4096u + 1024u);	// +2.5 V
	EXPECT_EQ(measure(0, 3, 0), 2048u);		// the DAC's -5 V
}

TEST_F(BoardTest, IdentificationWordAsBuilt)
{
	setup.id = 0x5A01;
	build();
	EXPECT_EQ(rd(KYRA_REG_ID), 0x5A01u);
}

// --- digital I/O -----------------------------------------------------------

TEST_F(BoardTest, InputsReadZeroUntilTheirGroupIsEnabled)
{
	wr(KYRA_REG_DO0 + 4, 0xFFFF);	// outputs 33-40 to 1: inputs 1-8
	wr(KYRA_REG_DO0 + 6, 0xFFFF);	// outputs 49-56: inputs 17-24
	EXPECT_EQ(rd(KYRA_REG_DI0), 0u);
	wr(KYRA_REG_CONTROL, 0x0001);	// group bit without the enable
	EXPECT_EQ(rd(KYRA_REG_DI0), 0u);
	wr(KYRA_REG_CONTROL, 0x8001);
	EXPECT_EQ(rd(KYRA_REG_DI0), 0x00FFu);
	EXPECT_EQ(rd(KYRA_REG_DI0 + 2), 0u);
	wr(KYRA_REG_CONTROL, 0x8003);
	EXPECT_EQ(rd(KYRA_REG_DI0 + 2), 0x00FFu);
	EXPECT_EQ(rd(KYRA_REG_DI0 + 4), 0u);	// channels 33-48: outputs
}

struct DoCase {
	const char *name;
	uint16_t reg, value;	// written over a latch of 0x5A
	uint8_t latch;
};

class DoChangeMask : public BoardTest,
		     public ::testing::WithParamInterface<DoCase> {};

TEST_P(DoChangeMask, OnlyMaskedChannelsChange)
{
	const DoCase &c = GetParam();
	wr(c.reg, 0xFF5A);
	wr(c.reg, c.value);
	EXPECT_EQ(rd(c.reg & ~1), c.latch);	// even registers read the latch
}

INSTANTIATE_TEST_SUITE_P(
	Board, DoChangeMask,
	::testing::Values(DoCase{"set_one", 12, 0x0101, 0x5B},
			  DoCase{"clear_one", 12, 0x0200, 0x58},
			  DoCase{"set_channel_40", 12, 0x8080, 0xDA},
			  DoCase{"group_write", 12, 0x8381, 0xD9},
			  DoCase{"no_change_bits", 12, 0x00FF, 0x5A},
			  DoCase{"all_to_zero", 14, 0xFF00, 0x00}),
	[](const auto &info) { return std::string(info.param.name); });

// The digital-signal test's walk: each output lights its wired input and
// nothing else.
TEST_F(BoardTest, EachOutputDrivesExactlyItsWiredInput)
{
	wr(KYRA_REG_CONTROL, 0x8003);
	for (unsigned int out = 33; out <= 64; out++) {
		unsigned int n = out - 1;
		wr(KYRA_REG_DO0 + (n >> 3), 0x0101 << (n & 7));
		uint64_t in = 0;
		for (unsigned int k = 0; k < 4; k++)
			in |= uint64_t(rd(KYRA_REG_DI0 + 2 * k)) << (16 * k);
		EXPECT_EQ(in, uint64_t(1) << (out - 33)) << "output " << out;
		wr(KYRA_REG_DO0 + (n >> 3), 0x0100 << (n & 7));
	}
}

TEST_F(BoardTest, OutputsOfInputChannelsDriveNothing)
{
	setup.di_source[0] = 2;		// input 1 wired to channel 2, an input
	build();
	wr(KYRA_REG_CONTROL, 0x800F);
	wr(KYRA_REG_DO0, 0xFFFF);
	EXPECT_EQ(rd(KYRA_REG_DI0), 0u);
}

TEST_F(BoardTest, IoConfigurationDefaultsAndIsReadOnly)
{
	const uint16_t want[8] = {0, 0, 0xFFFF, 0xFFFF,
				  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
	for (int g = 0; g < 8; g++)
		EXPECT_EQ(rd(KYRA_REG_IOCFG_OUT + g), want[g]) << 120 + g;
	wr(KYRA_REG_IOCFG_OUT, 0xFFFF);
	EXPECT_EQ(rd(KYRA_REG_IOCFG_OUT), 0u);
	EXPECT_EQ(r.bad.size(), 1u);
}

TEST_F(BoardTest, OutputFlagWinsOverPresence)
{
	// Channel 1 flagged output and present; channel 2 absent.
	setup.iocfg[0] = 0x0001;
	setup.iocfg[4] = 0xFFFD;
	setup.di_source[1] = 33;
	setup.di_source[2] = 1;
	build();
	wr(KYRA_REG_CONTROL, 0x8001);
	wr(KYRA_REG_DO0, 0x0101);	// channel 1 to 1
	wr(KYRA_REG_DO0 + 4, 0x0101);	// channel 33 to 1
	EXPECT_EQ(rd(KYRA_REG_DI0), 0x0004u);	// only input 3, from channel 1
}

// --- plain registers and bad accesses -------------------------------------

class Storage : public BoardTest,
		public ::testing::WithParamInterface<uint16_t> {};

TEST_P(Storage, ReadsBackWhatWasWritten)
{
	wr(GetParam(), 0xA5C3);
	EXPECT_EQ(rd(GetParam()), 0xA5C3u);
	EXPECT_TRUE(r.bad.empty());
}

INSTANTIATE_TEST_SUITE_P(Board, Storage,
			 ::testing::Values(20, 48, 57, 63, 73, 79, 89, 95, 96,
					   2, 18, 117));

TEST_F(BoardTest, FixedRegisters)
{
	EXPECT_EQ(rd(KYRA_REG_ID), KYRA_ID_WORD);
	EXPECT_EQ(rd(KYRA_REG_DAC_CONFIG), 0x00FFu);
	EXPECT_EQ(rd(KYRA_REG_ADC_CONFIG), 0xFFFFu);
}

TEST_F(BoardTest, PortRaKeepsTheSelection)
{
	kyra_bar2_write(&b, KYRA_PORT_RA, 33);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_RA), 33u);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_RD), 0xFFFFu);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_RD), 0xFFFFu);
}

struct BadCase {
	const char *name;
	void (*act)(kyra_board *b);
};

class BadAccess : public BoardTest,
		  public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadAccess, IsLoggedOnceAndChangesNothingVisible)
{
	GetParam().act(&b);
	EXPECT_EQ(r.bad.size(), 1u);
	EXPECT_EQ(kyra_board_peek(&b, KYRA_REG_ID), KYRA_ID_WORD);
	EXPECT_EQ(kyra_board_intcsr(&b), 0u);
}

void sel(kyra_board *b, uint16_t reg) { kyra_bar2_write(b, KYRA_PORT_RA, reg); }

INSTANTIATE_TEST_SUITE_P(
	Board, BadAccess,
	::testing::Values(
		BadCase{"read_unknown_register",
			[](kyra_board *b) { sel(b, 19); kyra_bar2_read(b, KYRA_PORT_RD); }},
		BadCase{"read_above_127",
			[](kyra_board *b) { sel(b, 0x1000); kyra_bar2_read(b, KYRA_PORT_RD); }},
		BadCase{"write_between_block_registers",
			[](kyra_board *b) { sel(b, 58); kyra_bar2_write(b, KYRA_PORT_RD, 1); }},
		BadCase{"write_id_register",
			[](kyra_board *b) { sel(b, 0); kyra_bar2_write(b, KYRA_PORT_RD, 1); }},
		BadCase{"write_adc_config",
			[](kyra_board *b) { sel(b, 33); kyra_bar2_write(b, KYRA_PORT_RD, 0); }},
		BadCase{"unknown_adc_command",
			[](kyra_board *b) { sel(b, 7); kyra_bar2_write(b, KYRA_PORT_RD, 0x01); }},
		BadCase{"unknown_dac_control",
			[](kyra_board *b) { sel(b, 5); kyra_bar2_write(b, KYRA_PORT_RD, 0x01); }},
		BadCase{"bar2_undecoded_port",
			[](kyra_board *b) { kyra_bar2_write(b, 4, 1); }},
		BadCase{"bar2_odd_port",
			[](kyra_board *b) { kyra_bar2_read(b, 13); }},
		BadCase{"bar1_beyond_128",
			[](kyra_board *b) { kyra_bar1_write(b, 128, kEnable); }},
		BadCase{"bar1_odd_offset",
			[](kyra_board *b) { kyra_bar1_write(b, KYRA_INTCSR + 1, kEnable); }}),
	[](const auto &info) { return std::string(info.param.name); });

// --- timer -------------------------------------------------------------------

struct TimerCase {
	const char *name;
	uint16_t control, div, cmp;
	uint64_t period_ns;	// 0: no interrupts
};

class TimerPeriod : public BoardTest,
		    public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerPeriod, InterruptsAtThePeriod)
{
	const TimerCase &c = GetParam();
	advance_ns(12345);
	wr(KYRA_REG_TIMER_DIV, c.div);
	wr(KYRA_REG_TIMER_CMP, c.cmp);
	wr(KYRA_REG_CONTROL, c.control);
	uint64_t at = 0;
	ASSERT_EQ(kyra_board_next_event(&b, &at), c.period_ns != 0);
	if (!c.period_ns) {
		advance_ns(100000000);
		EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 0u);
		return;
	}
	EXPECT_EQ(at, now + c.period_ns);
	advance_ns(c.period_ns - 1);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 0u);
	advance_ns(1);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 1u);
	advance_ns(10 * c.period_ns);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 11u);
}

INSTANTIATE_TEST_SUITE_P(
	Board, TimerPeriod,
	::testing::Values(
		TimerCase{"divider_1kHz", 0x6300, 999, 0xFFFF, 1000000},
		TimerCase{"compare_1kHz", 0x2300, 0, 999, 1000000},
		TimerCase{"divider_fastest", 0x6300, 0, 999, 1000},
		TimerCase{"compare_slowest", 0x2300, 999, 0xFFFF, 65536000},
		TimerCase{"stopped", 0x0000, 999, 999, 0},
		TimerCase{"running_without_interrupts", 0x2000, 999, 999, 0},
		TimerCase{"digital_inputs_only", 0x8003, 999, 999, 0}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, RewritingControlKeepsThePhase)
{
	wr(KYRA_REG_TIMER_DIV, 999);
	wr(KYRA_REG_CONTROL, 0x6300);
	advance_ns(600000);
	wr(KYRA_REG_CONTROL, 0x7300);	// bit 12 set by its own command
	advance_ns(400000);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 1u);
	wr(KYRA_REG_TIMER_CMP, 1999);
	wr(KYRA_REG_CONTROL, 0x2300);	// other source: starts again
	advance_ns(1999999);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 1u);
}

TEST_F(BoardTest, TimerPortCountsSinceRegister117Got10)
{
	wr(KYRA_REG_TIMER_DIV, 0);
	wr(KYRA_REG_CONTROL, 0x6300);
	advance_ns(5000);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 5u);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 5u);	// reads keep it
	wr(KYRA_REG_TIMER_RESET, 9);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 5u);
	wr(KYRA_REG_TIMER_RESET, 10);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 0u);
	advance_ns(70000000);				// 70000: wraps
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 70000u - 65536u);
	kyra_bar2_write(&b, KYRA_PORT_TIMER, 100);	// a write loads it
	advance_ns(1000);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 101u);
}

TEST_F(BoardTest, InterruptPortFlagsTheTimerUntilRead)
{
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_INTERRUPT), 0u);
	pulse();
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_INTERRUPT), KYRA_INT_TIMER);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_INTERRUPT), 0u);
}

// The timer test's first phase with a handler that acknowledges every
// interrupt, except a stretch where it is late by three periods: the
// timer port counts every interrupt, the handler sees the merged ones once.
TEST_F(BoardTest, TimerTestPhaseCountsAndMissingFigure)
{
	wr(KYRA_REG_TIMER_RESET, 10);
	set_intcsr(kEnable);
	wr(KYRA_REG_TIMER_DIV, 999);
	wr(KYRA_REG_TIMER_CMP, 0xFFFF);
	wr(KYRA_REG_CONTROL, 0x6300);
	int handled = 0;
	for (int ms = 1; ms <= 2000; ms++) {
		advance_ns(1000000);
		if (ms >= 100 && ms < 103)
			continue;
		if (intcsr() & KYRA_INTCSR_LINT1_STAT) {
			set_intcsr(kEnable);
			handled++;
		}
	}
	wr(KYRA_REG_CONTROL, 0);
	advance_ns(500000000);
	EXPECT_EQ(kyra_bar2_read(&b, KYRA_PORT_TIMER), 2000u);
	EXPECT_EQ(handled, 1997);
	EXPECT_EQ(r.raises, handled);
}

// --- signal sources ----------------------------------------------------------

kyra_signal sig(const char *text)
{
	kyra_signal s{};
	const char *why = "";
	EXPECT_EQ(kyra_signal_parse(&s, text, std::strlen(text), &why), 0)
		<< text << ": " << why;
	return s;
}

std::string format(const kyra_signal &s)
{
	char buf[KYRA_SIGNAL_TEXT_MAX];
	unsigned int n = kyra_signal_format(&s, buf, sizeof(buf));
	EXPECT_LT(n, sizeof(buf));
	return buf;
}

struct SignalCase {
	const char *name;
	const char *text;
	uint64_t t_ns;
	int32_t uv;
};

class SignalValue : public ::testing::TestWithParam<SignalCase> {};

// Points of each waveform that the definition fixes exactly: zero
// crossings and peaks of a 1 Hz wave, the ends of the ramp, both halves of
// the square.
TEST_P(SignalValue, IsExactAtTheDefiningPoints)
{
	const SignalCase &c = GetParam();
	kyra_signal s = sig(c.text);
	EXPECT_EQ(kyra_signal_uv(&s, c.t_ns), c.uv);
}

INSTANTIATE_TEST_SUITE_P(
	Board, SignalValue,
	::testing::Values(
		SignalCase{"dc", "dc:level=-1.25", 123456789, -1250000},
		SignalCase{"sine_at_0", "sine:freq=1,amp=1", 0, 0},
		SignalCase{"sine_quarter", "sine:freq=1,amp=1", 250000000, 1000000},
		SignalCase{"sine_half", "sine:freq=1,amp=1", 500000000, 0},
		SignalCase{"sine_three_quarters", "sine:freq=1,amp=1", 750000000, -1000000},
		SignalCase{"sine_next_cycle", "sine:freq=1,amp=1", 1250000000, 1000000},
		SignalCase{"sine_phase_90", "sine:freq=1,amp=1,phase=90", 0, 1000000},
		SignalCase{"sine_offset", "sine:freq=1,amp=2,offset=1", 750000000, -1000000},
		SignalCase{"sine_zero_freq_is_its_phase", "sine:amp=3,phase=270", 987654321, -3000000},
		SignalCase{"saw_start", "saw:freq=1,amp=1", 0, -1000000},
		SignalCase{"saw_quarter", "saw:freq=1,amp=1", 250000000, -500000},
		SignalCase{"saw_half", "saw:freq=1,amp=1", 500000000, 0},
		SignalCase{"saw_wraps", "saw:freq=1,amp=1", 1000000000, -1000000},
		SignalCase{"square_high_half", "square:freq=1,amp=1,offset=0.5", 0, 1500000},
		SignalCase{"square_last_ns_high", "square:freq=1,amp=1,offset=0.5", 499999999, 1500000},
		SignalCase{"square_low_half", "square:freq=1,amp=1,offset=0.5", 500000000, -500000},
		SignalCase{"noise_without_amp_is_offset", "noise:offset=2,seed=7", 42, 2000000},
		SignalCase{"wired_is_no_voltage", "wired", 1000, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// The cycle fraction of f (mHz) at t (ns), exactly, then in double.
double cycle_fraction(uint32_t f_mhz, uint64_t t_ns)
{
	const unsigned __int128 cycle = 1000000000000ull;	// mHz ns
	unsigned __int128 r = (unsigned __int128)t_ns * f_mhz % cycle;
	return static_cast<double>(static_cast<uint64_t>(r)) / 1e12;
}

// Against the mathematical waveforms, over frequencies from 1 mHz to the
// limit and times up to days of uptime: the table, its interpolation and
// the phase step keep the sine within 6 ppm of its amplitude (well inside
// one ADC step of any range), the ramp and the square exact away from
// their edges.
TEST(Signal, FollowsTheWaveformsOverFrequencyAndTime)
{
	const uint32_t freqs[] = {1, 999, 50000, 1000000, 37000003,
				  999999999, KYRA_SIG_MHZ_MAX};
	uint64_t t = 1;
	for (uint32_t f : freqs) {
		for (int i = 0; i < 2000; i++) {
			t = t * 6364136223846793005ull + 1442695040888963407ull;
			uint64_t at = t >> 17;		// up to 1.6 days
			double x = cycle_fraction(f, at);
			kyra_signal s{};
			s.freq_mhz = f;
			s.amp_uv = 20000000;
			s.offset_uv = -300000;
			s.kind = KYRA_SIG_SINE;
			kyra_signal_prepare(&s);
			double want = -300000 + 20000000 * std::sin(2 * M_PI * x);
			ASSERT_NEAR(kyra_signal_uv(&s, at), want, 120)
				<< "sine " << f << " mHz at " << at << " ns";
			if (x < 1e-6 || std::fabs(x - 0.5) < 1e-6 || x > 1 - 1e-6)
				continue;		// an edge of the ramp or square
			s.kind = KYRA_SIG_SAW;
			ASSERT_NEAR(kyra_signal_uv(&s, at),
				    -20300000 + 40000000 * x, 41)
				<< "saw " << f << " mHz at " << at << " ns";
			s.kind = KYRA_SIG_SQUARE;
			ASSERT_EQ(kyra_signal_uv(&s, at),
				  x < 0.5 ? 19700000 : -20300000)
				<< "square " << f << " mHz at " << at << " ns";
		}
	}
}

// Noise: the same seed and time give the same value, another seed or
// another nanosecond another; the values fill offset +/- amp evenly.
TEST(Signal, NoiseIsAFunctionOfSeedAndTimeSpreadOverItsBand)
{
	kyra_signal a = sig("noise:amp=1,offset=0.5,seed=1");
	kyra_signal b = sig("noise:amp=1,offset=0.5,seed=2");
	int32_t lo = INT32_MAX, hi = INT32_MIN;
	int same_seed_differs = 0, next_ns_equal = 0;
	double sum = 0;
	const int n = 100000;

	for (int i = 0; i < n; i++) {
		uint64_t t = 1000000000ull + 1000ull * i;
		int32_t v = kyra_signal_uv(&a, t);
		ASSERT_EQ(v, kyra_signal_uv(&a, t));
		ASSERT_GE(v, -500000);
		ASSERT_LE(v, 1500000);
		lo = std::min(lo, v);
		hi = std::max(hi, v);
		sum += v;
		same_seed_differs += v != kyra_signal_uv(&b, t);
		next_ns_equal += v == kyra_signal_uv(&a, t + 1);
	}
	EXPECT_LT(lo, -500000 + 100);
	EXPECT_GT(hi, 1500000 - 100);
	EXPECT_NEAR(sum / n, 500000, 10000);
	EXPECT_EQ(same_seed_differs, n);
	EXPECT_EQ(next_ns_equal, 0);
}

struct ParseCase {
	const char *name;
	const char *text;
	const char *why;	// nullptr: parses, to canon
	const char *canon;
};

class SignalText : public ::testing::TestWithParam<ParseCase> {};

// Each text parses to the canonical form, which parses back to the same
// signal; a bad one is refused, naming why, and changes nothing.
TEST_P(SignalText, ParsesToItsCanonicalFormOrIsRefused)
{
	const ParseCase &c = GetParam();
	kyra_signal s = sig("dc:level=7");
	const char *why = nullptr;
	int ret = kyra_signal_parse(&s, c.text, std::strlen(c.text), &why);
	if (c.why) {
		EXPECT_EQ(ret, -1);
		EXPECT_STREQ(why, c.why);
		EXPECT_EQ(format(s), "dc:level=7");
		return;
	}
	ASSERT_EQ(ret, 0) << why;
	EXPECT_EQ(format(s), c.canon);
	kyra_signal again = sig(format(s).c_str());
	EXPECT_EQ(std::memcmp(&again, &s, sizeof(s)), 0);
}

INSTANTIATE_TEST_SUITE_P(
	Board, SignalText,
	::testing::Values(
		ParseCase{"wired", "wired", nullptr, "wired"},
		ParseCase{"dc", "dc:level=2.5", nullptr, "dc:level=2.5"},
		ParseCase{"dc_negative_micro", "dc:level=-0.000001", nullptr, "dc:level=-0.000001"},
		ParseCase{"dc_plus_sign", "dc:level=+1", nullptr, "dc:level=1"},
		ParseCase{"sine_defaults", "sine:freq=50,amp=2.5", nullptr,
			  "sine:freq=50,amp=2.5,offset=0,phase=0"},
		ParseCase{"any_order_last_wins", "square:phase=90.5,freq=2,freq=1000000", nullptr,
			  "square:freq=1000000,amp=0,offset=0,phase=90.5"},
		ParseCase{"extremes", "saw:freq=0.001,amp=20,offset=-20,phase=359.999", nullptr,
			  "saw:freq=0.001,amp=20,offset=-20,phase=359.999"},
		ParseCase{"trailing_zeros", "sine:freq=0050.500,amp=1.000000", nullptr,
			  "sine:freq=50.5,amp=1,offset=0,phase=0"},
		ParseCase{"noise_seed_hex", "noise:amp=1,seed=0x2A", nullptr,
			  "noise:amp=1,offset=0,seed=0x2a"},
		ParseCase{"noise_seed_largest", "noise:seed=18446744073709551615", nullptr,
			  "noise:amp=0,offset=0,seed=0xffffffffffffffff"},
		ParseCase{"unknown_kind", "triangle:freq=1", "unknown kind", nullptr},
		ParseCase{"kind_prefix", "sin", "unknown kind", nullptr},
		ParseCase{"empty", "", "unknown kind", nullptr},
		ParseCase{"key_of_another_kind", "sine:level=1", "key not taken by this kind", nullptr},
		ParseCase{"no_seed_for_sine", "sine:seed=1", "key not taken by this kind", nullptr},
		ParseCase{"wired_takes_nothing", "wired:amp=1", "key not taken by this kind", nullptr},
		ParseCase{"no_value", "sine:freq", "expected key=value", nullptr},
		ParseCase{"empty_setting", "sine:freq=1,", "expected key=value", nullptr},
		ParseCase{"unknown_key", "sine:frequency=1", "expected key=value", nullptr},
		ParseCase{"empty_value", "dc:level=", "not a number", nullptr},
		ParseCase{"sign_on_amp", "sine:amp=-1", "not a number", nullptr},
		ParseCase{"two_points", "sine:freq=1.2.3", "not a number", nullptr},
		ParseCase{"point_in_seed", "noise:seed=1.5", "not a number", nullptr},
		ParseCase{"bad_hex", "noise:seed=0xg", "not a number", nullptr},
		ParseCase{"below_a_microvolt", "dc:level=1.0000001", "too many decimals", nullptr},
		ParseCase{"below_a_millihertz", "sine:freq=1.0001", "too many decimals", nullptr},
		ParseCase{"amp_above_20V", "sine:amp=20.000001", "value out of range", nullptr},
		ParseCase{"level_below_minus_20V", "dc:level=-21", "value out of range", nullptr},
		ParseCase{"freq_above_1MHz", "sine:freq=1000000.001", "value out of range", nullptr},
		ParseCase{"phase_360", "sine:phase=360", "value out of range", nullptr},
		ParseCase{"seed_above_64_bits", "noise:seed=18446744073709551616",
			  "value out of range", nullptr},
		ParseCase{"huge_number", "sine:freq=99999999999999999999999", "value out of range",
			  nullptr}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Signal, FormatTruncatesButReportsTheWholeLength)
{
	kyra_signal s = sig("sine:freq=50,amp=2.5");
	char buf[8];
	unsigned int n = kyra_signal_format(&s, buf, sizeof(buf));
	EXPECT_EQ(n, std::strlen("sine:freq=50,amp=2.5,offset=0,phase=0"));
	EXPECT_STREQ(buf, "sine:fr");
}

struct AssignCase {
	const char *name;
	const char *text;
	bool with_board;
	int ret, board;
	unsigned adc_mask, ch_mask;
};

class SignalAssign : public ::testing::TestWithParam<AssignCase> {};

TEST_P(SignalAssign, NamesItsInputs)
{
	const AssignCase &c = GetParam();
	kyra_signal_target t{};
	kyra_signal s{};
	const char *why = nullptr;
	ASSERT_EQ(kyra_signal_parse_assign(c.text, std::strlen(c.text),
					   c.with_board, &t, &s, &why),
		  c.ret) << why;
	if (c.ret)
		return;
	EXPECT_EQ(t.board, c.board);
	EXPECT_EQ(t.adc_mask, c.adc_mask);
	EXPECT_EQ(t.ch_mask, c.ch_mask);
	EXPECT_EQ(s.kind, static_cast<uint32_t>(KYRA_SIG_DC));
}

INSTANTIATE_TEST_SUITE_P(
	Board, SignalAssign,
	::testing::Values(
		AssignCase{"one_input", "0.adc1.3=dc:level=1", true, 0, 0, 1, 0x08},
		AssignCase{"second_board_adc2", "12.adc2.7=dc", true, 0, 12, 2, 0x80},
		AssignCase{"every_input_of_every_board", "*.*.*=dc", true, 0, -1, 3, 0xFF},
		AssignCase{"every_channel", "1.adc1.*=dc", true, 0, 1, 1, 0xFF},
		AssignCase{"own_board", "adc2.0=dc", false, 0, -1, 2, 0x01},
		AssignCase{"no_adc3", "0.adc3.1=dc", true, -1, 0, 0, 0},
		AssignCase{"no_channel_8", "0.adc1.8=dc", true, -1, 0, 0, 0},
		AssignCase{"board_needed", "adc1.1=dc", true, -1, 0, 0, 0},
		AssignCase{"no_board_in_own_file", "0.adc1.1=dc", false, -1, 0, 0, 0},
		AssignCase{"no_signal", "0.adc1.1", true, -1, 0, 0, 0},
		AssignCase{"bad_signal", "adc1.1=dc:amp=1", false, -1, 0, 0, 0},
		AssignCase{"no_channel", "adc1=dc", false, -1, 0, 0, 0}),
	[](const auto &info) { return std::string(info.param.name); });

struct CodeCase {
	const char *name;
	int64_t uv;
	unsigned range;
	bool offset_binary;
	uint16_t code;
};

class AdcCode : public ::testing::TestWithParam<CodeCase> {};

// The transfer a test applies to a signal's value to get the code read.
TEST_P(AdcCode, NearestCodeClipped)
{
	const CodeCase &c = GetParam();
	EXPECT_EQ(kyra_adc_code(c.uv, c.range, c.offset_binary), c.code);
}

INSTANTIATE_TEST_SUITE_P(
	Board, AdcCode,
	::testing::Values(
		CodeCase{"zero_10V", 0, 0, true, 4096},
		CodeCase{"zero_twos_complement", 0, 0, false, 0},
		CodeCase{"bottom", -10000000, 0, true, 0},
		CodeCase{"below_bottom", -12000000, 0, true, 0},
		CodeCase{"top_clips", 10000000, 0, true, 8191},
		CodeCase{"half_step_rounds_up", 1221, 0, true, 4097},
		CodeCase{"below_half_step", 1220, 0, true, 4096},
		CodeCase{"plus_2V5_at_5V", 2500000, 1, true, 6144},
		CodeCase{"unipolar_5V", 5000000, 3, true, 4096},
		CodeCase{"unipolar_negative", -1, 3, true, 0},
		CodeCase{"minus_1V_twos_complement", -1000000, 2, false, 0x1000 ^ 2458}),
	[](const auto &info) { return std::string(info.param.name); });

class SignalBoard : public LoopbackTest {
protected:
	void set(unsigned k, unsigned ch, const char *text)
	{
		kyra_signal_target t{-1, static_cast<uint8_t>(1u << k),
				     static_cast<uint8_t>(1u << ch)};
		kyra_signal s = sig(text);
		kyra_board_set_signals(&b, &t, &s);
	}
	// What a conversion of (k, ch) at range 0 gives for b's signal at t.
	uint16_t code_at(unsigned k, unsigned ch, uint64_t t)
	{
		return kyra_adc_code(kyra_signal_uv(&b.signal[k][ch], t), 0, true);
	}
	// The timer at period_us from now (divider mode, interrupting).
	void start_timer(uint16_t period_us)
	{
		wr(KYRA_REG_TIMER_DIV, period_us - 1);
		wr(KYRA_REG_CONTROL, 0x6300);
	}
};

// A signal replaces the wiring of the inputs it is set on, and only
// those; set back to "wired", the input follows its DAC channel again.
TEST_F(SignalBoard, ReplacesTheWiringOfItsInputsOnly)
{
	set_dac(0, 3, dac_code(0, -5.0));
	set(1, 3, "dc:level=2.5");
	EXPECT_EQ(measure(0, 3, 0), 2048u);		// ADC1: the DAC's -5 V
	EXPECT_EQ(measure(1, 3, 0), 4096u + 1024u);	// ADC2: the source
	EXPECT_EQ(kyra_adc_input_uv(&b, 1, 3), 2500000);
	set(1, 3, "wired");
	EXPECT_EQ(measure(1, 3, 0), 2048u);
}

TEST_F(SignalBoard, SetsEveryInputTheTargetNames)
{
	kyra_signal_target t{-1, 3, 0x81};
	kyra_signal s = sig("dc:level=1");
	kyra_board_set_signals(&b, &t, &s);
	for (unsigned k = 0; k < 2; k++)
		for (unsigned ch = 0; ch < 8; ch++)
			EXPECT_EQ(b.signal[k][ch].kind,
				  ch == 0 || ch == 7 ? KYRA_SIG_DC : KYRA_SIG_WIRED)
				<< k << "." << ch;
}

struct HoldCase {
	const char *name;
	uint64_t after_ns;	// since the timer's start, 1 ms period
	bool stop;		// the timer stopped first
	uint64_t sampled_ns;	// since the start
};

class TrackAndHold : public SignalBoard,
		     public ::testing::WithParamInterface<HoldCase> {};

// While the timer runs, a conversion samples the input as the
// track-and-hold latched it at the timer's start or its latest period end,
// however late it starts; with the timer stopped, at its start command.
TEST_P(TrackAndHold, ConversionSamplesAtTheLatestLatch)
{
	const HoldCase &c = GetParam();
	set(0, 2, "saw:freq=100,amp=9");	// 1.8 V per millisecond
	advance_ns(7654321);
	const uint64_t t0 = now;
	start_timer(1000);
	EXPECT_EQ(b.timer_start, t0);
	advance_ns(c.after_ns);
	if (c.stop)
		wr(KYRA_REG_CONTROL, 0);
	EXPECT_EQ(kyra_board_sample_time(&b), t0 + c.sampled_ns);
	EXPECT_EQ(measure(0, 2, 0), code_at(0, 2, t0 + c.sampled_ns));
	EXPECT_NE(code_at(0, 2, t0 + c.sampled_ns),
		  code_at(0, 2, t0 + c.sampled_ns + 1000000));
	EXPECT_EQ(b.timer_start, t0) << "kept after the stop";
}

INSTANTIATE_TEST_SUITE_P(
	Board, TrackAndHold,
	::testing::Values(
		HoldCase{"at_the_start", 0, false, 0},
		HoldCase{"before_the_first_period_end", 999999, false, 0},
		HoldCase{"at_a_period_end", 1000000, false, 1000000},
		HoldCase{"within_the_third_period", 2500000, false, 2000000},
		HoldCase{"periods_merged_in_one_step", 10999999, false, 10000000},
		HoldCase{"stopped_samples_at_the_command", 2500000, true, 2500000}),
	[](const auto &info) { return std::string(info.param.name); });

// What a scan's check does with the records: the sample of every channel
// at tick k equals its signal at timer_start + k * period, whatever the
// delay of the handler within the period.  Eight channels, eight signals.
TEST_F(SignalBoard, EveryTickSamplesItsOwnPeriodEnd)
{
	const char *signals[8] = {
		"sine:freq=37,amp=9", "sine:freq=1000.5,amp=5,offset=1,phase=45",
		"saw:freq=13,amp=9.5", "square:freq=3,amp=4,offset=-2",
		"noise:amp=9,seed=1", "noise:amp=9,seed=2", "dc:level=-7.5",
		"sine:freq=0.25,amp=9.9"};
	for (unsigned ch = 0; ch < 8; ch++)
		set(0, ch, signals[ch]);
	const uint64_t period = 1000000;
	advance_ns(123456789);
	const uint64_t t0 = now;
	start_timer(1000);
	for (uint64_t k = 1; k <= 300; k++) {
		uint64_t delay = (k * 7919 * 1000) % period;
		kyra_board_advance(&b, now = t0 + k * period + delay);
		for (unsigned ch = 0; ch < 8; ch++)
			ASSERT_EQ(measure(0, ch, 0), code_at(0, ch, t0 + k * period))
				<< "tick " << k << " channel " << ch;
	}
	EXPECT_EQ(kyra_timer_period(&b), period);
	EXPECT_EQ(b.timer_start, t0);
}

TEST_F(SignalBoard, TimerStartMovesOnlyWithANewPhase)
{
	advance_ns(5000);
	start_timer(100);
	const uint64_t t0 = now;
	advance_ns(250);
	wr(KYRA_REG_CONTROL, 0x7300);		// same run and mode bits
	EXPECT_EQ(b.timer_start, t0);
	EXPECT_EQ(b.hold, t0) << "no period end yet";
	advance_ns(1000000);
	wr(KYRA_REG_CONTROL, 0x2300);		// the other period source
	EXPECT_EQ(b.timer_start, now);
	EXPECT_EQ(b.hold, now);
}

}  // namespace
