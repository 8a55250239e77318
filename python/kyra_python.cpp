// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The Python module kyra: the C++ API (include/kyra/kyra.hpp) as Python
// objects.  Every call goes through kyra::Board and its friends; this file
// adds only what Python needs: exceptions as OSError subclasses, seconds as
// floats, NumPy blocks, the GIL released while the board works, and one lock
// per Board so that Python threads sharing a Board take turns (the C++ API
// serves one thread at a time).
#include <kyra/kyra.hpp>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace py = pybind11;
using namespace py::literals;

namespace {

// ---- Errors ---------------------------------------------------------------

// kyra.Error and kyra.TimeoutError, made once at import.
PyObject *error_type;
PyObject *timeout_type;

// Raises type(errno, what()) with the node and the operation as attributes:
// str() reads "[Errno N] <node>: <operation>: ...", as the C++ what() does.
void raise_kyra_error(PyObject *type, const kyra::Error &e)
{
	py::object exc = py::reinterpret_borrow<py::object>(type)(e.code().value(), e.what());
	exc.attr("node") = e.node();
	exc.attr("operation") = e.operation();
	PyErr_SetObject(type, exc.ptr());
}

void translate(std::exception_ptr p)
{
	try {
		if (p)
			std::rethrow_exception(p);
	} catch (const kyra::TimeoutError &e) {
		raise_kyra_error(timeout_type, e);
	} catch (const kyra::Error &e) {
		raise_kyra_error(error_type, e);
	}
}

PyObject *new_exception(py::module_ &m, const char *name, const char *doc, PyObject *bases)
{
	std::string qualified = std::string("kyra.") + name;
	PyObject *type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
	if (!type)
		throw py::error_already_set();
	m.add_object(name, py::handle(type));
	return type;
}

void add_exceptions(py::module_ &m)
{
	error_type = new_exception(m, "Error",
		"An operation on a board failed.\n\n"
		"An OSError: errno is the cause (errno.EBUSY for a node in use, errno.ENOENT\n"
		"for a missing node, errno.EBADF for a closed board, errno.EDOM for a value\n"
		"outside its range, ...); str() names the node, the operation and the cause.\n"
		"Attributes: errno, strerror (the whole message), node (\"/dev/kyraPCI_0\",\n"
		"empty for a conversion), operation (\"open\", \"read ADC1 channel 3\", ...).",
		PyExc_OSError);
	py::tuple bases = py::make_tuple(py::handle(error_type), py::handle(PyExc_TimeoutError));
	timeout_type = new_exception(m, "TimeoutError",
		"A bounded wait ran out: a converter that stayed busy, interrupts that did\n"
		"not come.  Both a kyra.Error and a built-in TimeoutError (errno ETIMEDOUT).",
		bases.ptr());
	py::register_exception_translator(translate);
}

// ---- Times ----------------------------------------------------------------

// Seconds (float) to the API's duration; a negative, infinite or NaN time is
// a ValueError, since no wait means it.
kyra::Board::Duration duration_of(double seconds, const char *what)
{
	if (!std::isfinite(seconds) || seconds < 0)
		throw py::value_error(std::string(what) + " must be a finite number of seconds >= 0");
	return std::chrono::duration_cast<kyra::Board::Duration>(std::chrono::duration<double>(seconds));
}

double seconds_of(kyra::Board::Duration d)
{
	return std::chrono::duration<double>(d).count();
}

// ---- The board ------------------------------------------------------------

// A Board with the lock that lets Python threads share it.
struct PyBoard : kyra::Board {
	using kyra::Board::Board;
	std::mutex lock;	// held for the whole of one call into the API
};

// Runs f on the board with the GIL released and the board's lock held
// (GIL first, then the lock: a thread waiting for the lock holds no GIL).
template <typename F>
auto with_board(PyBoard &b, F f)
{
	py::gil_scoped_release nogil;
	std::lock_guard<std::mutex> hold(b.lock);
	return f(static_cast<kyra::Board &>(b));
}

// Locked<&kyra::Board::member>::call: the member through with_board.
template <auto Member>
struct Locked;

template <typename R, typename... A, R (kyra::Board::*Member)(A...)>
struct Locked<Member> {
	static R call(PyBoard &b, A... args)
	{
		return with_board(b, [&](kyra::Board &k) { return (k.*Member)(args...); });
	}
};

// Long waits run in slices with a look at Python's signals between them, so
// that Ctrl-C (KeyboardInterrupt) ends them within a slice.  Called with the
// GIL released.
constexpr auto kSlice = std::chrono::milliseconds(100);

void check_signals()
{
	py::gil_scoped_acquire gil;
	if (PyErr_CheckSignals() != 0)
		throw py::error_already_set();
}

using Clock = std::chrono::steady_clock;

kyra::InterruptCount wait_interrupts_with_time(PyBoard &b, double timeout, std::uint64_t at_least)
{
	const auto total = duration_of(timeout, "timeout");
	return with_board(b, [&](kyra::Board &k) {
		const auto deadline = Clock::now() + total;
		for (;;) {
			const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
			const bool last = left <= kSlice;
			try {
				return k.wait_interrupts_with_time(last ? left : kSlice, at_least);
			} catch (const kyra::TimeoutError &e) {
				// Those that came stay counted; the error names the whole wait.
				if (last) {
					auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(total);
					throw kyra::TimeoutError(e.node(), e.operation(),
						"fewer than " + std::to_string(at_least) + " interrupts within " +
							std::to_string(ms.count()) + " ms");
				}
			}
			check_signals();
		}
	});
}

kyra::InterruptCount count_interrupts_with_time(PyBoard &b, double window)
{
	const auto total = duration_of(window, "window");
	return with_board(b, [&](kyra::Board &k) {
		const auto deadline = Clock::now() + total;
		kyra::InterruptCount n{ 0, {} };
		for (;;) {
			const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
			const kyra::InterruptCount slice = k.count_interrupts_with_time(std::min<Clock::duration>(left, kSlice));
			n.count += slice.count;
			n.latest = slice.latest;
			if (Clock::now() >= deadline)
				return n;
			check_signals();
		}
	});
}

std::uint64_t wait_interrupts(PyBoard &b, double timeout, std::uint64_t at_least)
{
	return wait_interrupts_with_time(b, timeout, at_least).count;
}

std::uint64_t count_interrupts(PyBoard &b, double window)
{
	return count_interrupts_with_time(b, window).count;
}

// (count, latest): latest in seconds on time.monotonic()'s clock
// (CLOCK_MONOTONIC), 0.0 until the first interrupt.
py::tuple with_time(const kyra::InterruptCount &n)
{
	return py::make_tuple(n.count, std::chrono::duration<double>(n.latest.time_since_epoch()).count());
}

// A block of count conversions, one every 1/rate seconds from the first;
// a conversion slower than the period delays the ones after it.
py::array_t<double> adc_read_block(PyBoard &b, kyra::Adc adc, unsigned channel,
				   kyra::AdcRange range, py::ssize_t count, double rate)
{
	if (count < 0)
		throw py::value_error("count must be >= 0");
	if (!std::isfinite(rate) || rate <= 0)
		throw py::value_error("rate must be a finite number of samples per second > 0");
	py::array_t<double> block(count);
	double *out = block.mutable_data();
	with_board(b, [&](kyra::Board &k) {
		const auto period = std::chrono::duration_cast<Clock::duration>(
			std::chrono::duration<double>(1.0 / rate));
		auto next = Clock::now();
		auto look = next + kSlice;
		for (py::ssize_t i = 0; i < count; i++) {
			std::this_thread::sleep_until(next);
			out[i] = k.adc_read(adc, channel, range);
			next += period;
			if (Clock::now() >= look) {
				check_signals();
				look = Clock::now() + kSlice;
			}
		}
		return 0;
	});
	return block;
}

// Counted through the signal (a driver without the counting read), the
// driver signals the process: any thread that does not block SIGUSR1 may
// take it, and its default action ends the process.  Python programs
// have threads they did not start (NumPy's BLAS pool): at the default action
// the signal is set to be ignored, which drops it in such a thread and
// leaves it to the signal descriptor where it is blocked.
void enable_interrupts(PyBoard &b)
{
	struct sigaction now;
	if (sigaction(SIGUSR1, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
	    now.sa_handler == SIG_DFL)
		signal(SIGUSR1, SIG_IGN);
	Locked<&kyra::Board::enable_interrupts>::call(b);
}

void enable_interrupts_by(PyBoard &b, kyra::Delivery how)
{
	struct sigaction now;
	if (how != kyra::Delivery::read && sigaction(SIGUSR1, nullptr, &now) == 0 &&
	    !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL)
		signal(SIGUSR1, SIG_IGN);
	Locked<&kyra::Board::enable_interrupts_by>::call(b, how);
}

const char *board_doc = R"(A KYRA-PCI board, opened for exclusive use.

    with kyra.Board(0) as board:               # /dev/kyraPCI_0; closed at the end
        print(board.identity)
        board.dac_set_range(kyra.DacRange.bipolar_10v)
        board.dac_write(0, 2.5)                # DAC channel 0 to 2.5 V
        v = board.adc_read(kyra.Adc.adc1, 0, kyra.AdcRange.bipolar_10v)
        block = board.adc_read_block(kyra.Adc.adc2, 0, kyra.AdcRange.bipolar_10v, 100, 1000.0)

Numbers are as the board counts them: ADC and DAC channels 0-7, digital lines
1-64, output groups 1-8 (eight lines each), input groups 1-4 (sixteen lines).
Times are in seconds (float).  Every failure raises kyra.Error (an OSError
carrying errno, the node and the operation); a wait that runs out raises
kyra.TimeoutError (also a TimeoutError).  No call returns a made-up value.

A node is opened by one process at a time: a second open raises kyra.Error
with errno EPERM (as the driver refuses it), "in use by another process".  Python threads may
share a Board: its calls take turns.)";

void add_scan(py::module_ &m, py::class_<PyBoard> &board);

void add_board(py::module_ &m)
{
	py::class_<PyBoard> board(m, "Board", board_doc);
	board.def(py::init<unsigned>(), "slot"_a,
		  "Opens /dev/kyraPCI_<slot> (slot 0-7) and reads the board's identity.")
		.def(py::init<const std::string &>(), "path"_a,
		     "Opens the node at path (a str) and reads the board's identity.")
		.def("__enter__", [](PyBoard &b) -> PyBoard & { return b; },
		     py::return_value_policy::reference_internal)
		.def("__exit__", [](PyBoard &b, py::args) { Locked<&kyra::Board::close>::call(b); },
		     "Closes the board (see close()).")
		.def("close", &Locked<&kyra::Board::close>::call,
		     "Stops the interrupt wait and closes the node; errors raise.  Later calls\n"
		     "other than close() raise kyra.Error (EBADF).")
		.def_property_readonly("is_open", [](const PyBoard &b) { return b.is_open(); }, "True until close().")
		.def_property_readonly("node", [](const PyBoard &b) { return b.node(); }, "The node's path (\"/dev/kyraPCI_0\").")
		.def_property_readonly("fd", [](const PyBoard &b) { return b.fd(); },
				       "The open descriptor (for the C functions), -1 when closed.")
		.def_property("busy_timeout",
			      [](const PyBoard &b) { return seconds_of(b.busy_timeout()); },
			      [](PyBoard &b, double s) {
				      auto d = duration_of(s, "busy_timeout");
				      with_board(b, [&](kyra::Board &k) { k.busy_timeout(d); return 0; });
			      },
			      "Bound of every converter busy wait in seconds (1.0 unless set).")
		.def("__repr__", [](const PyBoard &b) {
			return "<kyra.Board " + b.node() + (b.is_open() ? " open>" : " closed>");
		});

	board.def_property_readonly("identity", [](const PyBoard &b) { return b.identity(); },
				    "What the driver found and the board reports (kyra.Identity),\n"
				    "read when the board was opened.");

	board.def("adc_read", &Locked<&kyra::Board::adc_read>::call, "adc"_a, "channel"_a, "range"_a,
		  "One conversion of channel (0-7) of adc in range, in volts.")
		.def("adc_read_code", &Locked<&kyra::Board::adc_read_code>::call, "adc"_a, "channel"_a,
		     "range"_a, "coding"_a = kyra::Coding::offset_binary,
		     "One conversion of channel (0-7) of adc in range: the 13-bit code as coded.")
		.def("adc_read_block", &adc_read_block, "adc"_a, "channel"_a, "range"_a, "count"_a, "rate"_a,
		     "count conversions of channel (0-7) of adc in range, one every 1/rate\n"
		     "seconds, in volts: a NumPy float64 array of length count.  Sample i is\n"
		     "taken at i/rate seconds from the first, or as soon as the previous\n"
		     "conversion is done when the converter is slower than the rate.")
		.def("dac_set_range", &Locked<&kyra::Board::dac_set_range>::call, "range"_a,
		     "setup"_a = kyra::DacSetup::start_up,
		     "Sets the DAC's range for all eight channels.  With DacSetup.start_up the\n"
		     "first call on a board runs the start-up sequence (every channel at code 0,\n"
		     "the bottom of the range); later calls, and calls with\n"
		     "DacSetup.ranges_only, set only the range: channels set earlier (by this or\n"
		     "another process) keep their codes.")
		.def_property_readonly("dac_range",
				       [](PyBoard &b) {
					       return with_board(b, [](kyra::Board &k) { return k.dac_range(); });
				       },
				       "The range dac_set_range() set (kyra.Error before any).")
		.def("dac_write", &Locked<&kyra::Board::dac_write>::call, "channel"_a, "volts"_a,
		     "DAC channel (0-7) to volts in the range set; a voltage outside it raises\n"
		     "kyra.Error (EDOM) and writes nothing.  The code is the C library's\n"
		     "(dac_code): truncated, up to one code below volts.")
		.def("dac_write_nearest", &Locked<&kyra::Board::dac_write_nearest>::call, "channel"_a, "volts"_a,
		     "dac_write() with the nearest code (dac_code_nearest), within half a code.")
		.def("dac_write_code", &Locked<&kyra::Board::dac_write_code>::call, "channel"_a, "code"_a,
		     "DAC channel (0-7) to a raw 14-bit code (0-16383).");

	board.def("line_kind", &Locked<&kyra::Board::line_kind>::call, "line"_a,
		  "How digital line 1-64 is fitted (kyra.LineKind).")
		.def("output_map", &Locked<&kyra::Board::output_map>::call,
		     "64 flags, element 0 for line 1: which lines are outputs.")
		.def("input_map", &Locked<&kyra::Board::input_map>::call,
		     "64 flags, element 0 for line 1: which lines are inputs (an output never\n"
		     "counts as an input).")
		.def("write_line", &Locked<&kyra::Board::write_line>::call, "line"_a, "level"_a,
		     "Output line 1-64 to level (bool); the other lines keep theirs.")
		.def("write_group", &Locked<&kyra::Board::write_group>::call, "group"_a, "levels"_a,
		     "mask"_a = 0xFF,
		     "Output group 1-8 (lines 8g-7 .. 8g): bit j of levels for line 8g-7+j,\n"
		     "written where bit j of mask is set; the other lines keep theirs.")
		.def("read_line", &Locked<&kyra::Board::read_line>::call, "line"_a,
		     "Input line 1-64 (bool).  The first input read enables the board's input\n"
		     "groups that hold inputs.")
		.def("read_group", &Locked<&kyra::Board::read_group>::call, "group"_a,
		     "Input group 1-4 (lines 16g-15 .. 16g): bit i for line 16g-15+i.");

	board.def("start_timer", &Locked<&kyra::Board::start_timer>::call, "hz"_a,
		  "mode"_a = kyra::TimerMode::divider,
		  "Starts the timer at hz from its 1 MHz base clock (period in whole\n"
		  "microseconds, 1 to 65536 us, else kyra.Error EDOM) and zeroes its\n"
		  "interrupt count.  Returns the frequency it runs at.")
		.def("stop_timer", &Locked<&kyra::Board::stop_timer>::call, "Stops the timer.")
		.def("timer_count", &Locked<&kyra::Board::timer_count>::call,
		     "Interrupts the timer raised since start_timer() (16 bits, wraps).")
		.def("enable_interrupts", &enable_interrupts,
		     "Prepares this process to count the board's interrupts and enables them\n"
		     "at the bridge (interrupt_source tells how they arrive).  Through the\n"
		     "signal, SIGUSR1 is blocked in the calling thread and read there; call it\n"
		     "from the thread that waits, before starting other threads.  A SIGUSR1 at\n"
		     "its default action is set to be ignored, so that one taken by a thread\n"
		     "started earlier (a BLAS pool) is lost rather than ending the process.")
		.def("enable_interrupts_by", &enable_interrupts_by, "how"_a,
		     "The same, the way chosen (kyra.Delivery): Delivery.read, the node's\n"
		     "counting read (kyra.Error ENOTSUP where the driver lacks it),\n"
		     "Delivery.signal (SIGUSR1) or Delivery.best.  Again while enabled:\n"
		     "counting starts afresh that way.")
		.def("disable_interrupts", &Locked<&kyra::Board::disable_interrupts>::call,
		     "Disables the board's interrupts.")
		.def_property_readonly("interrupts_enabled", [](const PyBoard &b) { return b.interrupts_enabled(); },
				       "True between enable_interrupts() and disable_interrupts().")
		.def("wait_interrupts", &wait_interrupts,
		     "timeout"_a, "at_least"_a = 1,
		     "Waits at most timeout seconds until at least at_least interrupts arrived\n"
		     "since the previous wait or count; returns how many arrived (possibly more\n"
		     "than at_least).  kyra.TimeoutError when fewer came; those that did stay\n"
		     "counted for the next call.  Ctrl-C ends the wait (KeyboardInterrupt).")
		.def("count_interrupts", &count_interrupts,
		     "window"_a,
		     "Counts the interrupts that arrive within window seconds, with those that\n"
		     "arrived since the previous wait or count.")
		.def("wait_interrupts_with_time", [](PyBoard &b, double timeout, std::uint64_t at_least) {
			     return with_time(wait_interrupts_with_time(b, timeout, at_least));
		     }, "timeout"_a, "at_least"_a = 1,
		     "wait_interrupts() with the time of the latest interrupt: (count, latest),\n"
		     "latest in seconds on time.monotonic()'s clock (the driver's time of it\n"
		     "through the counting read; through the signal, when it was taken), 0.0\n"
		     "until the first.")
		.def("count_interrupts_with_time", [](PyBoard &b, double window) {
			     return with_time(count_interrupts_with_time(b, window));
		     }, "window"_a,
		     "count_interrupts() with the time of the latest interrupt: (count, latest)\n"
		     "as wait_interrupts_with_time() gives them.")
		.def_property_readonly("interrupt_source", [](const PyBoard &b) { return b.interrupt_source(); },
				       "How interrupts reach the process: \"read\" (the node's counting\n"
				       "read) or \"signal\" (SIGUSR1); empty while not enabled.");
	add_scan(m, board);
}

// ---- Timed acquisition ----------------------------------------------------

// A scan on a board, read in blocks of NumPy arrays.  Its calls take the
// board's lock, as the Board's do: the scan works on the board's descriptor.
struct PyScan {
	py::object board_ref;	// keeps the Board alive as long as the scan
	PyBoard *board;
	std::optional<kyra::Scan> scan;
	std::size_t block;
	std::optional<double> timeout;	// of each block the iterator reads; None: no bound

	kyra::Scan &get()
	{
		if (!scan)
			throw kyra::Error(std::make_error_code(std::errc::bad_file_descriptor), board->node(),
					  "scan", "the scan was closed");
		return *scan;
	}
};

// One block: views of arrays filled in place by the scan's read.
struct PyBlock {
	py::object volts, codes, times, seq, flags;	// NumPy arrays
	std::size_t scans = 0;
	std::uint64_t lost = 0, dropped = 0, missed = 0;
	bool ended = false;
};

const char *scan_doc = R"(A scan running on a board: its channels sampled in the kernel at each tick
of the board's timer (see Board.scan()).

    with board.scan([kyra.ScanChannel.adc(kyra.Adc.adc1, ch) for ch in range(8)],
                    rate=1000.0, count=10000) as scan:
        for block in scan:                     # kyra.ScanBlock, 100 scans each
            block.volts                        # float64, shape (scans, 8)
            block.times                        # int64 ns, CLOCK_MONOTONIC
            block.seq                          # uint64: a gap is a lost tick

The scan stops at the end of the with block (or close()); the Board must stay
open meanwhile.  Nothing is lost silently: block.lost counts the ticks missing
in the sequence numbers, block.dropped and block.missed the driver's counts.)";

const char *block_doc = R"(Scans read by Scan.read() or the iterator, written by the driver's records
straight into these NumPy arrays.

volts: float64 (scans, channels): ADC channels in volts, an input group's
    levels and the timer's count as numbers; NaN where a conversion did not
    complete (its bit in flags).
codes: uint16 (scans, channels): the samples as recorded.
times: int64 (scans,): CLOCK_MONOTONIC time of each tick's interrupt, ns.
seq: uint64 (scans,): the tick since the start, the first is 0.
flags: uint32 (scans,): bit c: channel c did not complete; Scan.FLAG_* (LATE:
    the scan ran past its period, some samples are of a later tick).
lost: ticks missing in the sequence numbers before and among these scans.
dropped, missed: the driver's counts since the start (full buffer, ticks not
    served).  ended: the scan ended and every scan was read.)";

// Reads up to n scans with the board's lock held and the GIL released, in
// slices with a look at Python's signals between them.
PyBlock scan_read(PyScan &ps, std::size_t n, std::optional<double> timeout)
{
	kyra::Scan &scan = ps.get();
	const std::size_t ch = scan.channels();
	PyBlock out;
	py::array_t<double> volts_a({ static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(ch) });
	py::array_t<std::uint16_t> codes_a({ static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(ch) });
	py::array_t<std::int64_t> times_a(static_cast<py::ssize_t>(n));
	py::array_t<std::uint64_t> seq_a(static_cast<py::ssize_t>(n));
	py::array_t<std::uint32_t> flags_a(static_cast<py::ssize_t>(n));
	double *volts = volts_a.mutable_data();
	std::uint16_t *codes = codes_a.mutable_data();
	std::int64_t *times = times_a.mutable_data();
	std::uint64_t *seq = seq_a.mutable_data();
	std::uint32_t *flags = flags_a.mutable_data();
	const kyra::Board::Duration total = timeout ? duration_of(*timeout, "timeout") : kyra::Board::Duration::max();
	with_board(*ps.board, [&](kyra::Board &) {
		const auto deadline = timeout ? Clock::now() + total : Clock::time_point::max();
		for (;;) {
			const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
			const bool last = left <= kSlice;
			kyra::ScanData d;
			const std::size_t at = out.scans;
			d.volts = volts + at * ch;
			d.codes = codes + at * ch;
			d.time_ns = times + at;
			d.seq = seq + at;
			d.flags = flags + at;
			try {
				kyra::ScanBlock got = scan.read(d, n - at, last ? left : kSlice);
				out.scans += got.scans;
				out.lost += got.lost;
				out.dropped = got.dropped;
				out.missed = got.missed;
				out.ended = got.ended;
			} catch (const kyra::TimeoutError &e) {
				if (last && out.scans == 0) {
					auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(total);
					throw kyra::TimeoutError(e.node(), e.operation(),
								 "no scan within " + std::to_string(ms.count()) + " ms");
				}
			}
			if (out.scans == n || out.ended || last)
				return 0;
			check_signals();
		}
	});
	// Views of the rows read: no copy.
	const py::slice rows(0, static_cast<py::ssize_t>(out.scans), 1);
	out.volts = volts_a[rows];
	out.codes = codes_a[rows];
	out.times = times_a[rows];
	out.seq = seq_a[rows];
	out.flags = flags_a[rows];
	return out;
}

kyra::ScanChannel channel_of(py::handle item)
{
	if (py::isinstance<kyra::ScanChannel>(item))
		return item.cast<kyra::ScanChannel>();
	// (adc, channel[, range[, coding]]): an ADC channel.
	py::tuple t = item.cast<py::tuple>();
	if (t.size() < 2 || t.size() > 4)
		throw py::value_error("a channel is a kyra.ScanChannel or (adc, channel[, range[, coding]])");
	return kyra::ScanChannel::adc(t[0].cast<kyra::Adc>(), t[1].cast<unsigned>(),
				      t.size() > 2 ? t[2].cast<kyra::AdcRange>() : kyra::AdcRange::bipolar_10v,
				      t.size() > 3 ? t[3].cast<kyra::Coding>() : kyra::Coding::offset_binary);
}

std::unique_ptr<PyScan> start_scan(py::object self, py::iterable channels, double rate, std::uint64_t count,
				   std::uint64_t buffer, std::uint64_t watermark, kyra::Overflow overflow,
				   std::optional<kyra::ScanTrigger> trigger, std::size_t block,
				   std::optional<double> timeout)
{
	kyra::ScanSettings s;
	for (py::handle item : channels)
		s.channels.push_back(channel_of(item));
	s.rate_hz = rate;
	s.count = count;
	s.buffer = buffer;
	s.watermark = watermark;
	s.overflow = overflow;
	if (trigger)
		s.trigger = *trigger;
	if (timeout)
		duration_of(*timeout, "timeout");
	PyBoard &b = self.cast<PyBoard &>();
	auto ps = std::make_unique<PyScan>();
	ps->board_ref = self;
	ps->board = &b;
	ps->timeout = timeout;
	with_board(b, [&](kyra::Board &k) {
		ps->scan.emplace(k, s);
		return 0;
	});
	const double r = ps->scan->rate();
	ps->block = block ? block : static_cast<std::size_t>(std::max(1.0, std::floor(r / 10)));
	if (count)
		ps->block = std::min<std::size_t>(ps->block, count + s.trigger.pre_trigger);
	return ps;
}

void close_scan(PyScan &ps)
{
	with_board(*ps.board, [&](kyra::Board &) {
		ps.scan.reset();
		return 0;
	});
}

void add_scan(py::module_ &m, py::class_<PyBoard> &board)
{
	py::enum_<kyra::ScanSource>(m, "ScanSource", "What a channel of a scan samples.")
		.value("adc1", kyra::ScanSource::adc1)
		.value("adc2", kyra::ScanSource::adc2)
		.value("inputs", kyra::ScanSource::inputs, "a digital input group's 16 lines")
		.value("timer", kyra::ScanSource::timer, "the timer port's count");
	py::enum_<kyra::Overflow>(m, "Overflow", "What a full buffer does: stop the scan, or drop its oldest scan.")
		.value("stop", kyra::Overflow::stop)
		.value("drop_oldest", kyra::Overflow::drop_oldest);

	py::class_<kyra::ScanChannel>(m, "ScanChannel",
				      "One channel of a scan: kyra.ScanChannel.adc(adc, channel, range, coding),\n"
				      ".input_group(group 1-4) or .timer_count().")
		.def_static("adc", &kyra::ScanChannel::adc, "adc"_a, "channel"_a,
			    "range"_a = kyra::AdcRange::bipolar_10v, "coding"_a = kyra::Coding::offset_binary,
			    "ADC channel (0-7) of adc in range.")
		.def_static("input_group", &kyra::ScanChannel::input_group, "group"_a,
			    "Input group 1-4 (lines 16g-15 .. 16g): bit i for line 16g-15+i.")
		.def_static("timer_count", &kyra::ScanChannel::timer_count, "The timer port's count.")
		.def_readonly("source", &kyra::ScanChannel::source)
		.def_readonly("channel", &kyra::ScanChannel::channel)
		.def_readonly("range", &kyra::ScanChannel::range)
		.def_readonly("coding", &kyra::ScanChannel::coding)
		.def_property_readonly("name", &kyra::ScanChannel::name, "\"ADC1.3\", \"DI2\", \"TIMER\".")
		.def("__repr__", [](const kyra::ScanChannel &c) { return "<kyra.ScanChannel " + c.name() + ">"; });

	py::class_<kyra::ScanTrigger> trigger(m, "ScanTrigger",
		"When a scan starts keeping records: kind (ScanTrigger.Kind), line (digital\n"
		"input 1-64, the input kinds), channel (index in the scan's channels of an\n"
		"ADC channel, the analog kinds), level (volts in that channel's range),\n"
		"pre_trigger (scans kept from before the trigger).");
	py::enum_<kyra::ScanTrigger::Kind>(trigger, "Kind")
		.value("now", kyra::ScanTrigger::Kind::now, "at once")
		.value("input_high", kyra::ScanTrigger::Kind::input_high, "at a tick the line reads 1")
		.value("input_low", kyra::ScanTrigger::Kind::input_low, "at a tick the line reads 0")
		.value("input_rising", kyra::ScanTrigger::Kind::input_rising, "reads 1 after a tick it read 0")
		.value("input_falling", kyra::ScanTrigger::Kind::input_falling, "reads 0 after a tick it read 1")
		.value("analog_rising", kyra::ScanTrigger::Kind::analog_rising, "from below level to at or above")
		.value("analog_falling", kyra::ScanTrigger::Kind::analog_falling, "from at or above level to below");
	trigger.def(py::init([](kyra::ScanTrigger::Kind kind, unsigned line, unsigned channel, double level,
				std::uint64_t pre_trigger) {
			     return kyra::ScanTrigger{ kind, line, channel, level, pre_trigger };
		     }),
		     "kind"_a = kyra::ScanTrigger::Kind::now, "line"_a = 0, "channel"_a = 0, "level"_a = 0.0,
		     "pre_trigger"_a = 0)
		.def_readwrite("kind", &kyra::ScanTrigger::kind)
		.def_readwrite("line", &kyra::ScanTrigger::line)
		.def_readwrite("channel", &kyra::ScanTrigger::channel)
		.def_readwrite("level", &kyra::ScanTrigger::level)
		.def_readwrite("pre_trigger", &kyra::ScanTrigger::pre_trigger);

	py::class_<kyra::ScanStatus> status(m, "ScanStatus", "A scan's state and counts (Scan.status()).");
	py::enum_<kyra::ScanStatus::State>(status, "State")
		.value("idle", kyra::ScanStatus::State::idle)
		.value("ready", kyra::ScanStatus::State::ready)
		.value("armed", kyra::ScanStatus::State::armed, "waiting for the trigger")
		.value("running", kyra::ScanStatus::State::running)
		.value("done", kyra::ScanStatus::State::done, "the count was taken")
		.value("stopped", kyra::ScanStatus::State::stopped)
		.value("overflow", kyra::ScanStatus::State::overflow, "stopped by a full buffer");
	status.def_readonly("state", &kyra::ScanStatus::state)
		.def_readonly("taken", &kyra::ScanStatus::taken, "Scans taken.")
		.def_readonly("dropped", &kyra::ScanStatus::dropped, "Scans dropped by a full buffer.")
		.def_readonly("missed", &kyra::ScanStatus::missed, "Timer ticks not served.")
		.def_readonly("buffered", &kyra::ScanStatus::buffered, "Scans in the buffer now.")
		.def_readonly("buffer", &kyra::ScanStatus::buffer, "Buffer size in scans.")
		.def("__repr__", [](const kyra::ScanStatus &s) {
			return py::str("ScanStatus(state={}, taken={}, dropped={}, missed={}, buffered={}, buffer={})")
				.format(kyra::state_name(s.state), s.taken, s.dropped, s.missed, s.buffered, s.buffer);
		});

	py::class_<PyBlock>(m, "ScanBlock", block_doc)
		.def_readonly("volts", &PyBlock::volts)
		.def_readonly("codes", &PyBlock::codes)
		.def_readonly("times", &PyBlock::times)
		.def_readonly("seq", &PyBlock::seq)
		.def_readonly("flags", &PyBlock::flags)
		.def_readonly("lost", &PyBlock::lost)
		.def_readonly("dropped", &PyBlock::dropped)
		.def_readonly("missed", &PyBlock::missed)
		.def_readonly("ended", &PyBlock::ended)
		.def("__len__", [](const PyBlock &b) { return b.scans; })
		.def("__repr__", [](const PyBlock &b) {
			return py::str("<kyra.ScanBlock {} scans, lost {}>").format(b.scans, b.lost);
		});

	py::class_<PyScan> scan(m, "Scan", scan_doc);
	scan.def("__enter__", [](PyScan &s) -> PyScan & { return s; }, py::return_value_policy::reference_internal)
		.def("__exit__", [](PyScan &s, py::args) { close_scan(s); }, "Stops the scan (see close()).")
		.def("close", &close_scan,
		     "Stops the scan and frees the driver's buffer; later calls raise kyra.Error\n"
		     "(EBADF).  Again: nothing.")
		.def("__iter__", [](PyScan &s) -> PyScan & { return s; }, py::return_value_policy::reference_internal)
		.def("__next__",
		     [](PyScan &s) {
			     if (s.get().ended())
				     throw py::stop_iteration();
			     PyBlock b = scan_read(s, s.block, s.timeout);
			     if (b.scans == 0 && b.ended)
				     throw py::stop_iteration();
			     return b;
		     })
		.def("read", &scan_read, "scans"_a, "timeout"_a = py::none(),
		     "Reads up to scans scans (kyra.ScanBlock).  Returns once they came, once\n"
		     "the scan ended and every scan was read (block.ended), or at the timeout\n"
		     "(seconds; None: none) with those that came; kyra.TimeoutError when none\n"
		     "came.  Ctrl-C ends the wait (KeyboardInterrupt).")
		.def("stop",
		     [](PyScan &s) {
			     kyra::Scan &k = s.get();
			     with_board(*s.board, [&](kyra::Board &) {
				     k.stop();
				     return 0;
			     });
		     },
		     "Stops sampling now; what is buffered stays readable.")
		.def("status",
		     [](PyScan &s) {
			     kyra::Scan &k = s.get();
			     return with_board(*s.board, [&](kyra::Board &) { return k.status(); });
		     },
		     "The scan's state and counts (kyra.ScanStatus).")
		.def_property_readonly("rate", [](PyScan &s) { return s.get().rate(); }, "The rate set, in Hz.")
		.def_property_readonly("period", [](PyScan &s) { return seconds_of(s.get().period()); },
				       "The timer's period, in seconds.")
		.def_property_readonly("channels",
				       [](PyScan &s) { return s.get().settings().channels; },
				       "The channels, in order (kyra.ScanChannel).")
		.def_property_readonly("block", [](const PyScan &s) { return s.block; },
				       "Scans per block of the iterator.")
		.def_property_readonly("lost", [](PyScan &s) { return s.get().lost(); },
				       "Ticks missing in the sequence numbers read so far.")
		.def_property_readonly("ended", [](PyScan &s) { return s.get().ended(); },
				       "True once a read reached the end of the scan.")
		.def("__repr__", [](PyScan &s) {
			if (!s.scan)
				return std::string("<kyra.Scan closed>");
			return "<kyra.Scan " + s.board->node() + " " + std::to_string(s.scan->channels()) +
			       " channels at " + std::to_string(s.scan->rate()) + " Hz>";
		});
	scan.attr("FLAG_TRIGGER") = kyra::Scan::flag_trigger;
	scan.attr("FLAG_PRETRIGGER") = kyra::Scan::flag_pretrigger;
	scan.attr("FLAG_GAP") = kyra::Scan::flag_gap;
	scan.attr("FLAG_LATE") = kyra::Scan::flag_late;
	scan.attr("MAX_CHANNELS") = kyra::Scan::max_channels;
	scan.attr("MAX_BUFFER") = kyra::Scan::max_buffer;

	board.def("scan", &start_scan, "channels"_a, "rate"_a = 1000.0, "count"_a = 0, "buffer"_a = 0,
		  "watermark"_a = 0, "overflow"_a = kyra::Overflow::stop, "trigger"_a = py::none(), "block"_a = 0,
		  "timeout"_a = py::none(),
		  "Starts a scan (kyra.Scan): channels (kyra.ScanChannel, or (adc, channel[,\n"
		  "range[, coding]]) for an ADC channel; 1 to 16) sampled in order at each\n"
		  "tick of the board's timer at rate Hz (period in whole microseconds; the\n"
		  "rate set is scan.rate), count scans from the trigger on (0: until\n"
		  "stopped), a buffer in the driver of buffer scans (0: two seconds, 1024\n"
		  "to 65536), overflow (kyra.Overflow) for a full buffer, trigger\n"
		  "(kyra.ScanTrigger, None: at once).  The iterator reads blocks of block\n"
		  "scans (0: a tenth of a second's), each within timeout seconds (None: no\n"
		  "bound).  Use it in a with block: the scan stops at its end.");
}

// ---- Values ---------------------------------------------------------------

void add_values(py::module_ &m)
{
	py::enum_<kyra::Adc>(m, "Adc", "The two analogue-to-digital converters.")
		.value("adc1", kyra::Adc::adc1)
		.value("adc2", kyra::Adc::adc2);
	py::enum_<kyra::AdcRange>(m, "AdcRange", "ADC input ranges.")
		.value("bipolar_10v", kyra::AdcRange::bipolar_10v, "-10 V to +10 V")
		.value("bipolar_5v", kyra::AdcRange::bipolar_5v, "-5 V to +5 V")
		.value("bipolar_2v5", kyra::AdcRange::bipolar_2v5, "-2.5 V to +2.5 V")
		.value("unipolar_10v", kyra::AdcRange::unipolar_10v, "0 V to 10 V");
	py::enum_<kyra::Coding>(m, "Coding",
				"ADC result coding: offset binary counts from the bottom of the range;\n"
				"two's complement is the same code with bit 12 inverted.")
		.value("twos_complement", kyra::Coding::twos_complement)
		.value("offset_binary", kyra::Coding::offset_binary);
	py::enum_<kyra::DacRange>(m, "DacRange", "DAC output ranges (for all eight channels at once).")
		.value("bipolar_10v", kyra::DacRange::bipolar_10v, "-10 V to +10 V")
		.value("bipolar_5v", kyra::DacRange::bipolar_5v, "-5 V to +5 V")
		.value("unipolar_10v", kyra::DacRange::unipolar_10v, "0 V to 10 V");
	py::enum_<kyra::DacSetup>(m, "DacSetup", "What dac_set_range() does besides setting the range.")
		.value("start_up", kyra::DacSetup::start_up, "the start-up sequence on the first call")
		.value("ranges_only", kyra::DacSetup::ranges_only, "the range registers only");
	py::enum_<kyra::LineKind>(m, "LineKind", "How a digital line is fitted.")
		.value("none", kyra::LineKind::none)
		.value("input", kyra::LineKind::input)
		.value("output", kyra::LineKind::output);
	py::enum_<kyra::TimerMode>(m, "TimerMode",
				   "The timer's two ways of counting its 1 MHz base clock: the divider\n"
				   "and the compare period.")
		.value("divider", kyra::TimerMode::divider)
		.value("compare", kyra::TimerMode::compare);
	py::enum_<kyra::Delivery>(m, "Delivery",
				  "How counted interrupts reach the process (Board.enable_interrupts_by):\n"
				  "the node's counting read (lossless), the driver's signal SIGUSR1\n"
				  "(pending signals merge), or the first of these the driver offers.")
		.value("best", kyra::Delivery::best)
		.value("read", kyra::Delivery::read)
		.value("signal", kyra::Delivery::signal);

	py::class_<kyra::Span>(m, "Span", "The bounds of a range in volts, and one code step.")
		.def_readonly("low", &kyra::Span::low)
		.def_readonly("high", &kyra::Span::high)
		.def_readonly("step", &kyra::Span::step)
		.def("__repr__", [](const kyra::Span &s) {
			return py::str("Span(low={}, high={}, step={})").format(s.low, s.high, s.step);
		});
	m.def("span", py::overload_cast<kyra::AdcRange>(&kyra::span), "range"_a,
	      "The bounds and the code step of an ADC or DAC range (kyra.Span).");
	m.def("span", py::overload_cast<kyra::DacRange>(&kyra::span), "range"_a);
	m.def("adc_volts", &kyra::adc_volts, "range"_a, "code"_a,
	      "An offset-binary ADC code (0-8191) in volts, as the C library converts it.");
	m.def("dac_code", &kyra::dac_code, "range"_a, "volts"_a,
	      "The DAC code (0-16383) for volts in range, as the C library converts it:\n"
	      "truncated, so its voltage is up to one code step below volts.");
	m.def("dac_code_nearest", &kyra::dac_code_nearest, "range"_a, "volts"_a,
	      "The nearest DAC code (0-16383) to volts in range, within half a step.");

	py::class_<kyra::Identity>(m, "Identity", "What the driver found for a board, and what it carries.")
		.def_readonly("id_word", &kyra::Identity::id_word, "Register 0.")
		.def_readonly("serial", &kyra::Identity::serial,
			      "The five serial digits, modulo 65536 as the driver keeps them.")
		.def_readonly("bridge_port", &kyra::Identity::bridge_port, "I/O base of the PCI bridge's registers.")
		.def_readonly("board_port", &kyra::Identity::board_port, "I/O base of the board's ports.")
		.def_readonly("irq", &kyra::Identity::irq, "Interrupt line.")
		.def_readonly("adc_config", &kyra::Identity::adc_config,
			      "Bit n: ADC1 channel n fitted, bit 8+n: ADC2 channel n.")
		.def_readonly("dac_config", &kyra::Identity::dac_config, "Bit n: DAC channel n fitted.")
		.def("adc_fitted", &kyra::Identity::adc_fitted, "adc"_a, "channel"_a)
		.def("dac_fitted", &kyra::Identity::dac_fitted, "channel"_a)
		.def("__repr__", [](const kyra::Identity &i) {
			return py::str("Identity(serial={}, bridge_port={:#x}, board_port={:#x}, irq={}, "
				       "adc_config={:#06x}, dac_config={:#04x})")
				.format(i.serial, i.bridge_port, i.board_port, i.irq, i.adc_config, i.dac_config);
		});

	py::class_<kyra::SlotStatus> slot(m, "SlotStatus", "One slot as kyra.probe() finds it.");
	py::enum_<kyra::SlotStatus::State>(slot, "State")
		.value("no_node", kyra::SlotStatus::State::no_node, "the node does not exist")
		.value("no_board", kyra::SlotStatus::State::no_board, "the node exists, no board behind it")
		.value("in_use", kyra::SlotStatus::State::in_use, "a board, open in another process")
		.value("no_access", kyra::SlotStatus::State::no_access, "this user may not open it")
		.value("free", kyra::SlotStatus::State::free, "a board; identity holds what it reports");
	slot.def_readonly("slot", &kyra::SlotStatus::slot)
		.def_readonly("sysfs", &kyra::SlotStatus::sysfs,
			      "True where the driver offers sysfs (/sys/class/kyra/kyraPCI_<n>):\n"
			      "serial, ports and irq are then in identity in states in_use and\n"
			      "no_access too.")
		.def_readonly("node", &kyra::SlotStatus::node)
		.def_readonly("state", &kyra::SlotStatus::state)
		.def_readonly("identity", &kyra::SlotStatus::identity,
			      "All of it in state free; serial, ports and irq also in states in_use\n"
			      "and no_access where sysfs is True.")
		.def("__repr__", [](const kyra::SlotStatus &s) {
			return py::str("SlotStatus(slot={}, node={!r}, state={})")
				.format(s.slot, s.node, py::cast(s.state));
		});
	m.def("probe", &kyra::probe, "slot"_a, py::call_guard<py::gil_scoped_release>(),
	      "Opens slot's node for a moment, reads the identity and closes it\n"
	      "(kyra.SlotStatus).  Raises kyra.Error only for failures other than the\n"
	      "states it reports.");
	m.attr("max_boards") = kyra::max_boards;
}

} // namespace

PYBIND11_MODULE(kyra, m)
{
	m.doc() = "The KYRA-PCI data-acquisition board from Python, over its C++ API.\n\n"
		  "    import kyra\n"
		  "    with kyra.Board(0) as board:\n"
		  "        print(board.adc_read(kyra.Adc.adc1, 0, kyra.AdcRange.bipolar_10v))\n\n"
		  "See help(kyra.Board); errors are kyra.Error (an OSError) and\n"
		  "kyra.TimeoutError.";
	m.attr("__version__") = kyra::version();
	// NumPy now, not at the first block: its first import takes long
	// enough for a Ctrl-C to land in it, which then leaves NumPy half
	// imported (ImportError) instead of ending the call it interrupted.
	py::module_::import("numpy");
	add_exceptions(m);
	add_values(m);
	add_board(m);
}
