// SPDX-License-Identifier: GPL-2.0-only
// The C++ API (kyra::Board) in a real kernel against board 0 of the
// default loopback board: voltages through the loopback within the
// converters' resolution, the digital walk, interrupts at 1 kHz in both
// timer modes, and the error paths a real kernel shows (node missing, in
// use, closed board, timeouts; the refused arguments are checked in-process,
// check/unit/cxx).  Cases stuck_adc and stuck_dac need a
// board whose converters stay busy (kyra_vboard busy_reads=1000000000);
// the suite runs them on such a board, the rest on the default one.
#include <cmath>
#include <functional>
#include <sys/wait.h>

#include <kyra/kyra.hpp>

#include "guest_check.h"

namespace {

using namespace std::chrono_literals;

// Runs a case body; an exception it did not expect fails the case.
bool guarded(const std::function<bool()> &body)
{
	try {
		return body();
	} catch (const std::exception &e) {
		return guest::fail("unexpected exception: %s", e.what());
	}
}

// The body must throw kyra::Error with errc (TimeoutError where timeout),
// naming the node; the message must contain text.
template <typename F>
bool throws(F body, std::errc errc, const char *node, const char *text, bool timeout = false)
{
	try {
		body();
	} catch (const kyra::TimeoutError &e) {
		CHECK(timeout, "TimeoutError where none was due: %s", e.what());
		CHECK(e.code() == errc, "code %d, want %d: %s", e.code().value(), static_cast<int>(errc), e.what());
		CHECK(std::strstr(e.what(), text), "message '%s' lacks '%s'", e.what(), text);
		return true;
	} catch (const kyra::Error &e) {
		CHECK(!timeout, "kyra::Error, want TimeoutError: %s", e.what());
		CHECK(e.code() == errc, "code %d (%s), want %d: %s", e.code().value(),
		      e.code().message().c_str(), static_cast<int>(errc), e.what());
		CHECK(e.node() == node, "node '%s', want '%s'", e.node().c_str(), node);
		CHECK(std::strstr(e.what(), node), "message '%s' lacks the node", e.what());
		CHECK(std::strstr(e.what(), text), "message '%s' lacks '%s'", e.what(), text);
		return true;
	}
	return guest::fail("no exception (want '%s')", text);
}

const char *const kNode = "/dev/kyraPCI_0";

bool identity()
{
	return guarded([] {
		kyra::Board b(0);
		const kyra::Identity &id = b.identity();
		CHECK(b.node() == kNode, "node %s", b.node().c_str());
		CHECK(id.id_word == 0x1A01, "id word 0x%x", id.id_word);
		CHECK(id.serial == 12345, "serial %u", id.serial);
		CHECK(id.adc_config == 0xFFFF && id.dac_config == 0x00FF, "configs 0x%x 0x%x",
		      id.adc_config, id.dac_config);
		CHECK(id.bridge_port != 0 && id.board_port == id.bridge_port + 0x80 && id.irq != 0,
		      "resources 0x%x 0x%x %u", id.bridge_port, id.board_port, id.irq);
		CHECK(id.adc_fitted(kyra::Adc::adc2, 7) && id.dac_fitted(7) && !id.dac_fitted(8),
		      "fitted flags");
		return true;
	});
}

// Every DAC range, channels across the board, both ADCs read in an ADC
// range that holds the voltage: within one ADC step plus one DAC step.
bool loopback()
{
	struct Row {
		kyra::DacRange dac;
		unsigned channel;
		double volts;
		kyra::AdcRange adc;
	};
	const Row rows[] = {
		{ kyra::DacRange::bipolar_10v, 0, 5.0, kyra::AdcRange::bipolar_10v },
		{ kyra::DacRange::bipolar_10v, 1, -7.5, kyra::AdcRange::bipolar_10v },
		{ kyra::DacRange::bipolar_10v, 2, 9.99, kyra::AdcRange::bipolar_10v },
		{ kyra::DacRange::bipolar_10v, 3, -10.0, kyra::AdcRange::bipolar_10v },
		{ kyra::DacRange::bipolar_5v, 4, 2.5, kyra::AdcRange::bipolar_5v },
		{ kyra::DacRange::bipolar_5v, 5, -1.2, kyra::AdcRange::bipolar_2v5 },
		{ kyra::DacRange::unipolar_10v, 6, 6.25, kyra::AdcRange::unipolar_10v },
		{ kyra::DacRange::unipolar_10v, 7, 0.0, kyra::AdcRange::unipolar_10v },
	};
	return guarded([&] {
		kyra::Board b(0);
		for (const Row &r : rows) {
			b.dac_set_range(r.dac);
			b.dac_write(r.channel, r.volts);
			const double tolerance = kyra::span(r.adc).step + kyra::span(r.dac).step;
			for (kyra::Adc adc : { kyra::Adc::adc1, kyra::Adc::adc2 }) {
				double got = b.adc_read(adc, r.channel, r.adc);
				CHECK(std::fabs(got - r.volts) <= tolerance,
				      "ADC%d channel %u reads %.5f V for %.5f V (tolerance %.5f)",
				      static_cast<int>(adc), r.channel, got, r.volts, tolerance);
			}
		}
		return true;
	});
}

// The two codings of one conversion differ in bit 12 only.
bool adc_codings()
{
	return guarded([] {
		kyra::Board b(0);
		b.dac_set_range(kyra::DacRange::bipolar_10v);
		b.dac_write(2, 3.0);
		auto offset = b.adc_read_code(kyra::Adc::adc1, 2, kyra::AdcRange::bipolar_10v);
		auto twos = b.adc_read_code(kyra::Adc::adc1, 2, kyra::AdcRange::bipolar_10v,
					    kyra::Coding::twos_complement);
		CHECK((offset ^ 0x1000) == twos, "offset 0x%x, two's complement 0x%x", offset, twos);
		CHECK(std::fabs(kyra::adc_volts(kyra::AdcRange::bipolar_10v, offset) - 3.0) < 0.004,
		      "code 0x%x is not 3 V", offset);
		return true;
	});
}

bool line_kinds()
{
	return guarded([] {
		kyra::Board b(0);
		kyra::LineMap out = b.output_map(), in = b.input_map();
		for (unsigned line = 1; line <= 64; line++) {
			kyra::LineKind want = line > 32 ? kyra::LineKind::output : kyra::LineKind::input;
			CHECK(b.line_kind(line) == want, "line %u kind %d", line,
			      static_cast<int>(b.line_kind(line)));
			CHECK(out[line - 1] == (line > 32) && in[line - 1] == (line <= 32),
			      "maps of line %u", line);
		}
		return true;
	});
}

// Each output 64..33 in turn: its wired input (n - 32) alone reads 1.
bool digital_walk()
{
	return guarded([] {
		kyra::Board b(0);
		for (unsigned n = 64; n >= 33; n--) {
			b.write_line(n, true);
			std::uint32_t lines = b.read_group(1) | static_cast<std::uint32_t>(b.read_group(2)) << 16;
			CHECK(lines == 1u << (n - 33), "output %u: inputs 1-32 read 0x%08x", n, lines);
			CHECK(b.read_line(n - 32), "output %u: input %u reads 0", n, n - 32);
			b.write_line(n, false);
			CHECK(!b.read_line(n - 32), "output %u cleared: input %u reads 1", n, n - 32);
		}
		return true;
	});
}

// A group write changes the masked lines only.
bool output_groups()
{
	return guarded([] {
		kyra::Board b(0);
		b.write_group(5, 0xFF);			// lines 33-40 high
		b.write_group(5, 0x00, 0x0F);		// 33-36 low, 37-40 kept
		CHECK((b.read_group(1) & 0xFF) == 0xF0, "inputs 1-8 read 0x%02x, want 0xf0",
		      b.read_group(1) & 0xFF);
		b.write_group(5, 0x00);
		CHECK(b.read_group(1) == 0, "inputs 1-16 read 0x%04x after clearing", b.read_group(1));
		return true;
	});
}

// 1 kHz for one second in each timer mode and each way of counting: the
// board's timer count and rate, and the counted interrupts against the
// interrupts the virtual board raised (debugfs): all of them through the
// counting read; through the signal at least half of them, since signals
// pending together merge while the process sleeps (up to 15 % on a loaded
// host).
bool interrupts_1khz()
{
	return guarded([] {
		kyra::Board b(0);
		for (kyra::Delivery how : { kyra::Delivery::best, kyra::Delivery::signal }) {
			b.enable_interrupts_by(how);
			const bool by_read = std::strcmp(b.interrupt_source(), "read") == 0;
			for (kyra::TimerMode mode : { kyra::TimerMode::divider, kyra::TimerMode::compare }) {
				const long long line0 = guest::board_stat(0, "raised");
				double hz = b.start_timer(1000.0, mode);
				CHECK(hz == 1000.0, "timer runs at %g Hz", hz);
				std::uint64_t counted = b.count_interrupts(1s);
				b.stop_timer();
				counted += b.count_interrupts(100ms);
				const unsigned raised = b.timer_count();
				const long long line = guest::board_stat(0, "raised") - line0;
				std::printf("FIGURES %s mode, %s: %llu counted, %lld raised on the line, %u by the timer\n",
					    mode == kyra::TimerMode::divider ? "divider" : "compare",
					    b.interrupt_source(), static_cast<unsigned long long>(counted), line, raised);
				CHECK(raised >= 990 && raised <= 1010, "the board raised %u in 1 s", raised);
				if (by_read)
					CHECK(static_cast<long long>(counted) == line,
					      "%llu counted by read of %lld raised on the line",
					      static_cast<unsigned long long>(counted), line);
				else
					CHECK(static_cast<long long>(counted) <= line &&
						      static_cast<long long>(counted) * 2 >= line,
					      "%llu counted by signal of %lld raised on the line",
					      static_cast<unsigned long long>(counted), line);
			}
			CHECK(b.wait_interrupts(10ms, 0) == 0, "interrupts after the timer stopped");
			b.disable_interrupts();
			CHECK(!b.interrupts_enabled(), "still enabled");
		}
		return true;
	});
}

bool wait_for_interrupts()
{
	return guarded([] {
		kyra::Board b(0);
		b.enable_interrupts();
		b.start_timer(1000.0);
		std::uint64_t n = b.wait_interrupts(2s, 10);
		b.stop_timer();
		CHECK(n >= 10, "wait returned %llu", static_cast<unsigned long long>(n));
		b.count_interrupts(50ms);
		return throws([&] { b.wait_interrupts(100ms); }, std::errc::timed_out, kNode,
			      "0 of 1 interrupts within 100 ms", true);
	});
}

bool node_missing()
{
	return guarded([] {
		return throws([] { kyra::Board b("/dev/kyraPCI_x"); }, std::errc::no_such_file_or_directory,
			      "/dev/kyraPCI_x", "no such node") &&
		       throws([] { kyra::Board b(5); }, std::errc::no_such_device, "/dev/kyraPCI_5",
			      "no board behind this node");
	});
}

// Another process holds the node: the open names it and says so.
bool node_in_use()
{
	return guarded([] {
		int ready[2], done[2];
		CHECK(pipe(ready) == 0 && pipe(done) == 0, "pipe");
		pid_t child = fork();
		CHECK(child >= 0, "fork");
		if (child == 0) {
			close(done[1]);
			try {
				kyra::Board held(0);
				char c = 1;
				(void)!write(ready[1], &c, 1);
				(void)!read(done[0], &c, 1);
			} catch (...) {
			}
			_exit(0);
		}
		close(ready[1]);
		close(done[0]);
		char c;
		CHECK(read(ready[0], &c, 1) == 1, "the child did not open the board");
		bool ok = throws([] { kyra::Board b(0); }, std::errc::operation_not_permitted, kNode,
				 "in use by another process");
		close(done[1]);
		waitpid(child, nullptr, 0);
		close(ready[0]);
		CHECK(ok, "%s", guest::failure().c_str());
		kyra::Board again(0);	// free again once the holder has gone
		return true;
	});
}

bool closed_board()
{
	return guarded([] {
		kyra::Board b(0);
		b.close();
		CHECK(!b.is_open() && b.fd() == -1, "still open after close");
		b.close();	// a second close does nothing
		kyra::Board moved(0);
		kyra::Board to(std::move(moved));
		CHECK(to.is_open() && !moved.is_open(), "move did not transfer the node");
		return throws([&] { b.adc_read(kyra::Adc::adc1, 0, kyra::AdcRange::bipolar_10v); },
			      std::errc::bad_file_descriptor, kNode, "the board is closed") &&
		       throws([&] { b.write_line(40, true); }, std::errc::bad_file_descriptor, kNode,
			      "closed") &&
		       throws([&] { b.identity(); }, std::errc::bad_file_descriptor, kNode, "closed");
	});
}

// On a board whose converters never become ready: a bounded wait.
bool stuck_adc()
{
	return guarded([] {
		kyra::Board b(0);
		b.busy_timeout(50ms);
		return throws([&] { b.adc_read(kyra::Adc::adc1, 3, kyra::AdcRange::bipolar_10v); },
			      std::errc::timed_out, kNode, "read ADC1 channel 3: set the range: still busy after 50 ms",
			      true);
	});
}

bool stuck_dac()
{
	return guarded([] {
		kyra::Board b(0);
		b.busy_timeout(50ms);
		return throws([&] { b.dac_set_range(kyra::DacRange::bipolar_10v); }, std::errc::timed_out,
			      kNode, "DAC start-up: soft reset: still busy after 50 ms", true);
	});
}

const guest::Case cases[] = {
	{ "identity", identity },
	{ "loopback", loopback },
	{ "adc_codings", adc_codings },
	{ "line_kinds", line_kinds },
	{ "digital_walk", digital_walk },
	{ "output_groups", output_groups },
	{ "interrupts_1khz", interrupts_1khz },
	{ "wait_for_interrupts", wait_for_interrupts },
	{ "node_missing", node_missing },
	{ "node_in_use", node_in_use },
	{ "closed_board", closed_board },
	{ "stuck_adc", stuck_adc },
	{ "stuck_dac", stuck_dac },
};

} // namespace

GUEST_TEST_MAIN(cases)
