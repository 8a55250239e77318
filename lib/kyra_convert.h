// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * The converters' ranges and the code/volt formulas, in one place for both
 * libraries: libKYRA-PCI_LNX's two conversion functions and the C++ layer
 * (kyra::Board) are thin wrappers over these.  Private to the libraries;
 * not installed.
 */
#ifndef KYRA_CONVERT_H
#define KYRA_CONVERT_H

#include <cstdint>
#include "kyra_regs.h"

namespace kyra_convert {

/* ADC: 13-bit codes counted from the bottom of the range, S/8192 V each. */
constexpr uint16_t kAdcCodeMask = KYRA_ADC_CODE_MASK;
constexpr unsigned kAdcRanges = 4;

struct AdcRange {
	double span;	/* S, volts */
	double offset;	/* O, volts: code 0 is -O */
};

constexpr AdcRange kAdcRange[kAdcRanges] = {
	{ 20.0, 10.0 },	/* 0: -10 V to +10 V */
	{ 10.0, 5.0 },	/* 1: -5 V to +5 V */
	{ 5.0, 2.5 },	/* 2: -2.5 V to +2.5 V */
	{ 10.0, 0.0 },	/* 3: 0 V to 10 V */
};

/*
 * k * (S * code / 8192 - O) for range 0..3 and code 0..8191; false for any
 * other input, with nothing stored.  Every intermediate is exact in double
 * (a 24-bit factor times an 18-bit integer, scaled by a power of two), so
 * the one rounding is the conversion to float.
 */
inline bool adc_code_to_volts(uint16_t range, uint16_t code, float factor, float *volts)
{
	if (range >= kAdcRanges || code > kAdcCodeMask)
		return false;
	const AdcRange &r = kAdcRange[range];
	const double k = factor;
	*volts = static_cast<float>(k * r.span * code / 8192.0 - k * r.offset);
	return true;
}

/* DAC: 14-bit codes, full scale 16383 counts; the range words are the board's. */
constexpr uint16_t kDacCodeMax = 16383;
constexpr unsigned kDacRanges = 3;

struct DacRange {
	double bottom;		/* volts at code 0 */
	double span;		/* volts from code 0 to code 16383 */
	uint16_t registerA;	/* range register A word (function 12) */
	uint16_t registerB;	/* range register B word (function 10) */
};

constexpr DacRange kDacRange[kDacRanges] = {
	{ -10.0, 20.0, 0x1600, 0x2400 },	/* 0: -10 V to +10 V */
	{ -5.0, 10.0, 0x0600, 0x2400 },		/* 1: -5 V to +5 V */
	{ 0.0, 10.0, 0x0600, 0x2500 },		/* 2: 0 V to 10 V */
};

/*
 * The code for volts in range 0..2; false outside the range (both bounds
 * belong to it), for NaN and for another range, with nothing stored.  The
 * quotient is rounded to float before it is truncated, so one lying within
 * half a float step below an integer gives that integer (-0.141 V in range
 * 0 is 8076, not 8075).
 */
inline bool dac_volts_to_code(uint16_t range, float volts, uint16_t *code)
{
	if (range >= kDacRanges)
		return false;
	const DacRange &r = kDacRange[range];
	const double v = volts;
	if (!(v >= r.bottom && v <= r.bottom + r.span))
		return false;
	const float q = static_cast<float>((v - r.bottom) * kDacCodeMax / r.span);
	*code = static_cast<uint16_t>(q);
	return true;
}

/*
 * The same with the nearest code (halves up), within half a code of volts:
 * for the C++ layer, which offers it beside the truncated one above.
 */
inline bool dac_volts_to_nearest_code(uint16_t range, double volts, uint16_t *code)
{
	if (range >= kDacRanges)
		return false;
	const DacRange &r = kDacRange[range];
	if (!(volts >= r.bottom && volts <= r.bottom + r.span))
		return false;
	*code = static_cast<uint16_t>((volts - r.bottom) * kDacCodeMax / r.span + 0.5);
	return true;
}

} // namespace kyra_convert

#endif /* KYRA_CONVERT_H */
