// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra::Board's timer (registers 1, 2, 18 and the reset register, each
// side of register 1 keeping the inputs' bits) and its interrupt counting,
// through the sources of kyra_interrupts.cpp.
#include <cmath>
#include <cstdio>

#include "kyra_internal.h"
#include "kyra_ioctl.h"
#include "kyra_protocol.h"
#include "kyra_regs.h"

namespace kyra {

namespace {

using Impl = Board::Impl;

// Register 1: timer control in bits 8, 9, 12-14, digital input enables in
// bits 15 and 3-0.  The timer changes only its own bits.
constexpr std::uint16_t kControlInputs = KYRA_CTL_DI_ENABLE | KYRA_CTL_DI_GROUPS;
constexpr double kTimerBaseHz = KYRA_TIMER_HZ;
constexpr long kTimerTicksMax = 65536;

detail::InterruptSource &source(Impl &b, const std::string &operation)
{
	if (!b.interrupts)
		detail::refuse(std::errc::invalid_argument, b.node, operation,
			       "interrupts are not enabled (call enable_interrupts first)");
	return *b.interrupts;
}

} // namespace

// ---- Timer ----------------------------------------------------------------

double Board::start_timer(double hz, TimerMode mode)
{
	using kyra_protocol::write_word;
	const std::string op = "start the timer";
	Impl &b = Impl::of(impl_, op);
	b.check_no_scan(op.c_str());
	double ticks = std::isfinite(hz) && hz > 0 && hz <= kTimerBaseHz ? std::round(kTimerBaseHz / hz) : 0;
	if (!(ticks >= 1 && ticks <= kTimerTicksMax)) {
		char buf[128];
		std::snprintf(buf, sizeof(buf), "%g Hz is outside %.2f Hz to 1 MHz", hz,
			      kTimerBaseHz / kTimerTicksMax);
		detail::refuse(std::errc::argument_out_of_domain, b.node, op, buf);
	}
	const auto period = static_cast<std::uint16_t>(ticks - 1);

	b.update_control(kControlInputs, 0, op);	// stopped while it is set up
	b.write_register(KYRA_REG_TIMER_RESET, KYRA_TIMER_RESET_CODE, op);
	const bool divider = mode == TimerMode::divider;
	write_word(b.issue(op), IOCTL_WRITE_REG18, divider ? period : 0);
	write_word(b.issue(op), IOCTL_WRITE_REG2, divider ? 0xFFFF : period);
	b.update_control(kControlInputs, divider ? KYRA_TIMER_DIVIDER : KYRA_TIMER_COMPARE, op);
	return kTimerBaseHz / ticks;
}

void Board::stop_timer()
{
	Impl &b = Impl::of(impl_, "stop the timer");
	b.check_no_scan("stop the timer");
	b.update_control(kControlInputs, 0, "stop the timer");
}

std::uint16_t Board::timer_count()
{
	Impl &b = Impl::of(impl_, "read the timer count");
	return kyra_protocol::read_word(b.issue("read the timer count"), IOCTL_READ_TIMER_PORT);
}

// ---- Interrupts -----------------------------------------------------------

void Board::enable_interrupts()
{
	Impl &b = Impl::of(impl_, "enable interrupts");
	b.check_no_scan("enable interrupts");
	if (!b.interrupts)
		b.interrupts = detail::open_interrupts(b, Delivery::best);
}

void Board::enable_interrupts_by(Delivery how)
{
	Impl &b = Impl::of(impl_, "enable interrupts");
	b.check_no_scan("enable interrupts");
	b.interrupts.reset();	// again, perhaps another way
	b.interrupts = detail::open_interrupts(b, how);
}

void Board::disable_interrupts()
{
	Impl &b = Impl::of(impl_, "disable interrupts");
	// Gone from the board whatever the driver says: disable() undoes the
	// enabling once, then reports a refused disable.
	if (auto s = std::move(b.interrupts))
		s->disable();
}

bool Board::interrupts_enabled() const noexcept
{
	return impl_ && impl_->interrupts;
}

std::uint64_t Board::wait_interrupts(Duration timeout, std::uint64_t at_least)
{
	return wait_interrupts_with_time(timeout, at_least).count;
}

std::uint64_t Board::count_interrupts(Duration window)
{
	return count_interrupts_with_time(window).count;
}

InterruptCount Board::wait_interrupts_with_time(Duration timeout, std::uint64_t at_least)
{
	const std::string op = "wait for interrupts";
	Impl &b = Impl::of(impl_, op);
	detail::InterruptSource &s = source(b, op);
	const auto deadline = detail::Clock::now() + timeout;
	s.collect(detail::Clock::time_point::min());
	while (s.pending() < at_least) {
		if (detail::Clock::now() >= deadline) {
			auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
			throw TimeoutError(b.node, op,
					   std::to_string(s.pending()) + " of " + std::to_string(at_least) +
						   " interrupts within " + std::to_string(ms.count()) + " ms");
		}
		s.collect(deadline);
	}
	return { s.take(), s.latest() };
}

InterruptCount Board::count_interrupts_with_time(Duration window)
{
	const std::string op = "count interrupts";
	Impl &b = Impl::of(impl_, op);
	detail::InterruptSource &s = source(b, op);
	const auto deadline = detail::Clock::now() + window;
	do
		s.collect(deadline);
	while (detail::Clock::now() < deadline);
	return { s.take(), s.latest() };
}

const char *Board::interrupt_source() const noexcept
{
	return impl_ && impl_->interrupts ? impl_->interrupts->name() : "";
}

} // namespace kyra
