// SPDX-License-Identifier: GPL-2.0-only
// One command on board 0's open node, as a row: the register file before,
// the block passed, the exact port trace, the block afterwards.
#pragma once

#include "fixture.hpp"

#include <map>
#include <utility>

namespace kyra_test {

struct Step {
	unsigned cmd;
	std::vector<uint16_t> words;
};

struct CmdCase {
	const char *name;
	std::map<uint16_t, uint16_t> regs;	// register file before
	std::map<uint16_t, std::vector<uint16_t>> scripted;	// reads, in order
	unsigned cmd;
	std::vector<uint16_t> in;		// words 0.. of the block passed
	Trace trace;				// exactly these accesses
	std::vector<uint16_t> out;		// words 0.. afterwards; others kept
	std::vector<Step> before = {};		// issued first, not traced
	std::map<uint16_t, uint16_t> ports = {};	// direct port words before
};

inline std::ostream &operator<<(std::ostream &os, const CmdCase &c)
{
	return os << c.name;
}

class Commands : public OpenBoardTest,
		 public ::testing::WithParamInterface<CmdCase> {};

// Words that are channel levels or bits, low bit first.
inline std::vector<uint16_t> bits_of(std::vector<uint16_t> regs)
{
	std::vector<uint16_t> w;

	for (uint16_t r : regs)
		for (int i = 0; i < 16; i++)
			w.push_back((r >> i) & 1);
	return w;
}

} // namespace kyra_test
