// SPDX-License-Identifier: GPL-2.0-only
/*
 * kyra scan as its users see it: the CSV and raw records it writes, its
 * messages on standard error, the progress line on a terminal only, and
 * its exit statuses (0 done, 1 a board's refusal, 2 usage, 3 a scan
 * lost).  Usage errors are the shipped tool's, with no board at all: they
 * come before the node is opened.  The rest runs stack_kyra, the tool
 * over the real driver image and board model in its own process, with
 * the inputs of stack_process.cpp: ADC1 channel n at 1.25 n V, ADC2
 * channel n at -1.25 n V.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kyra_ioctl.h"

namespace {

struct Outcome {
	int status = -1;	// exit status; -1 when killed
	std::string out, err;
};

std::string drain(int fd)
{
	std::string text;
	char buffer[4096];
	ssize_t got;
	while ((got = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<size_t>(got));
	return text;
}

// Runs program with args; standard error to a pipe, or to a terminal
// (a pseudo-terminal's slave) with tty; board: stack_process.cpp's
// KYRA_STACK settings.
Outcome run(const char *program, const std::vector<std::string> &args, bool tty = false,
	    const std::string &board = "")
{
	char errPath[] = "/tmp/kyra-tool-err-XXXXXX";
	int errFd = mkstemp(errPath);
	if (errFd < 0)
		std::abort();
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::string env0 = "KYRA_STACK=" + board;
	char *envp[] = { const_cast<char *>(env0.c_str()), nullptr };

	int master = -1, slave = -1;
	if (tty && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		std::abort();
	int outPipe[2];
	if (pipe(outPipe) != 0)
		std::abort();
	pid_t child = fork();
	if (child == 0) {
		alarm(30);	// a run that never ends fails its test
		dup2(outPipe[1], STDOUT_FILENO);
		dup2(tty ? slave : errFd, STDERR_FILENO);
		close(outPipe[0]);
		close(outPipe[1]);
		execve(program, argv.data(), envp);
		_exit(127);
	}
	close(outPipe[1]);
	if (tty)
		close(slave);
	Outcome r;
	r.out = drain(outPipe[0]);
	close(outPipe[0]);
	int wstatus;
	waitpid(child, &wstatus, 0);
	if (WIFEXITED(wstatus))
		r.status = WEXITSTATUS(wstatus);
	if (tty) {
		r.err = drain(master);	// EIO once the child's side is closed
		close(master);
	} else {
		std::ifstream in(errPath);
		std::ostringstream text;
		text << in.rdbuf();
		r.err = text.str();
	}
	close(errFd);
	unlink(errPath);
	return r;
}

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

std::vector<std::string> scan(std::vector<std::string> args)
{
	args.insert(args.begin(), "scan");
	return args;
}

TEST(ToolScan, HelpListsIt)
{
	Outcome r = run(KYRA_TOOL, { "--help" });
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("\n  scan "), std::string::npos) << r.out;
	r = run(KYRA_TOOL, { "scan", "--help" });
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("--trigger"), std::string::npos);
	EXPECT_EQ(r.err, "");
}

// Usage errors come before the node is opened: the shipped tool, with no
// board, ends with status 2 and the message, nothing on standard output.
TEST(ToolScan, UsageErrorsBeforeAnyBoard)
{
	struct Row {
		std::vector<std::string> args;
		const char *message;
	} rows[] = {
		{ scan({ "-c", "3.0" }), "kyra: '3.0': want ADC.CHANNEL (1.0 to 2.7), ADC.FIRST-LAST (1.0-7), di1 to di4 or timer\n" },
		{ scan({ "-c", "1.7-2" }), "kyra: '1.7-2': want ADC.CHANNEL" },
		{ scan({ "-c", "1.0:pm7" }), "kyra: '1.0:pm7': no ADC range 'pm7'\n" },
		{ scan({ "-c", "di5" }), "kyra: 'di5': want ADC.CHANNEL" },
		{ scan({ "--trigger", "edge" }), "kyra: 'edge': no trigger 'edge' (now, di-high, di-low, di-rising, "
						 "di-falling, ai-rising, ai-falling)\n" },
		{ scan({ "--trigger", "di-rising" }), "kyra: 'di-rising': want di-rising:LINE\n" },
		{ scan({ "--trigger", "ai-rising:0" }), "kyra: 'ai-rising:0': want ai-rising:CHANNEL-INDEX:VOLTS\n" },
		{ scan({ "--trigger", "ai-falling:0:x" }), "kyra: 'ai-falling:0:x': 'x' is not a number\n" },
		{ scan({ "--trigger", "di-high:65" }), "kyra: 'di-high:65': '65' is not a number from 0 to 64\n" },
		{ scan({ "--format", "json" }), "kyra: --format: 'csv' or 'raw', not 'json'\n" },
		{ scan({ "-n", "5", "-t", "1" }), "--count excludes --time" },
		{ scan({ "-f", "10" }), "--rate: Value 10 not in range" },
		{ scan({ "--buffer", "0" }), "--buffer: Value 0 not in range" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.args[1] + " " + row.args[2]);
		Outcome r = run(KYRA_TOOL, row.args);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

// A finite scan as CSV: the header, one row per tick with its sequence
// number and its time from the first, the inputs' volts (or codes);
// nothing on standard error when it is not a terminal.
TEST(ToolScan, CsvRowsOfEveryTick)
{
	Outcome r = run(KYRA_STACK_TOOL, scan({ "-c", "1.0-2,2.3", "-f", "1000", "-n", "20" }));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	std::vector<std::string> got = lines(r.out);
	ASSERT_EQ(got.size(), 21u) << r.out;
	EXPECT_EQ(got[0], "seq,time_s,ADC1.0,ADC1.1,ADC1.2,ADC2.3");
	for (unsigned i = 0; i < 20; i++) {
		char want[128];
		std::snprintf(want, sizeof want, "%u,%.6f,0.000000,1.250000,2.500000,-3.750000", i, i * 0.001);
		EXPECT_EQ(got[i + 1], want);
	}

	r = run(KYRA_STACK_TOOL, scan({ "-c", "1.0-2,2.3", "-n", "2", "--codes" }));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "seq,time_s,ADC1.0,ADC1.1,ADC1.2,ADC2.3\n0,0.000000,4096,4608,5120,2560\n"
			 "1,0.001000,4096,4608,5120,2560\n");

	// --time: the scans of that many seconds at the rate set.
	r = run(KYRA_STACK_TOOL, scan({ "-c", "1.1", "-f", "2000", "-t", "0.01" }));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(lines(r.out).size(), 1u + 20u);
}

// Raw: the driver's records byte for byte, one per tick.
TEST(ToolScan, RawRecords)
{
	Outcome r = run(KYRA_STACK_TOOL, scan({ "-c", "1.2,timer", "-n", "10", "--format", "raw" }));
	EXPECT_EQ(r.status, 0) << r.err;
	const size_t bytes = KYRA_SCAN_RECORD_BYTES(2);
	ASSERT_EQ(r.out.size(), 10 * bytes);
	std::uint64_t last_time = 0;
	for (size_t i = 0; i < 10; i++) {
		struct kyra_scan_record rec;
		std::memcpy(&rec, r.out.data() + i * bytes, sizeof rec);
		std::uint16_t samples[2];
		std::memcpy(samples, r.out.data() + i * bytes + sizeof rec, sizeof samples);
		EXPECT_EQ(rec.seq, i);
		EXPECT_EQ(rec.channels, 2u);
		EXPECT_EQ(rec.flags & 0xFFFF, 0u);
		if (i > 0) {
			EXPECT_EQ(rec.time_ns - last_time, 1000000u);
		}
		last_time = rec.time_ns;
		EXPECT_EQ(samples[0], 5120u);	// 2.5 V in range 0
	}
}

// Loss ends with status 3 and says what was lost: at 1 MHz a buffer of 4
// scans cannot keep up with a reader whose every look at the clock lets
// 10 us pass, whichever the policy.
TEST(ToolScan, LossIsStatusThree)
{
	Outcome r = run(KYRA_STACK_TOOL, scan({ "-c", "1.0", "-f", "1000000", "-n", "2000", "--buffer", "4",
						"--drop-oldest" }));
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_NE(r.err.find("kyra: /dev/kyraPCI_0: scan: "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(" scans dropped, 0 ticks missed, "), std::string::npos) << r.err;
	// Every row written is a tick of its own, in order; the gaps are the loss.
	std::vector<std::string> got = lines(r.out);
	ASSERT_GT(got.size(), 1u);
	long previous = -1;
	for (size_t i = 1; i < got.size(); i++) {
		long seq = std::atol(got[i].c_str());
		EXPECT_GT(seq, previous) << got[i];
		previous = seq;
	}
	EXPECT_EQ(previous, 1999);

	r = run(KYRA_STACK_TOOL, scan({ "-c", "1.0", "-f", "1000000", "-n", "2000", "--buffer", "4" }));
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_NE(r.err.find("kyra: /dev/kyraPCI_0: scan: the buffer of 4 scans filled and the scan stopped"),
		  std::string::npos)
		<< r.err;
}

// The board refuses what it cannot do: status 1, the node and the cause.
TEST(ToolScan, BoardRefusalIsStatusOne)
{
	Outcome r = run(KYRA_STACK_TOOL, scan({ "-c", "1.0", "--trigger", "di-high:40" }));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "kyra: /dev/kyraPCI_0: set up a scan: trigger line 40 is not an input: Invalid argument\n");
	EXPECT_EQ(r.out, "");

	// A converter that never gets ready: its range cannot be set at the start.
	r = run(KYRA_STACK_TOOL, scan({ "-c", "1.0", "-n", "2" }), false, "stuck=adc1");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "kyra: /dev/kyraPCI_0: start the scan: Connection timed out\n");
	EXPECT_EQ(r.out, "");
}

// On a terminal, standard error carries the progress line, rewritten in
// place and ended at the end; the rows are the same.
TEST(ToolScan, ProgressOnATerminalOnly)
{
	Outcome r = run(KYRA_STACK_TOOL, scan({ "-c", "1.0", "-n", "20" }), true);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(lines(r.out).size(), 21u);
	EXPECT_NE(r.err.find("\rscan: 20 of 20 scans, 0 dropped, 0 missed "), std::string::npos) << r.err;
	EXPECT_EQ(r.err.back(), '\n');
}

} // namespace
