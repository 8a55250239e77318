// SPDX-License-Identifier: GPL-2.0
//
// The in-process full stack: the driver's real image (driver/kyra-PCI_LNX.c,
// built unchanged against the kernel stand-in of check/kernel), its
// configuration space and ports answered by the board model
// (board/kyra_model.c), the model's clock following the stand-in's clock,
// the model's interrupt line raising the stand-in's line, and the driver's
// signals delivered to this process.  Code above the driver (the C library,
// the programs, the C++ layer, a binding) runs over it unchanged: open(),
// ioctl() and close() of a /dev/kyraPCI_ path reach the stand-in's
// character device.
//
// Use, in CMake:
//
//     add_executable(my_test my_test.cpp)
//     target_link_libraries(my_test PRIVATE KYRA-PCI_LNX GTest::gtest_main)
//     kyra_stack_link(my_test)    # the stack, the stand-in, the link wraps
//
// and in a test:
//
//     kyra_stack::Stack stack;                 // one default board, loaded
//     int fd = open("/dev/kyraPCI_0", O_RDWR); // the library's calls work
//     ...
//     stack.advance(2'000'000);                // 2 ms: timer interrupts run
//     EXPECT_EQ(kyra_dac_output_uv(&stack.board(0), 3), 2500000);
//     EXPECT_EQ(stack.finish(), std::vector<std::string>{});
//
// - One Stack at a time per process; it owns the stand-in's world while it
//   lives (kstub::world() reads it: the port trace, the log, signals).
// - Boards: Options::boards, each a struct kyra_board_setup; board n sits
//   at bridge 0xE000 + 0x100 n, ports 0xD000 + 0x100 n, line 10 + n unless
//   its setup says otherwise (Options::default_board(n) gives that setup).
// - Nodes: /dev/kyraPCI_0 .. 7 open minors 0 .. 7, as kyra-load makes
//   them; node() and no_nodes() change the table.  Any other path beginning
//   /dev/kyraPCI_ fails with ENOENT; every other path is the system's.
// - Time moves only through advance() (or whatever calls it, such as a
//   virtual clock a test links in).  Each timer event of a board runs at
//   its own time; a signal the driver sends to this process is raised in
//   it once the driver has returned, as the kernel delivers on the way
//   back to user space.  Options::loseEvery drops signals at delivery.
// - The caller is the process Options::pid (default: getpid()) with user
//   id 1000; a pid above 65535 is out of reach of the 16-bit registration
//   (give Options::pid, or register with the wide command).  The caller's whole address space counts as mapped, except
//   the first page: a null block gives EFAULT.
// - finish() (also run by the destructor) closes what is open, unloads the
//   driver and returns every problem: the stand-in's violations (leaks,
//   sleeping under a lock, ...) and accesses the model does not decode.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kyra_model.h"

namespace kyra_stack {

struct Options {
	std::vector<kyra_board_setup> boards = {default_board(0)};
	int pid = 0;			// 0: getpid()
	unsigned loseEvery = 0;		// every n-th signal is lost; 1: all
	// A read the driver makes, as the board answered it; the result is
	// what the driver sees (a fault a test injects).  bar 1 or 2.
	std::function<uint16_t(unsigned board, int bar, unsigned off,
			       uint16_t value)> onPortRead;
	// One line per call the stack serves: "open PATH FLAGS", the command's
	// name and the words it reads ("WRITE_REGISTER 1 0"), "close".
	std::function<void(const std::string &)> trace;
	const char *image = nullptr;	// the driver image; nullptr: the stack's

	static kyra_board_setup default_board(unsigned n);
};

class Stack {
public:
	explicit Stack(Options options = {});
	~Stack();
	Stack(const Stack &) = delete;
	Stack &operator=(const Stack &) = delete;

	// The running stack, or nullptr.
	static Stack *current();

	// What the driver's init returned (0: loaded).
	int load_result() const { return loadResult_; }

	// The system calls, as the link wraps route them: -1 and errno on
	// failure, as the C library returns them.
	int open(const char *path, int flags);
	int ioctl(int fd, unsigned long cmd, void *block);
	int close(int fd);
	// read() of an open node; poll(): the driver's mask for it, at once
	// (time moves only through advance()).
	ssize_t read(int fd, void *buf, size_t len);
	unsigned poll(int fd);
	bool is_node(const char *path) const;
	bool owns(int fd) const { return files_.count(fd) != 0; }

	void node(const std::string &path, unsigned minor);
	void no_nodes() { nodes_.clear(); }

	// Time in ns since the stack started.
	uint64_t now() const;
	void advance(uint64_t ns);

	kyra_board &board(unsigned n);
	int pid() const { return pid_; }
	// Signals raised in this process so far, and lost at delivery.
	unsigned long signals_delivered() const { return delivered_; }
	unsigned long signals_lost() const { return lost_; }

	std::vector<std::string> finish();

	struct Board;		// a model on the stand-in's bus
private:
	void run_until(uint64_t t);
	void deliver_signals();
	void trace_call(unsigned long cmd, const void *block);

	Options options_;
	std::vector<std::unique_ptr<Board>> boards_;
	std::map<std::string, unsigned> nodes_;
	std::map<int, void *> files_;	// fd -> the stand-in's open file
	std::vector<std::string> problems_;
	int pid_ = 0;
	int loadResult_ = 0;
	size_t signalsSeen_ = 0;
	unsigned long sent_ = 0, delivered_ = 0, lost_ = 0;
	bool finished_ = false;
	friend struct Board;
};

} // namespace kyra_stack
