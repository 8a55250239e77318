// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The values of the API: the ranges' spans, the code/volt conversions (the
// C library's, from kyra_convert.h) and what an Identity says is fitted.
#include <cstdio>

#include "kyra_convert.h"
#include "kyra_internal.h"

namespace kyra {

const char *version() noexcept
{
	return KYRA_VERSION;
}

Span span(AdcRange range) noexcept
{
	const auto &r = kyra_convert::kAdcRange[static_cast<unsigned>(range) % kyra_convert::kAdcRanges];
	return { -r.offset, r.span - r.offset, r.span / 8192.0 };
}

Span span(DacRange range) noexcept
{
	const auto &r = kyra_convert::kDacRange[static_cast<unsigned>(range) % kyra_convert::kDacRanges];
	return { r.bottom, r.bottom + r.span, r.span / kyra_convert::kDacCodeMax };
}

double adc_volts(AdcRange range, std::uint16_t code)
{
	float volts;
	if (!kyra_convert::adc_code_to_volts(static_cast<uint16_t>(range), code, 1.0f, &volts))
		detail::refuse(std::errc::argument_out_of_domain, "", "convert an ADC code",
			       "code " + std::to_string(code) + " or range " +
				       std::to_string(static_cast<unsigned>(range)) + " out of bounds");
	return volts;
}

std::uint16_t detail::dac_code_of(DacRange range, double volts, const std::string &node,
				  const std::string &operation, bool nearest)
{
	uint16_t code;
	const uint16_t r = static_cast<uint16_t>(range);
	if (!(nearest ? kyra_convert::dac_volts_to_nearest_code(r, volts, &code)
		      : kyra_convert::dac_volts_to_code(r, static_cast<float>(volts), &code))) {
		Span s = span(range);
		char buf[128];
		std::snprintf(buf, sizeof(buf), "%g V is outside the DAC range %g V to %g V", volts, s.low,
			      s.high);
		detail::refuse(std::errc::argument_out_of_domain, node, operation, buf);
	}
	return code;
}

std::uint16_t dac_code(DacRange range, double volts)
{
	return detail::dac_code_of(range, volts, "", "convert volts to a DAC code", false);
}

std::uint16_t dac_code_nearest(DacRange range, double volts)
{
	return detail::dac_code_of(range, volts, "", "convert volts to a DAC code", true);
}

bool Identity::adc_fitted(Adc adc, unsigned channel) const noexcept
{
	const unsigned shift = adc == Adc::adc2 ? 8 : 0;	// ADC2's channels in the high byte
	return channel < 8 && (adc_config >> (channel + shift) & 1u);
}

bool Identity::dac_fitted(unsigned channel) const noexcept
{
	return channel < 8 && (dac_config >> channel & 1u);
}

} // namespace kyra
