// SPDX-License-Identifier: GPL-2.0
//
// The module kyra_stack: the in-process full stack (check/stack) for the
// tests of the module kyra.  Imported with RTLD_GLOBAL before kyra (see
// conftest.py), it lends the stand-in's symbols to the driver image the
// stack loads, and its open/ioctl/close to the module kyra built with the
// same link wraps.
#include "kyra_stack.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

namespace py = pybind11;
using namespace py::literals;

namespace {

// One stack, ended by finish(): the next test's stack may start at once
// even while Python still holds this object (a failed test's traceback).
struct PyStack {
	std::unique_ptr<kyra_stack::Stack> stack;

	kyra_stack::Stack &get()
	{
		if (!stack)
			throw std::runtime_error("kyra_stack.Stack: finished");
		return *stack;
	}
};

std::unique_ptr<PyStack> start(unsigned boards, std::optional<unsigned> busy_reads)
{
	if (kyra_stack::Stack::current())
		throw std::runtime_error("kyra_stack.Stack: another stack is running");
	kyra_stack::Options options;
	options.boards.clear();
	for (unsigned n = 0; n < boards; n++) {
		kyra_board_setup s = kyra_stack::Options::default_board(n);
		if (busy_reads)
			s.busy_reads = *busy_reads;
		options.boards.push_back(s);
	}
	auto py_stack = std::make_unique<PyStack>();
	py_stack->stack = std::make_unique<kyra_stack::Stack>(options);
	if (py_stack->stack->load_result() != 0)
		throw std::runtime_error("kyra_stack.Stack: the driver's init returned " +
					 std::to_string(py_stack->stack->load_result()));
	return py_stack;
}

std::vector<std::string> finish(PyStack &s)
{
	if (!s.stack)
		return {};
	std::vector<std::string> problems = s.stack->finish();
	s.stack.reset();
	return problems;
}

} // namespace

PYBIND11_MODULE(kyra_stack, m)
{
	m.doc() = "The in-process full stack for the tests of the module kyra.";
	py::class_<PyStack>(m, "Stack",
			    "Default loopback boards on the stand-in's bus, the driver loaded.")
		.def(py::init(&start), "boards"_a = 1, "busy_reads"_a = py::none())
		.def("advance",
		     [](PyStack &s, double seconds) {
			     if (!std::isfinite(seconds) || seconds < 0)
				     throw py::value_error("seconds must be finite and >= 0");
			     s.get().advance(static_cast<uint64_t>(std::llround(seconds * 1e9)));
		     },
		     "seconds"_a, "Moves the boards' clock on: their events run, signals arrive.")
		.def("dac_output",
		     [](PyStack &s, unsigned board, unsigned channel) {
			     return kyra_dac_output_uv(&s.get().board(board), channel) / 1e6;
		     },
		     "board"_a, "channel"_a, "What a DAC output drives, in volts (the model's view).")
		.def("finish", &finish,
		     "Closes what is open, unloads the driver and returns the problems seen.");
}
