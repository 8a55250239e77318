// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra.hpp: the C++17 API of the KYRA-PCI board.
//
//   #include <kyra/kyra.hpp>
//   kyra::Board board(0);                       // opens /dev/kyraPCI_0
//   board.dac_set_range(kyra::DacRange::bipolar_10v);
//   board.dac_write(0, 5.0);                    // DAC channel 0 to 5 V
//   double v = board.adc_read(kyra::Adc::adc1, 0, kyra::AdcRange::bipolar_10v);
//
// Link with libkyra++.a and libKYRA-PCI_LNX.a, in that order:
// $(pkg-config --cflags --libs kyra-pci++), or in CMake
// find_package(KyraPCI COMPONENTS cxx) and the target Kyra::kyra++.
//
// Rules that hold for every member of Board:
//  - Every failure throws kyra::Error (a std::system_error) naming the
//    operation, the node and the cause; its code() is the errno of the
//    failed call, or a std::errc for a refused argument.  A wait that runs
//    out throws kyra::TimeoutError (code std::errc::timed_out).  No call
//    returns a made-up value.
//  - Numbers are as the board counts them: ADC and DAC channels 0-7,
//    digital lines 1-64, output groups 1-8 (eight lines), input groups 1-4
//    (sixteen lines).
//  - The converters' busy waits happen inside, each bounded by the board's
//    busy timeout (busy_timeout(), 1 s unless set).
//  - A Board is used by one thread at a time (the driver lets one process
//    open a node; the commands of one operation must not interleave).
//
// More: man 3 kyra++ (this API), man 3 libKYRA-PCI_LNX (the C functions
// beneath), man 4 kyraPCI (the device nodes and every command's block).
#ifndef KYRA_KYRA_HPP
#define KYRA_KYRA_HPP

#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kyra {

// The version of the package this header belongs to, e.g. "3.8.0".
const char *version() noexcept;

// ---- Errors ---------------------------------------------------------------

// Every error of the API.  what() reads
//   "<node>: <operation>: <detail>: <code's message>"
// (the detail only where there is more to say than the code).
class Error : public std::system_error {
public:
	Error(std::error_code code, std::string node, std::string operation,
	      const std::string &detail = std::string());
	// The node the board was opened through ("/dev/kyraPCI_0").
	const std::string &node() const noexcept { return node_; }
	// What was being done ("open", "read ADC1 channel 3", ...).
	const std::string &operation() const noexcept { return operation_; }

private:
	std::string node_;
	std::string operation_;
};

// A bounded wait ran out: a converter that stayed busy, interrupts that did
// not come.  code() is std::errc::timed_out.
class TimeoutError : public Error {
public:
	TimeoutError(std::string node, std::string operation, const std::string &detail);
};

// ---- Values ---------------------------------------------------------------

// The two analogue-to-digital converters.
enum class Adc { adc1 = 1, adc2 = 2 };

// ADC input ranges (the range numbers of the commands).
enum class AdcRange : std::uint16_t {
	bipolar_10v = 0,	// -10 V to +10 V, 20/8192 V per code
	bipolar_5v = 1,		// -5 V to +5 V
	bipolar_2v5 = 2,	// -2.5 V to +2.5 V
	unipolar_10v = 3,	// 0 V to 10 V, 10/8192 V per code
};

// ADC result coding: offset binary counts from the bottom of the range
// (code 0 is the bottom, 4096 is 0 V in a bipolar range); two's complement
// is the same code with bit 12 inverted.
enum class Coding : std::uint16_t { twos_complement = 0, offset_binary = 1 };

// DAC output ranges; a range applies to all eight channels of the board.
enum class DacRange : std::uint16_t {
	bipolar_10v = 0,	// -10 V to +10 V, 20/16383 V per code
	bipolar_5v = 1,		// -5 V to +5 V
	unipolar_10v = 2,	// 0 V to 10 V
};

// What dac_set_range() does besides writing the range registers.
enum class DacSetup { start_up, ranges_only };

// The bounds of a range in volts, and one code step.
struct Span {
	double low;
	double high;
	double step;
};
Span span(AdcRange range) noexcept;
Span span(DacRange range) noexcept;

// Code/volt conversions, the same as the C library's (adc_value_conversion,
// dac_value_conversion).  They throw kyra::Error (std::errc::argument_out_of_domain)
// for a code above 8191 or a voltage outside the range; node() is empty.
// dac_code truncates, as the C library must: the code's voltage is up to
// one code step (span(range).step) below volts, never above (-7.5 V in
// range 0 is code 2047, -7.501 V).  dac_code_nearest gives the nearest
// code, within half a step (-7.5 V: 2048, -7.49985 V).
double adc_volts(AdcRange range, std::uint16_t code);
std::uint16_t dac_code(DacRange range, double volts);
std::uint16_t dac_code_nearest(DacRange range, double volts);

// How a digital line is fitted.
enum class LineKind : std::uint16_t { none = 0, input = 1, output = 2 };

// The timer's two ways of counting its 1 MHz base clock: the divider
// (register 18, interrupts in timer mode 0x6300) and the compare period
// (register 2, mode 0x2300).
enum class TimerMode { divider, compare };

// How counted interrupts reach the process: the node's counting read
// (lossless), the driver's signal SIGUSR1 (pending signals merge), or the
// first of these the driver offers.
enum class Delivery { best, read, signal };

// Interrupts counted, and when the latest of all counted so far came, on
// std::chrono::steady_clock (CLOCK_MONOTONIC): the driver's time of it
// through the counting read; through the signal, when the process took
// the signal.  latest is the clock's epoch until the first interrupt.
struct InterruptCount {
	std::uint64_t count;
	std::chrono::steady_clock::time_point latest;
};

// What the driver found for a board, and what the board says it carries.
struct Identity {
	std::uint16_t id_word;		// register 0
	std::uint16_t serial;		// the five serial digits, modulo 65536 as the driver keeps them
	std::uint16_t bridge_port;	// I/O base of the PCI bridge's registers
	std::uint16_t board_port;	// I/O base of the board's ports
	std::uint16_t irq;		// interrupt line
	std::uint16_t adc_config;	// bit n: ADC1 channel n fitted, bit 8+n: ADC2
	std::uint16_t dac_config;	// bit n: DAC channel n fitted

	bool adc_fitted(Adc adc, unsigned channel) const noexcept;
	bool dac_fitted(unsigned channel) const noexcept;
};

// 64 flags, element 0 for line 1.
using LineMap = std::array<bool, 64>;

// One slot as kyra::probe() finds it without keeping the node open.
struct SlotStatus {
	enum class State {
		no_node,	// /dev/kyraPCI_n does not exist
		no_board,	// the node exists, no board behind it (ENODEV)
		in_use,		// a board, open in another process
		no_access,	// a board may be there; this user may not open it
		free,		// a board, and identity holds what it reports
	};
	unsigned slot;
	std::string node;
	State state;
	// All of it in state free.  Where the driver offers sysfs
	// (/sys/class/kyra/kyraPCI_<n>, sysfs true), serial, ports and irq
	// also in states in_use and no_access.
	Identity identity;
	bool sysfs;
};

// The slot's state: from sysfs where the driver offers it (no privileges
// needed), and by opening the node for a moment and reading the identity
// when it is free.  Never throws for the states above; other failures
// throw kyra::Error.
SlotStatus probe(unsigned slot);

// ---- The board ------------------------------------------------------------

constexpr unsigned max_boards = 8;

class Scan;
struct ScanSettings;

class Board {
public:
	using Duration = std::chrono::nanoseconds;

	// Opens /dev/kyraPCI_<slot> (slot 0-7) for exclusive use.  A node in
	// use by another process throws kyra::Error with the node's name and
	// "in use by another process"; no node, no board or no permission
	// throw with their own errno.
	explicit Board(unsigned slot);
	// Opens the node at path.
	explicit Board(const std::string &path);

	// Move-only; a moved-from Board is closed.
	Board(Board &&other) noexcept;
	Board &operator=(Board &&other) noexcept;
	Board(const Board &) = delete;
	Board &operator=(const Board &) = delete;

	// Stops the interrupt wait (if any) and closes the node, ignoring
	// errors; call close() to see them.
	~Board();

	// Closes now: interrupt wait stopped, node closed.  Any later call but
	// close(), is_open(), node() throws kyra::Error (EBADF) naming the node.
	void close();
	bool is_open() const noexcept;
	const std::string &node() const noexcept;
	// The open descriptor, for the C functions of libKYRA-PCI_LNX; -1 when
	// closed.  Stays owned by the Board.
	int fd() const noexcept;

	// Bound of every converter busy wait (1 s unless set).
	void busy_timeout(Duration limit) noexcept;
	Duration busy_timeout() const noexcept;

	// -- Identity ---------------------------------------------------------
	// Read when the board was opened.
	const Identity &identity() const;

	// -- Analogue ----------------------------------------------------------
	// One conversion of channel (0-7) of adc in range: sets the range,
	// selects the channel (mode 0, the coding given) and starts, waiting
	// for the converter after each step.  The 13-bit code as coded.
	std::uint16_t adc_read_code(Adc adc, unsigned channel, AdcRange range,
				    Coding coding = Coding::offset_binary);
	// The same in volts (offset binary coding, converted by adc_volts).
	double adc_read(Adc adc, unsigned channel, AdcRange range);
	// count conversions of channel (0-7) of adc in range, in volts, one
	// every 1/rate seconds from the first (rate > 0 and finite, else
	// std::errc::argument_out_of_domain); a conversion slower than the
	// period delays the ones after it.  Timed by this thread's sleeps.
	std::vector<double> adc_read_block(Adc adc, unsigned channel, AdcRange range, std::size_t count,
					   double rate);

	// Sets the DAC's range for all eight channels.  With start_up, the
	// first call on a Board first runs the loopback test's start-up
	// sequence (soft reset, 1 ms pause, clear code 0, soft clear: every
	// channel at code 0, the bottom of the range); later calls, and calls
	// with ranges_only, write only the two range registers, so channels
	// set earlier (by this or another process) keep their codes.
	void dac_set_range(DacRange range, DacSetup setup = DacSetup::start_up);
	// The range set by dac_set_range(); throws if none was set.
	DacRange dac_range() const;
	// Channel (0-7) to volts in the range set (a voltage outside it
	// throws std::errc::argument_out_of_domain, nothing written), by the
	// C library's code: truncated, up to one code below (dac_code).
	void dac_write(unsigned channel, double volts);
	// The same with the nearest code, within half a code (dac_code_nearest).
	void dac_write_nearest(unsigned channel, double volts);
	// Channel to a raw 14-bit code (0-16383).
	void dac_write_code(unsigned channel, std::uint16_t code);

	// -- Digital -----------------------------------------------------------
	// Kind of line 1-64.
	LineKind line_kind(unsigned line);
	// Which lines are outputs, which are inputs (an output never counts as
	// an input).
	LineMap output_map();
	LineMap input_map();
	// Output line 1-64 to level; the other lines keep theirs.
	void write_line(unsigned line, bool level);
	// Output group 1-8 (lines 8g-7 .. 8g): bit j of levels for line
	// 8g-7+j, written where bit j of mask is set; the others keep theirs.
	void write_group(unsigned group, std::uint8_t levels, std::uint8_t mask = 0xFF);
	// Input line 1-64.  The first input read enables the board's input
	// groups that hold inputs (register 1), as the digital test does.
	bool read_line(unsigned line);
	// Input group 1-4 (lines 16g-15 .. 16g): bit i for line 16g-15+i.
	std::uint16_t read_group(unsigned group);

	// -- Timer and interrupts ---------------------------------------------
	// Starts the timer at hz from its 1 MHz base clock (period rounded to
	// whole microseconds, 1 to 65536 us, else std::errc::argument_out_of_domain)
	// and zeroes its interrupt count.  Returns the frequency it runs at.
	double start_timer(double hz, TimerMode mode = TimerMode::divider);
	void stop_timer();
	// Interrupts the timer raised since start_timer() (16 bits, wraps).
	std::uint16_t timer_count();

	// Prepares the process to count the board's interrupts and enables
	// them at the bridge, through the node's counting read where the
	// driver has it (Delivery::read, std::errc::function_not_supported
	// where it has not), else the signal.  Through the read no process is
	// registered for the signal: the driver sends none, and the signal
	// mask is left alone.  Through the signal (SIGUSR1, Delivery::signal,
	// or best without the read): the signal is blocked in the calling
	// thread and read from a signal descriptor, so no handler is installed;
	// the driver signals the process (any thread not blocking it), so call
	// this before starting other threads (they inherit the mask) or block
	// SIGUSR1 in every thread.  Signals that
	// arrive together are merged by the kernel, so counts may be low.  A
	// driver without the wide registration (IOCTL_REGISTER_PROCESS_WIDE)
	// takes only process ids up to 65535: a larger one throws
	// std::errc::value_too_large.  Interrupts need the handler that open
	// attached: without it the driver refuses (EIO).
	void enable_interrupts();
	// The same, the way chosen (again while enabled: counting starts
	// afresh that way).
	void enable_interrupts_by(Delivery how);
	// Disables the board's interrupts and restores the signal mask.
	void disable_interrupts();
	bool interrupts_enabled() const noexcept;
	// Waits until at least at_least interrupts arrived since the previous
	// wait or count, for at most timeout; returns how many arrived (all of
	// them, possibly more than at_least).  TimeoutError when fewer came;
	// those that did stay counted for the next call.
	std::uint64_t wait_interrupts(Duration timeout, std::uint64_t at_least = 1);
	// Counts the interrupts that arrive within window, with those that
	// arrived since the previous wait or count.
	std::uint64_t count_interrupts(Duration window);
	// The same two, with the time of the latest interrupt (InterruptCount).
	InterruptCount wait_interrupts_with_time(Duration timeout, std::uint64_t at_least = 1);
	InterruptCount count_interrupts_with_time(Duration window);
	// How the interrupts reach the process: "read" (the node's counting
	// read) or "signal" (SIGUSR1).  Empty while not enabled.
	const char *interrupt_source() const noexcept;

	// -- Timed acquisition -------------------------------------------------
	// Starts a scan paced by the board's timer (see kyra::Scan): the same
	// as Scan(*this, settings).
	Scan scan(const ScanSettings &settings);

	class Impl;

private:
	friend class Scan;
	std::unique_ptr<Impl> impl_;
};

// ---- Timed acquisition ----------------------------------------------------
//
//   kyra::ScanSettings s;
//   for (unsigned ch = 0; ch < 8; ch++)
//           s.channels.push_back(kyra::ScanChannel::adc(kyra::Adc::adc1, ch));
//   s.rate_hz = 1000;
//   s.count = 10000;                            // 10 s, then the scan is done
//   kyra::Scan scan = board.scan(s);            // sampling starts
//   std::vector<double> volts(100 * 8);
//   std::vector<std::uint64_t> seq(100);
//   kyra::ScanData out;
//   out.volts = volts.data();
//   out.seq = seq.data();
//   for (;;) {
//           kyra::ScanBlock got = scan.read(out, 100, std::chrono::seconds(1));
//           ... got.scans rows of 8 volts, their sequence numbers ...
//           if (got.ended)
//                   break;
//   }                                           // ~Scan stops the scan
//
// The driver samples every channel of the scan in order at each interrupt
// of the board's timer, in the kernel, and keeps one record per tick in a
// buffer read() drains: sequence number, CLOCK_MONOTONIC time of the
// interrupt, flags, the samples.  Nothing is lost silently: a tick the
// driver could not serve is counted as missed, a scan that found the buffer
// full as dropped, and the sequence numbers of the records read show the gap.

// What a channel of a scan samples.
enum class ScanSource : std::uint16_t {
	adc1 = 0,
	adc2 = 1,
	inputs = 2,	// a digital input group's 16 lines (bit i: line 16g-15+i)
	timer = 3,	// the timer port's count
};

// One channel of a scan.
struct ScanChannel {
	ScanSource source = ScanSource::adc1;
	unsigned channel = 0;	// ADC channel 0-7, input group 1-4; 0 for the timer
	AdcRange range = AdcRange::bipolar_10v;		// ADC channels only
	Coding coding = Coding::offset_binary;		// ADC channels only

	static ScanChannel adc(Adc adc, unsigned channel, AdcRange range = AdcRange::bipolar_10v,
			       Coding coding = Coding::offset_binary) noexcept;
	static ScanChannel input_group(unsigned group) noexcept;
	static ScanChannel timer_count() noexcept;
	bool is_adc() const noexcept { return source == ScanSource::adc1 || source == ScanSource::adc2; }
	// "ADC1.3", "DI2", "TIMER".
	std::string name() const;
};

// What a full buffer does: stop the scan (Scan::status() says overflow),
// or drop its oldest scan.  Either way the dropped scans are counted.
enum class Overflow { stop, drop_oldest };

// When the scan starts keeping records after its start.
struct ScanTrigger {
	enum class Kind {
		now,		// at once: the first tick is the first scan
		input_high,	// at a tick digital input line reads 1
		input_low,	// ... reads 0
		input_rising,	// ... reads 1 after a tick it read 0
		input_falling,	// ... reads 0 after a tick it read 1
		analog_rising,	// channel's value goes from below level to at or above it
		analog_falling,	// ... from at or above level to below it
	};
	Kind kind = Kind::now;
	unsigned line = 0;		// digital input 1-64, for the input kinds
	unsigned channel = 0;		// index in ScanSettings::channels of an ADC channel, analog kinds
	double level = 0;		// volts in that channel's range, analog kinds
	std::uint64_t pre_trigger = 0;	// scans kept from before the trigger (fewer than the buffer)
};

struct ScanSettings {
	// 1 to Scan::max_channels channels, sampled in this order at each tick.
	std::vector<ScanChannel> channels;
	// Scans per second: the timer's period is 1e6 / rate_hz rounded to whole
	// microseconds, 1 to 65536 us (Scan::rate() is the rate set).
	double rate_hz = 1000;
	// Ticks the scan lasts from the trigger's on (each a scan, or missed and
	// counted); 0: continuous, until stopped.
	std::uint64_t count = 0;
	// Buffer in the driver, in scans: 1 to Scan::max_buffer; 0 chooses two
	// seconds of scans, at least 1024, at most Scan::max_buffer.
	std::uint64_t buffer = 0;
	// The descriptor polls readable from this many buffered scans (0: 1).
	std::uint64_t watermark = 0;
	Overflow overflow = Overflow::stop;
	ScanTrigger trigger;
};

// Where Scan::read() puts what it reads: arrays of the caller, each for at
// least the scans asked for (nullptr: not wanted).  volts and codes are
// row-major, one row of channels() values per scan.
struct ScanData {
	// ADC channels in volts (adc_volts() of the channel's range, either
	// coding); an input group's levels and the timer's count as numbers; a
	// conversion that did not complete (its flag set) is NaN.
	double *volts = nullptr;
	// The samples as the driver recorded them: 13-bit ADC codes as coded,
	// 16 input levels, the timer's count.
	std::uint16_t *codes = nullptr;
	std::uint64_t *seq = nullptr;		// tick since the start, the first is 0
	std::int64_t *time_ns = nullptr;	// CLOCK_MONOTONIC time of the tick's interrupt
	std::uint32_t *flags = nullptr;		// bit c: channel c did not complete; Scan::flag_*
};

// What one Scan::read() got.
struct ScanBlock {
	std::size_t scans = 0;		// scans stored
	std::uint64_t lost = 0;		// ticks lost before or among them, seen in the sequence numbers
	std::uint64_t dropped = 0;	// scans dropped by a full buffer since the start (the driver's count)
	std::uint64_t missed = 0;	// ticks the driver could not serve since the start
	bool ended = false;		// the scan ended and every record was read
};

struct ScanStatus {
	enum class State { idle, ready, armed, running, done, stopped, overflow };
	State state;
	std::uint64_t taken;	// scans taken
	std::uint64_t dropped;	// scans dropped by a full buffer
	std::uint64_t missed;	// timer ticks not served
	std::uint64_t buffered;	// scans in the buffer now
	std::uint64_t buffer;	// buffer size in scans
	// armed or running: records still to come.
	bool active() const noexcept { return state == State::armed || state == State::running; }
};
const char *state_name(ScanStatus::State state) noexcept;

// A scan running on a board, from its construction to its destruction.
// It uses the board's descriptor: while it lives the board's counting read
// and its timer belong to it (enable_interrupts() and start_timer() refuse
// with EBUSY), and one scan runs per board at a time.  The Board must
// outlive it; a Board closed first ends the scan (later calls throw EBADF).
// Move-only; a moved-from Scan is empty.  Used by one thread at a time,
// as its Board.
class Scan {
public:
	using Duration = std::chrono::nanoseconds;
	static constexpr unsigned max_channels = 16;
	static constexpr std::uint64_t max_buffer = 65536;
	static constexpr std::uint32_t flag_trigger = 0x00010000;	// the first scan of the trigger
	static constexpr std::uint32_t flag_pretrigger = 0x00020000;	// kept from before the trigger
	static constexpr std::uint32_t flag_gap = 0x00040000;	// ticks were lost before this one
	static constexpr std::uint32_t flag_late = 0x00080000;	// ran past its period: samples of a later tick too

	// Sets the scan up and starts it.  Settings out of range throw
	// kyra::Error (std::errc::invalid_argument or argument_out_of_domain)
	// before any command; the driver's refusals throw with its errno.
	Scan(Board &board, const ScanSettings &settings);
	// Stops the scan and frees the driver's buffer, ignoring errors.
	~Scan();
	Scan(Scan &&other) noexcept;
	Scan &operator=(Scan &&other) noexcept;
	Scan(const Scan &) = delete;
	Scan &operator=(const Scan &) = delete;

	// Reads up to scans scans into out.  Returns once scans were stored,
	// once the scan has ended and its buffer is read (ended), or at the
	// timeout with the scans that came; TimeoutError when none came within
	// timeout (0: only what is buffered now) and the scan is still on.
	ScanBlock read(const ScanData &out, std::size_t scans, Duration timeout);
	// The same, into volts alone (scans x channels()).
	ScanBlock read(double *volts, std::size_t scans, Duration timeout);
	// The same, into codes alone.
	ScanBlock read_codes(std::uint16_t *codes, std::size_t scans, Duration timeout);

	// Stops sampling now; what is buffered stays readable.
	void stop();
	ScanStatus status();

	const ScanSettings &settings() const;
	std::size_t channels() const;
	// The rate set (1e6 / period), and the period.
	double rate() const;
	Duration period() const;
	// Ticks lost so far in the sequence numbers read.
	std::uint64_t lost() const;
	// True once read() reported the end.
	bool ended() const;
	// The node of the board.
	const std::string &node() const;

	struct State;

private:
	std::unique_ptr<State> state_;
};

} // namespace kyra

#endif // KYRA_KYRA_HPP
