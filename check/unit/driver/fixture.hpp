// SPDX-License-Identifier: GPL-2.0-only
// The fixture of every driver test: a fresh stand-in world, boards at
// known ports, the driver loaded from its image, and at the end the
// stand-in's guards: any violation or leaked reference fails the test.
#pragma once

#include "kstub.hpp"
#include "kyra_ioctl.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kyra_test {

using kstub::Io;
using kstub::Trace;

// Board n: bridge registers at 0xE000 + 0x100 n (BAR1 0xE001 + ...),
// board ports at 0xD000 + 0x100 n, interrupt line 10 + n.
constexpr uint16_t port0(unsigned b = 0) { return 0xE000 + 0x100 * b; }
constexpr uint16_t port1(unsigned b = 0) { return 0xD000 + 0x100 * b; }
constexpr uint16_t intcsr_port(unsigned b = 0) { return port0(b) + 0x4C; }
constexpr uint16_t ra_port(unsigned b = 0) { return port1(b) + 12; }
constexpr uint16_t rd_port(unsigned b = 0) { return port1(b) + 14; }
constexpr uint16_t kEnable = 0x0D53, kDisable = 0x0D12;
constexpr uint16_t kSentinel = 0xA5A5;
constexpr uint16_t kStatus = 0x0004;	// INTCSR: local interrupt 1 active
constexpr int kSigusr1 = 10;

inline Io out(uint16_t port, uint16_t v) { return {true, port, v}; }
inline Io in(uint16_t port, uint16_t v) { return {false, port, v}; }

// "register n := v" and "v := register n" on board b.
inline Trace reg_w(uint16_t n, uint16_t v, unsigned b = 0)
{
	return {out(ra_port(b), n), out(rd_port(b), v)};
}
inline Trace reg_r(uint16_t n, uint16_t v, unsigned b = 0)
{
	return {out(ra_port(b), n), in(rd_port(b), v)};
}
inline Trace operator+(Trace a, const Trace &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The argument block in the caller's memory: more words than any command
// uses, all set to a sentinel, mapped readable and writable.
struct Block {
	std::array<uint16_t, 80> w;

	Block() { w.fill(kSentinel); map(true, true); }
	explicit Block(std::vector<uint16_t> words) : Block() { set(words); }
	~Block() { kstub::unmap_user(w.data()); }
	Block(const Block &) = delete;
	void set(const std::vector<uint16_t> &words)
	{
		for (size_t i = 0; i < words.size(); i++)
			w[i] = words[i];
	}
	void map(bool readable, bool writable)
	{
		kstub::map_user(w.data(), sizeof(w), readable, writable);
	}
	unsigned long arg() { return reinterpret_cast<unsigned long>(w.data()); }
	uint16_t &operator[](size_t i) { return w[i]; }
};

class DriverTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		kstub::reset();
		kstub::World &w = kstub::world();
		w.irqLocks = {"kyraPCI_IRQlock"};
		w.boardPortLock = "kyraPCI_lock";
		w.bridgeLock = "kyraPCI_IRQlock";
		me = &kstub::add_process(kMyPid, {1000, 1000, 1000, false});
		w.current = me;
	}

	void TearDown() override
	{
		kstub::finish();
		for (const std::string &v : kstub::world().violations)
			ADD_FAILURE() << "stand-in: " << v;
		// The driver logs only while it loads or probes a board.
		for (const kstub::LogLine &l : kstub::world().log)
			if (!l.duringInit && !l.duringProbe)
				ADD_FAILURE() << "logged after load: " << l.text;
		kstub::reset();
	}

	static constexpr int kMyPid = 4242;

	kstub::World &world() { return kstub::world(); }

	kstub::PciFunction &add_board(const char *serial = "12345")
	{
		unsigned n = boards_++;
		kstub::PciFunction &f = kstub::add_function();

		f.bar1 = port0(n) | 1;
		f.bar2 = port1(n) | 1;
		f.irq = 10 + n;
		f.set_serial(serial);
		return f;
	}

	// A PCI 9030 on someone else's card: other subsystem ids, own ports.
	kstub::PciFunction &add_foreign(uint16_t subvendor = 0x10B5,
				       uint16_t subsystem = 0x9050)
	{
		kstub::PciFunction &f = kstub::add_function();

		f.subvendor = subvendor;
		f.subsystem = subsystem;
		f.bar1 = 0xC001;
		f.bar2 = 0xC101;
		f.irq = 9;
		return f;
	}

	// KYRA_DRIVER_IMAGE in the environment names another build of the
	// driver to test (a variant being tried out, say).
	static const char *image()
	{
		const char *e = getenv("KYRA_DRIVER_IMAGE");

		return e && *e ? e : KYRA_DRIVER_IMAGE;
	}
	int load(const char *img = image()) { return kstub::load(img); }

	kstub::OpenFile *open(unsigned minor = 0)
	{
		kstub::Open o = kstub::open_minor(minor);

		EXPECT_EQ(o.err, 0) << "open of minor " << minor;
		return o.f;
	}

	// Issues a command; the trace and the copy counters start afresh.
	long call(kstub::OpenFile *f, unsigned cmd, Block &b)
	{
		world().trace.clear();
		world().copiedIn = world().copiedOut = 0;
		return kstub::ioctl(f, cmd, b.arg());
	}
	long call(kstub::OpenFile *f, unsigned cmd, std::vector<uint16_t> words = {})
	{
		Block b(words);

		return call(f, cmd, b);
	}

	kstub::RegisterFile &regs(unsigned b = 0) { return kstub::regfile(port1(b)); }
	uint16_t &intcsr(unsigned b = 0) { return kstub::port(intcsr_port(b)); }

	// The board raises its interrupt: INTCSR shows it, the line fires.
	std::vector<int> board_interrupt(unsigned b = 0)
	{
		intcsr(b) |= kStatus;
		return kstub::raise(10 + b);
	}

	std::vector<std::string> log_texts()
	{
		std::vector<std::string> t;

		for (const kstub::LogLine &l : world().log)
			t.push_back(l.text);
		return t;
	}

	kstub::Process *me = nullptr;
	unsigned boards_ = 0;
};

// One board loaded, its node open.
class OpenBoardTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		add_board();
		ASSERT_EQ(load(), 0);
		f0 = open(0);
		ASSERT_NE(f0, nullptr);
		world().trace.clear();
	}

	kstub::OpenFile *f0 = nullptr;
};

// The block as a row expects it: sentinel, the words passed, then the
// words the command delivers.
inline std::array<uint16_t, 80> expected_block(const std::vector<uint16_t> &in,
					      const std::vector<uint16_t> &out)
{
	std::array<uint16_t, 80> b;

	b.fill(kSentinel);
	for (size_t i = 0; i < in.size(); i++)
		b[i] = in[i];
	for (size_t i = 0; i < out.size(); i++)
		b[i] = out[i];
	return b;
}

namespace {
// Rows print as their names (gtest finds this by argument lookup, since
// every test file keeps its rows in its own unnamed kyra_test namespace).
template <class Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype(row.name, os)
{
	return os << row.name;
}
} // namespace

// gtest parameter names from row names.
template <class Row> std::string row_name(const ::testing::TestParamInfo<Row> &i)
{
	return i.param.name;
}

} // namespace kyra_test
