// SPDX-License-Identifier: GPL-2.0-only
/*
 * The three test programs as their users see them: what they print, their
 * exit status, and the commands they send to the board.  The shipped
 * programs are run for the texts that touch no board; their stack_ copies,
 * over the real driver and board model in their own process
 * (stack_process.cpp), for everything else.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// What one run of a program leaves behind. run() fills it in, and the tests compare its parts with
// golden texts and expected command lists.
struct Outcome {
	int status = -1;	/* exit status; -1 when killed */
	std::string out;
	std::vector<std::string> trace;
};

// Reads the whole file in binary mode, so the comparisons are byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string golden(const std::string &name)
{
	return read_file(std::string(KYRA_GOLDEN_DIR) + "/" + name);
}

/* Runs program with args and the board settings in a clean environment. */
Outcome run(const char *program, const std::vector<std::string> &args, const std::string &board = "")
{
	// mkstemp replaces the six X characters in place, so this has to be a writable array and not a
	// pointer to a literal.
	char tracePath[] = "/tmp/kyra-programs-trace-XXXXXX";
	int traceFd = mkstemp(tracePath);
	if (traceFd < 0)
		std::abort();
	// Only the name is needed from here on. Closing the descriptor before the fork keeps the child
	// from inheriting it, and the file stays behind empty, so a run that writes no trace reads
	// back as no lines.
	close(traceFd);

	// These two strings are the child's whole environment, so nothing set in the caller's shell
	// can change a result. The vector must outlive envp, which only points into its strings.
	std::vector<std::string> env = { "KYRA_STACK=" + board,
					  std::string("KYRA_STACK_TRACE=") + tracePath };
	// execve takes arrays of non-const pointers that end in a null pointer, hence the casts and
	// the nullptr pushed last. The pointers refer to args and env, which stay unchanged until the
	// exec.
	std::vector<char *> argv, envp;
	argv.push_back(const_cast<char *>(program));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (const std::string &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	int pipeFds[2];
	if (pipe(pipeFds) != 0)
		std::abort();
	pid_t child = fork();
	if (child == 0) {
		// A pending alarm survives execve. If SIGALRM ends the program, the run counts as killed
		// and its status stays -1, which no test here expects.
		alarm(30);	/* a program that never ends fails its test */
		// The write end becomes standard output before both pipe descriptors are closed. Standard
		// error is not redirected, so it never shows up in Outcome::out.
		dup2(pipeFds[1], STDOUT_FILENO);
		close(pipeFds[0]);
		close(pipeFds[1]);
		execve(program, argv.data(), envp.data());
		// Reached only when execve fails. _exit skips the exit handlers and the stdio buffers
		// copied from the test process, which exit would run and flush a second time. 127 then
		// appears as the program's status.
		_exit(127);
	}
	// The parent has to drop its own write end, or the read loop below would never see end of
	// file.
	close(pipeFds[1]);
	Outcome result;
	char buffer[4096];
	ssize_t got;
	// The pipe is drained before waitpid. Waiting first could hang as soon as the output exceeds
	// what the pipe holds, with the child blocked in write and the parent blocked in wait.
	while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
		result.out.append(buffer, static_cast<size_t>(got));
	close(pipeFds[0]);
	int wstatus;
	waitpid(child, &wstatus, 0);
	// A program ended by a signal has no exit status, so the initial -1 is left in place.
	if (WIFEXITED(wstatus))
		result.status = WEXITSTATUS(wstatus);

	/* What the stack found wrong by the end (leaks, bad accesses) fails. */
	std::istringstream lines(read_file(tracePath));
	for (std::string line; std::getline(lines, line);) {
		// The compared prefix "problem: " is nine characters long. ADD_FAILURE does not return, so
		// the remaining lines are still collected and the calling test goes on with its own
		// checks. The problem line itself is kept out of the trace, where it would upset the exact
		// comparisons.
		if (line.compare(0, 9, "problem: ") == 0)
			ADD_FAILURE() << program << ": " << line;
		else
			result.trace.push_back(line);
	}
	unlink(tracePath);
	return result;
}

/* The trace lines that begin with one of the prefixes, in order. */
std::vector<std::string> only(const Outcome &r, const std::vector<std::string> &prefixes)
{
	// A prefix must end where the line ends or where a space follows, so it matches whole words:
	// "READ_REG1" would not pick up "READ_REG16 ", while "ADC1_SET_RANGE_ONE" picks up
	// "ADC1_SET_RANGE_ONE 0 2".
	std::vector<std::string> kept;
	for (const std::string &line : r.trace)
		for (const std::string &p : prefixes)
			if (line.compare(0, p.size(), p) == 0 &&
			    (line.size() == p.size() || line[p.size()] == ' ')) {
				kept.push_back(line);
				// Leaves only the prefix loop, so a line that matches several prefixes is kept
				// once.
				break;
			}
	return kept;
}

// True if at least one trace line starts with prefix, under the whole-word rule of only().
// Arguments may follow, so "open" matches an open of whatever path.
bool issued(const Outcome &r, const std::string &prefix)
{
	return !only(r, { prefix }).empty();
}

// The banner is the part of the call text before "call:", taken from the golden file so that the
// two cannot drift apart. It is initialised at start-up and has to stand above the namespace-scope
// objects that use it.
const std::string tmrBanner = golden("testTMRkyraLNX.call").substr(
	0, golden("testTMRkyraLNX.call").find("call:"));

/* ---- texts that touch no board ---- */

struct TextCase {
	const char *name;
	const char *program;
	const char *stacked;	/* the same program over the stack */
	std::vector<std::string> args;
	const char *golden;
};
// googletest finds this overload by the argument's type and prints the case name in failure
// messages, where it would otherwise dump the bytes of the struct. The other case types below have
// one for the same reason.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class Texts : public testing::TestWithParam<TextCase> {};

TEST_P(Texts, PrintedByteForByteWithStatusZeroAndNothingOpened)
{
	const TextCase &c = GetParam();
	// Both builds are held to the same golden text, so a difference between the shipped program
	// and its copy over the stack shows up here.
	for (const char *program : { c.program, c.stacked }) {
		Outcome r = run(program, c.args);
		EXPECT_EQ(r.out, golden(c.golden)) << program;
		EXPECT_EQ(r.status, 0) << program;
		// The streamed operands are evaluated only when the expectation fails, so trace[0] is read
		// only if there is a first line.
		EXPECT_TRUE(r.trace.empty()) << program << " touched the board: " << r.trace[0];
	}
}

// The cases sit on both sides of what each program accepts: four arguments are one short of the
// five that testAdcDacKYRALNX needs, and testTMRkyraLNX takes none, so one is already too many.
// The lambda turns the case name into the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Programs, Texts, testing::Values(
	TextCase{ "adcdac_no_arguments", KYRA_PROG_ADCDAC, KYRA_STACK_ADCDAC, {}, "testAdcDacKYRALNX.usage" },
	TextCase{ "adcdac_four_arguments", KYRA_PROG_ADCDAC, KYRA_STACK_ADCDAC, { "0", "0", "0", "0" }, "testAdcDacKYRALNX.usage" },
	TextCase{ "ds_no_argument", KYRA_PROG_DS, KYRA_STACK_DS, {}, "testDSkyraLNX.usage" },
	TextCase{ "tmr_one_argument", KYRA_PROG_TMR, KYRA_STACK_TMR, { "0" }, "testTMRkyraLNX.call" },
	TextCase{ "tmr_three_arguments", KYRA_PROG_TMR, KYRA_STACK_TMR, { "a", "b", "c" }, "testTMRkyraLNX.call" }),
	[](const testing::TestParamInfo<TextCase> &i) { return std::string(i.param.name); });

/* ---- open failures ---- */

struct OpenCase {
	const char *name;
	const char *program;
	std::vector<std::string> args;
	const char *board;	/* the stack's settings */
	const char *path;	/* the node the program asks for */
	std::string out;
};
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenFailure : public testing::TestWithParam<OpenCase> {};

// The trace is compared as a whole with a single open line, so a failed open must be followed by
// no command and no close.
TEST_P(OpenFailure, PrintsItsMessageAndEndsNonZero)
{
	const OpenCase &c = GetParam();
	Outcome r = run(c.program, c.args, c.board);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.trace, std::vector<std::string>{ std::string("open ") + c.path + " 0" });
}

const std::string adcdacNoBoard = "Module KYRA-PCI wasn't detected.\n";
const std::string dsNoBoard = "open error \n";

// The node name is a fixed prefix plus the first argument's character, so an empty argument asks
// for "/dev/kyraPCI_". With node=none even the default path is refused. testTMRkyraLNX takes no
// argument and asks for board 0, and its banner is already out when the open fails.
INSTANTIATE_TEST_SUITE_P(Programs, OpenFailure, testing::Values(
	OpenCase{ "adcdac_no_such_node", KYRA_STACK_ADCDAC, { "5", "0", "0", "0", "1" }, "", "/dev/kyraPCI_5", adcdacNoBoard },
	OpenCase{ "adcdac_node_refused", KYRA_STACK_ADCDAC, { "0", "0", "0", "0", "1" }, "node=none", "/dev/kyraPCI_0", adcdacNoBoard },
	OpenCase{ "adcdac_empty_sn_opens_the_bare_prefix", KYRA_STACK_ADCDAC, { "", "0", "0", "0", "1" }, "", "/dev/kyraPCI_", adcdacNoBoard },
	OpenCase{ "ds_no_such_node", KYRA_STACK_DS, { "7" }, "", "/dev/kyraPCI_7", dsNoBoard },
	OpenCase{ "ds_node_refused", KYRA_STACK_DS, { "0" }, "node=none", "/dev/kyraPCI_0", dsNoBoard },
	OpenCase{ "tmr_node_refused", KYRA_STACK_TMR, {}, "node=none", "/dev/kyraPCI_0",
		  tmrBanner + "\nModule KYRA-PCI wasn't detected.\n\n" }),
	[](const testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.name); });

/* The shipped programs on this machine, which has no node of that name. */
TEST(OpenFailure, ShippedProgramsWithoutABoard)
{
	// "Q" leads to the node /dev/kyraPCI_Q. These runs go to the machine's real /dev, so the test
	// depends on that node not existing.
	Outcome adcdac = run(KYRA_PROG_ADCDAC, { "Q", "0", "0", "0", "1" });
	EXPECT_EQ(adcdac.out, adcdacNoBoard);
	EXPECT_NE(adcdac.status, 0);
	Outcome ds = run(KYRA_PROG_DS, { "Q" });
	EXPECT_EQ(ds.out, dsNoBoard);
	EXPECT_NE(ds.status, 0);
}

/* ---- testAdcDacKYRALNX: argument conversion ---- */

struct ArgCase {
	const char *name;
	std::vector<std::string> args;
	const char *board;	/* the stack's settings */
	const char *path;	/* the node opened */
	std::string shows;	/* a line the run prints */
};
void PrintTo(const ArgCase &c, std::ostream *os) { *os << c.name; }

class AdcDacArguments : public testing::TestWithParam<ArgCase> {};

// Checks how the arguments were understood through two effects: the path that was opened and a
// line the program prints. The exit status is not checked here.
TEST_P(AdcDacArguments, ConvertedLikeScanf)
{
	const ArgCase &c = GetParam();
	Outcome r = run(KYRA_STACK_ADCDAC, c.args, c.board);
	// An ASSERT and not an EXPECT, because the next line indexes the first trace entry.
	ASSERT_FALSE(r.trace.empty());
	EXPECT_EQ(r.trace[0], std::string("open ") + c.path + " 0");
	EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
}

// Only the first character of the board argument counts, so "12" opens board 1. Numbers are read
// as far as they go: "3x" gives 3, "abc" gives 0, " +6" gives 6 and "-725e-2" gives -7.25.
INSTANTIATE_TEST_SUITE_P(Programs, AdcDacArguments, testing::Values(
	ArgCase{ "sn_first_character_only", { "3x", "0", "0", "0", "1" }, "node=/dev/kyraPCI_3", "/dev/kyraPCI_3", "channel  # = 0\n" },
	ArgCase{ "sn_12_is_board_1", { "12", "0", "0", "0", "1" }, "node=/dev/kyraPCI_1", "/dev/kyraPCI_1", "channel  # = 0\n" },
	ArgCase{ "sn_letter_used_unchanged", { "k", "0", "0", "0", "1" }, "node=/dev/kyraPCI_k", "/dev/kyraPCI_k", "channel  # = 0\n" },
	ArgCase{ "dc_trailing_characters_ignored", { "0", "3x", "0", "0", "1" }, "", "/dev/kyraPCI_0", "channel  # = 3\n" },
	ArgCase{ "dc_without_number_is_0", { "0", "abc", "0", "0", "1" }, "", "/dev/kyraPCI_0", "channel  # = 0\n" },
	ArgCase{ "dc_sign_and_spaces", { "0", " +6", "0", "0", "1" }, "", "/dev/kyraPCI_0", "channel  # = 6\n" },
	ArgCase{ "dr_trailing_characters_ignored", { "0", "0", "1x", "0", "1" }, "", "/dev/kyraPCI_0", "DAC range: +/- 5V\n" },
	ArgCase{ "ar_trailing_characters_ignored", { "0", "0", "0", "3junk", "1" }, "", "/dev/kyraPCI_0", "ADC range: 0.. 10V\n" },
	ArgCase{ "vlt_without_number_is_0", { "0", "0", "0", "0", "abc" }, "", "/dev/kyraPCI_0", "voltage = 0.000000\n" },
	ArgCase{ "vlt_trailing_unit_ignored", { "0", "0", "0", "0", "2.5V" }, "", "/dev/kyraPCI_0", "voltage = 2.500000\n" },
	ArgCase{ "vlt_negative_with_exponent", { "0", "0", "0", "0", "-725e-2" }, "", "/dev/kyraPCI_0", "voltage = -7.250000\n" },
	ArgCase{ "arguments_after_the_fifth_ignored", { "0", "1", "0", "0", "1", "junk", "9" }, "", "/dev/kyraPCI_0",
		 "channel  # = 1\nDAC range: +/- 10V\nvoltage = 1.000000\n" }),
	[](const testing::TestParamInfo<ArgCase> &i) { return std::string(i.param.name); });

/* ---- testAdcDacKYRALNX: error ends ---- */

/* The identity block of the programs' default board. */
const std::string adcdacHead =
	"\n\n==KYRA-PCI: DAC-ADC test===\n"
	"\nRID = 0x5a01 \nPLX address = 0xd000\nIO address = 0xd100\nIRQ = 0xb\nserial number = 12345\n"
	"\n==========DAC==============\n";

// One way for testAdcDacKYRALNX to stop early. Statuses 2, 3 and 4 are the DAC channel, DAC range
// and voltage errors, 5 is the ADC range error and 6 is a converter that never becomes ready.
struct EndCase {
	const char *name;
	std::vector<std::string> args;
	const char *board;	/* the stack's settings */
	std::string out;	/* everything printed */
	int status;
	bool dacWritten;	/* a DAC data word reached a channel */
	bool adcUsed;		/* a conversion was set up */
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class AdcDacErrorEnds : public testing::TestWithParam<EndCase> {};

TEST_P(AdcDacErrorEnds, PrintWhatComesFirstThenTheMessage)
{
	const EndCase &c = GetParam();
	Outcome r = run(KYRA_STACK_ADCDAC, c.args, c.board);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.status, c.status);
	// In a full DAC sequence the first WRITE_REG5 comes right after "WRITE_REG4 15". The stuck=dac
	// case expects none at all, so the program must give up on the DAC before that first word.
	EXPECT_EQ(issued(r, "WRITE_REG5"), c.dacWritten);
	// For these three statuses not even a reset may reach the DAC. Status 5 is left out because
	// the DAC has been set by then, and 6 because the wait that fails can follow a command.
	if (c.status >= 2 && c.status <= 4) {
		EXPECT_TRUE(only(r, { "WRITE_REG3", "WRITE_REG4", "WRITE_REG5" }).empty())
			<< "a DAC command before the arguments were checked";
	}
	EXPECT_EQ(issued(r, "ADC1_SET_RANGE_ONE") || issued(r, "ADC2_SET_RANGE_ONE"), c.adcUsed);
	// On these error ends the program exits without calling close, unlike the complete runs below,
	// whose last trace line is "close".
	EXPECT_FALSE(issued(r, "close")) << "the process end releases the node";
}

const std::string dacDone = "\n";	/* the empty line after the DAC is set */

// Channel n needs bit n of the configuration word: 0xff fits channels 0 to 7, so 8 fails. With
// 0xffff, 16 lies past the word, and 32 would look like channel 0 on a processor that masks shift
// counts to five bits. A nan compares false with both limits, so a plain "below or above" test
// would let it through. With adc_config=0xff01 ADC1 has channel 0 only, so its table completes
// before ADC2 gets stuck.
INSTANTIATE_TEST_SUITE_P(Programs, AdcDacErrorEnds, testing::Values(
	EndCase{ "dac_channel_not_fitted", { "0", "8", "0", "0", "1" }, "",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 8\n\nEXIT: DAC channel  # error\n\n", 2, false, false },
	EndCase{ "dac_channel_negative", { "0", "-1", "0", "0", "1" }, "dac_config=0xffff",
		 adcdacHead + "DAC configuration code = 0xffff\nchannel  # = -1\n\nEXIT: DAC channel  # error\n\n", 2, false, false },
	EndCase{ "dac_channel_beyond_the_word", { "0", "16", "0", "0", "1" }, "dac_config=0xffff",
		 adcdacHead + "DAC configuration code = 0xffff\nchannel  # = 16\n\nEXIT: DAC channel  # error\n\n", 2, false, false },
	EndCase{ "dac_channel_32_no_wrapped_shift", { "0", "32", "0", "0", "1" }, "dac_config=0xffff",
		 adcdacHead + "DAC configuration code = 0xffff\nchannel  # = 32\n\nEXIT: DAC channel  # error\n\n", 2, false, false },
	EndCase{ "dac_channel_beyond_int", { "0", "99999999999", "0", "0", "1" }, "dac_config=0xffff",
		 adcdacHead + "DAC configuration code = 0xffff\nchannel  # = 2147483647\n\nEXIT: DAC channel  # error\n\n", 2, false, false },
	EndCase{ "dac_channel_of_an_empty_board", { "0", "0", "0", "0", "1" }, "dac_config=0",
		 adcdacHead + "DAC configuration code = 0x0\nchannel  # = 0\n\nEXIT: DAC channel  # error\n\n", 2, false, false },
	EndCase{ "dac_range_3", { "0", "0", "3", "0", "1" }, "",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\n\nEXIT: DAC range error\n\n", 3, false, false },
	EndCase{ "dac_range_negative", { "0", "0", "-1", "0", "1" }, "",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\n\nEXIT: DAC range error\n\n", 3, false, false },
	EndCase{ "voltage_above_5V_range", { "0", "0", "1", "0", "5.01" }, "",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\nDAC range: +/- 5V\nvoltage = 5.010000\n\nEXIT: voltage error\n\n", 4, false, false },
	EndCase{ "voltage_below_0_10V_range", { "0", "0", "2", "0", "-0.001" }, "",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\nDAC range: 0.. 10V\nvoltage = -0.001000\n\nEXIT: voltage error\n\n", 4, false, false },
	EndCase{ "voltage_not_a_number", { "0", "0", "0", "0", "nan" }, "",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\nDAC range: +/- 10V\nvoltage = nan\n\nEXIT: voltage error\n\n", 4, false, false },
	EndCase{ "adc_range_4_after_the_dac_is_set", { "0", "0", "0", "4", "1" }, "",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\nDAC range: +/- 10V\nvoltage = 1.000000\n\n" + dacDone +
			 "\nEXIT: ADC range error\n\n", 5, true, false },
	EndCase{ "dac_never_ready", { "0", "0", "0", "0", "1" }, "stuck=dac",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\nDAC range: +/- 10V\nvoltage = 1.000000\n\n"
			 "\nEXIT: DAC busy, no ready state within 1 s\n\n", 6, false, false },
	EndCase{ "adc1_never_ready", { "0", "0", "0", "0", "1" }, "stuck=adc1",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\nDAC range: +/- 10V\nvoltage = 1.000000\n\n" + dacDone +
			 "ADC range: +/- 10V\nADC configuration code = 0xffff\n\n==========ADC1=============\nchannel #     voltage\n"
			 "\nEXIT: ADC1 busy, no ready state within 1 s\n\n", 6, true, true },
	EndCase{ "adc2_never_ready", { "0", "0", "0", "0", "1" }, "stuck=adc2,adc_config=0xff01",
		 adcdacHead + "DAC configuration code = 0xff\nchannel  # = 0\nDAC range: +/- 10V\nvoltage = 1.000000\n\n" + dacDone +
			 "ADC range: +/- 10V\nADC configuration code = 0xff01\n\n==========ADC1=============\nchannel #     voltage\n"
			 "    0         0.000000\n    1         x\n    2         x\n    3         x\n"
			 "    4         x\n    5         x\n    6         x\n    7         x\n"
			 "\n==========ADC2=============\nchannel #     voltage\n"
			 "\nEXIT: ADC2 busy, no ready state within 1 s\n\n", 6, true, true }),
	[](const testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

/* ---- testAdcDacKYRALNX: complete runs ---- */

TEST(AdcDacRun, PrintsTheIdentityAndBothTables)
{
	// The overridden rid and plx have fewer hex digits than the defaults, so the golden text also
	// fixes how short values are printed.
	Outcome r = run(KYRA_STACK_ADCDAC, { "0", "3", "0", "0", "0.0" }, "serial=77,rid=0x1c,plx=0x80");
	EXPECT_EQ(r.out, golden("testAdcDacKYRALNX.run"));
	EXPECT_EQ(r.status, 0);
	ASSERT_FALSE(r.trace.empty());
	EXPECT_EQ(r.trace.back(), "close");
}

struct DacCase {
	const char *name;
	std::vector<std::string> args;
	// The last two words carry the result. The data word is the voltage code: 0 V in +/-10 V gives
	// 8191, and the top of a range gives 16383. The final WRITE_REG5 is 144 plus the channel, so
	// channel 3 gives 147 and channel 7 gives 151.
	std::vector<std::string> writes;	/* data, function and control words */
};
void PrintTo(const DacCase &c, std::ostream *os) { *os << c.name; }

class AdcDacDacSequence : public testing::TestWithParam<DacCase> {};

TEST_P(AdcDacDacSequence, ResetClearRangesDataThenChannel)
{
	const DacCase &c = GetParam();
	Outcome r = run(KYRA_STACK_ADCDAC, c.args);
	EXPECT_EQ(r.status, 0);
	// The whole list is compared in order, so an extra, missing or swapped DAC write fails the
	// test.
	EXPECT_EQ(only(r, { "WRITE_REG3", "WRITE_REG4", "WRITE_REG5" }), c.writes);
}

/* dr 0: range registers 0x1600 and 0x2400; dr 1: 0x0600, 0x2400; dr 2: 0x0600, 0x2500. */
INSTANTIATE_TEST_SUITE_P(Programs, AdcDacDacSequence, testing::Values(
	DacCase{ "range0_channel3_0V", { "0", "3", "0", "0", "0" },
		 { "WRITE_REG4 15", "WRITE_REG5 8", "WRITE_REG3 0", "WRITE_REG4 1", "WRITE_REG5 8",
		   "WRITE_REG4 2", "WRITE_REG5 8", "WRITE_REG3 5632", "WRITE_REG4 12", "WRITE_REG5 8",
		   "WRITE_REG3 9216", "WRITE_REG4 10", "WRITE_REG5 8", "WRITE_REG3 8191", "WRITE_REG5 147" } },
	DacCase{ "range1_channel0_5V", { "0", "0", "1", "0", "5" },
		 { "WRITE_REG4 15", "WRITE_REG5 8", "WRITE_REG3 0", "WRITE_REG4 1", "WRITE_REG5 8",
		   "WRITE_REG4 2", "WRITE_REG5 8", "WRITE_REG3 1536", "WRITE_REG4 12", "WRITE_REG5 8",
		   "WRITE_REG3 9216", "WRITE_REG4 10", "WRITE_REG5 8", "WRITE_REG3 16383", "WRITE_REG5 144" } },
	DacCase{ "range2_channel7_10V", { "0", "7", "2", "0", "10" },
		 { "WRITE_REG4 15", "WRITE_REG5 8", "WRITE_REG3 0", "WRITE_REG4 1", "WRITE_REG5 8",
		   "WRITE_REG4 2", "WRITE_REG5 8", "WRITE_REG3 1536", "WRITE_REG4 12", "WRITE_REG5 8",
		   "WRITE_REG3 9472", "WRITE_REG4 10", "WRITE_REG5 8", "WRITE_REG3 16383", "WRITE_REG5 151" } }),
	[](const testing::TestParamInfo<DacCase> &i) { return std::string(i.param.name); });

// Builds the full expected command list for both converters: 2 converters times 8 channels times
// 13 lines, which is three commands with three polls each plus one result read. A channel that
// started before the previous result was read would break the order.
TEST(AdcDacRun, EachRowFinishesBeforeTheNextChannel)
{
	Outcome r = run(KYRA_STACK_ADCDAC, { "0", "0", "0", "2", "0" }, "busy=3");
	std::vector<std::string> expected;
	for (const char *adc : { "ADC1", "ADC2" }) {
		// adc[3] is the digit in "ADC1" or "ADC2". It selects the status and result registers, 7
		// and 6 for the first converter, 17 and 16 for the second.
		const char *state = adc[3] == '1' ? "READ_REG7" : "READ_REG17";
		const char *result = adc[3] == '1' ? "READ_REG6" : "READ_REG16";
		for (int n = 0; n < 8; n++) {
			std::string ch = std::to_string(n);
			/* Three busy reads per command: its own and two polls. */
			for (const std::string &cmd : { std::string(adc) + "_SET_RANGE_ONE " + ch + " 2",
							std::string(adc) + "_SET_CHANNEL_MODE " + ch + " 0 1",
							std::string(adc) + "_START" }) {
				expected.push_back(cmd);
				// With busy=3 the command's own reply uses up one busy read and the first two
				// polls the others. The third poll reports ready, which makes three state reads
				// per command.
				expected.insert(expected.end(), { state, state, state });
			}
			// The result register is read once per channel, after the poll that found the started
			// conversion ready.
			expected.push_back(result);
		}
	}
	EXPECT_EQ(only(r, { "ADC1_SET_RANGE_ONE", "ADC1_SET_CHANNEL_MODE", "ADC1_START", "READ_REG7", "READ_REG6",
			    "ADC2_SET_RANGE_ONE", "ADC2_SET_CHANNEL_MODE", "ADC2_START", "READ_REG17", "READ_REG16" }),
		  expected);
	EXPECT_EQ(r.status, 0);
}

TEST(AdcDacRun, ReadyAtOnceNeedsNoPoll)
{
	// With busy=0 the state returned by each ADC command already says ready, so the program has no
	// reason to read the status register.
	Outcome r = run(KYRA_STACK_ADCDAC, { "0", "0", "0", "0", "0" }, "busy=0");
	EXPECT_FALSE(issued(r, "READ_REG7"));
	EXPECT_FALSE(issued(r, "READ_REG17"));
	/* Only the status reads inside the library's six prepare calls. */
	EXPECT_EQ(only(r, { "READ_REG5" }).size(), 6u);
	EXPECT_EQ(r.status, 0);
}

struct RowCase {
	const char *name;
	const char *board;	/* the stack's settings */
	std::vector<std::string> args;
	std::string table;	/* from the ADC1 title to the end */
};
void PrintTo(const RowCase &c, std::ostream *os) { *os << c.name; }

class AdcDacRows : public testing::TestWithParam<RowCase> {};

TEST_P(AdcDacRows, AbsentChannelsPrintAnX)
{
	const RowCase &c = GetParam();
	Outcome r = run(KYRA_STACK_ADCDAC, c.args, c.board);
	size_t at = r.out.find("==========ADC1");
	// Must stop the test here, since substr throws when it is given npos as its start.
	ASSERT_NE(at, std::string::npos) << r.out;
	EXPECT_EQ(r.out.substr(at), c.table);
	EXPECT_EQ(r.status, 0);
}

// The low byte of the configuration word belongs to ADC1 and the high byte to ADC2, one bit per
// channel. 0x0f0f therefore fits channels 0 to 3 of both, and 0x8100 fits only channels 0 and 7 of
// ADC2. In that last case channel 7 reads 5 - 0.625 * 7 = 0.625 V, the eighth entry of adc2_mv.
INSTANTIATE_TEST_SUITE_P(Programs, AdcDacRows, testing::Values(
	RowCase{ "config_0f0f", "adc_config=0x0f0f", { "0", "0", "0", "0", "0" },
		 "==========ADC1=============\nchannel #     voltage\n"
		 "    0         0.000000\n    1         1.250000\n    2         2.500000\n    3         3.750000\n"
		 "    4         x\n    5         x\n    6         x\n    7         x\n"
		 "\n==========ADC2=============\nchannel #     voltage\n"
		 "    0         0.000000\n    1         -1.250000\n    2         -2.500000\n    3         -3.750000\n"
		 "    4         x\n    5         x\n    6         x\n    7         x\n" },
	RowCase{ "no_adc_channel", "adc_config=0", { "0", "0", "0", "0", "0" },
		 "==========ADC1=============\nchannel #     voltage\n"
		 "    0         x\n    1         x\n    2         x\n    3         x\n"
		 "    4         x\n    5         x\n    6         x\n    7         x\n"
		 "\n==========ADC2=============\nchannel #     voltage\n"
		 "    0         x\n    1         x\n    2         x\n    3         x\n"
		 "    4         x\n    5         x\n    6         x\n    7         x\n" },
	/* Range 3 (0..10 V): ADC2 input n at 5 - 0.625 n V. */
	RowCase{ "range_0_10V_adc2_only", "adc_config=0x8100,adc2_mv=5000:4375:3750:3125:2500:1875:1250:625", { "0", "0", "0", "3", "0" },
		 "==========ADC1=============\nchannel #     voltage\n"
		 "    0         x\n    1         x\n    2         x\n    3         x\n"
		 "    4         x\n    5         x\n    6         x\n    7         x\n"
		 "\n==========ADC2=============\nchannel #     voltage\n"
		 "    0         5.000000\n    1         x\n    2         x\n    3         x\n"
		 "    4         x\n    5         x\n    6         x\n    7         0.625000\n" }),
	[](const testing::TestParamInfo<RowCase> &i) { return std::string(i.param.name); });

/* ---- testDSkyraLNX ---- */

TEST(DsRun, IdentityConfigurationAndTheWalk)
{
	// "2abc" must open board 2, as only the first character of the argument is used.
	Outcome r = run(KYRA_STACK_DS, { "2abc" }, "node=/dev/kyraPCI_2,rid=0x1c");
	EXPECT_EQ(r.out, golden("testDSkyraLNX.run"));
	EXPECT_EQ(r.status, 0);
	ASSERT_FALSE(r.trace.empty());
	EXPECT_EQ(r.trace.front(), "open /dev/kyraPCI_2 0");
	EXPECT_EQ(r.trace.back(), "close");
	std::vector<std::string> walk;
	// The default board has outputs on channels 33 to 64. The walk goes from the highest down and
	// switches each one off before the next comes on, so exactly one is on during each second.
	for (int n = 64; n >= 33; n--) {
		walk.push_back("SET_DO " + std::to_string(n));
		walk.push_back("sleep 1");
		walk.push_back("CLEAR_DO " + std::to_string(n));
	}
	EXPECT_EQ(only(r, { "SET_DO", "sleep", "CLEAR_DO" }), walk);
	// 32771 is 0x8003: bit 15 plus bits 0 and 1 for the two groups of 16 that hold the default
	// inputs, channels 1 to 32.
	EXPECT_EQ(only(r, { "WRITE_REGISTER" }),
		  (std::vector<std::string>{ "WRITE_REGISTER 117 10", "WRITE_REGISTER 1 32771" }));
}

// A channel layout and the value the program must then write to register 1.
struct GroupCase {
	const char *name;
	std::string kinds;
	unsigned rsCode;
};
void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

class DsInputGroups : public testing::TestWithParam<GroupCase> {};

// Bits 0 to 3 of the value stand for channels 1-16, 17-32, 33-48 and 49-64. A bit is set as soon
// as its group holds one input, and bit 15 is set in every case.
TEST_P(DsInputGroups, Register1EnablesTheGroupsThatHoldInputs)
{
	const GroupCase &c = GetParam();
	Outcome r = run(KYRA_STACK_DS, { "0" }, "kinds=" + c.kinds);
	EXPECT_EQ(only(r, { "WRITE_REGISTER" }),
		  (std::vector<std::string>{ "WRITE_REGISTER 117 10", "WRITE_REGISTER 1 " + std::to_string(c.rsCode) }));
	EXPECT_EQ(r.status, 0);
}

// Returns base with the given channels turned into inputs. Channel n sits at index n - 1, so each
// number must lie between 1 and the length of base. base is taken by value, and the caller's
// string stays as it was.
std::string kinds(std::string base, std::initializer_list<int> inputs)
{
	for (int n : inputs)
		base[n - 1] = 'i';
	return base;
}

// Inputs 1 to 16 and 60 touch the first and last group, giving 0x8000 + 1 + 8 = 0x8009. Channels
// 16, 17, 48 and 49 lie at the group borders and need all four bits, so a border off by one
// channel would lose one.
INSTANTIATE_TEST_SUITE_P(Programs, DsInputGroups, testing::Values(
	GroupCase{ "no_inputs", std::string(64, 'o'), 0x8000 },
	GroupCase{ "nothing_fitted", std::string(64, 'x'), 0x8000 },
	GroupCase{ "inputs_1_to_16_and_60", kinds(std::string(64, 'o'), { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 60 }), 0x8009 },
	GroupCase{ "one_input_per_group_edges", kinds(std::string(64, 'x'), { 16, 17, 48, 49 }), 0x800F },
	GroupCase{ "only_channel_33", kinds(std::string(64, 'x'), { 33 }), 0x8004 },
	GroupCase{ "all_inputs", std::string(64, 'i'), 0x800F }),
	[](const testing::TestParamInfo<GroupCase> &i) { return std::string(i.param.name); });

TEST(DsRun, ConfigurationPrintOutShowsEveryKind)
{
	std::string k = std::string(64, 'x');
	k[63] = 'o';	/* channel 64 first */
	k[0] = 'i';	/* channel 1 last */
	k[8] = 'i';	/* channel 9: right after the split of the last line */
	// The print-out runs from channel 64 down to 1, 16 to a line with a gap after eight. Channel
	// 64 therefore opens the first line, and channels 9 and 1 close the two halves of the last.
	Outcome r = run(KYRA_STACK_DS, { "0" }, "kinds=" + k);
	const std::string printOut =
		"x - DS doesn't exist\n"
		" o x x x x x x x  x x x x x x x x \n"
		" x x x x x x x x  x x x x x x x x \n"
		" x x x x x x x x  x x x x x x x x \n"
		" x x x x x x x i  x x x x x x x i \n"
		"\n"
		"=======DO======= =======DI=======\n";
	EXPECT_NE(r.out.find(printOut), std::string::npos) << r.out;
}

TEST(DsRun, NoOutputsPrintsTheHeaderAndCloses)
{
	Outcome r = run(KYRA_STACK_DS, { "0" }, "kinds=" + std::string(64, 'i'));
	const std::string header = "=======DO======= =======DI=======\n";
	// Guards the subtraction below, which would wrap around for an output shorter than the header.
	ASSERT_GE(r.out.size(), header.size());
	// The header has to be the very end of the output, so no row may follow it when the board has
	// no outputs.
	EXPECT_EQ(r.out.substr(r.out.size() - header.size()), header);
	EXPECT_FALSE(issued(r, "SET_DO"));
	EXPECT_EQ(r.trace.back(), "close");
	EXPECT_EQ(r.status, 0);
}

/* ---- testTMRkyraLNX ---- */

/* The main flow's commands, the handler's timer-port reads left out. */
const std::vector<std::string> tmrCommands = {
	"open /dev/kyraPCI_0 0", "READ_REGISTER 0", "READ_SERIAL_NUMBER", "READ_RESOURCES",
	"WRITE_REGISTER 117 10",
	"REGISTER_PROCESS 4242", "WRITE_REG18 999", "WRITE_REG2 65535", "WRITE_REGISTER 1 25344",
	"WRITE_REGISTER 1 0", "WRITE_REGISTER 117 10",
	"WRITE_REG18 0", "WRITE_REG2 999", "WRITE_REGISTER 1 8960", "WRITE_REGISTER 1 0",
	"DISABLE_INTERRUPTS", "close",
};

TEST(TmrRun, CountsBothPhases)
{
	Outcome r = run(KYRA_STACK_TMR, {}, "serial=77,rid=0x1c,plx=0x80");
	EXPECT_EQ(r.out, golden("testTMRkyraLNX.run"));
	EXPECT_EQ(r.status, 0);
	std::vector<std::string> main;
	// The port reads are dropped before the ordered comparison and only counted afterwards, so
	// their position among the other commands is not checked.
	for (const std::string &line : r.trace)
		if (line != "READ_TIMER_PORT")
			main.push_back(line);
	EXPECT_EQ(main, tmrCommands);
	/* One read after the first reset, one per RDIVT signal, two after the phase. */
	EXPECT_EQ(only(r, { "READ_TIMER_PORT" }).size(), 1u + 2000u + 2u);
}

struct TmrCase {
	const char *name;
	const char *board;	/* the stack's settings */
	std::string figures;	/* from the RDIVT title to the end */
};
void PrintTo(const TmrCase &c, std::ostream *os) { *os << c.name; }

class TmrFigures : public testing::TestWithParam<TmrCase> {};

// Compares everything from the RDIVT title to the end, so both phases and the spacing between them
// are covered. The banner and identity lines before it are left to the golden run.
TEST_P(TmrFigures, CountedAndMissing)
{
	const TmrCase &c = GetParam();
	Outcome r = run(KYRA_STACK_TMR, {}, c.board);
	size_t at = r.out.find("\n=======RDIVT");
	ASSERT_NE(at, std::string::npos) << r.out;
	EXPECT_EQ(r.out.substr(at), c.figures);
	EXPECT_EQ(r.status, 0);
}

// Builds the expected text of both phases. counted and missing belong to the RDIVT phase; compared
// is the count of the TMRCMP phase, which prints no missing figure.
std::string figures(const char *counted, const char *missing, const char *compared)
{
	return std::string("\n=======RDIVT interrupts (~2 sec)========\n\ninterrupts number = ") + counted +
	       " \nmissing interrupts number = " + missing + " \n\n"
	       "\n=======TMRCMP interrupts(~2 sec)========\n\ninterrupts number = " + compared + " \n\n\n";
}

// Missing is the port's count minus the signals received. Losing every 100th of 2000 leaves 1980
// and 20 missing, and losing every one leaves 0 and 2000. A port that shows 2 too few gives 1998 -
// 2000 = -2, so the figure has to be printed as signed.
INSTANTIATE_TEST_SUITE_P(Programs, TmrFigures, testing::Values(
	TmrCase{ "every_interrupt_signalled", "", figures("2000", "0", "2000") },
	TmrCase{ "one_in_a_hundred_lost", "lose_every=100", figures("1980", "20", "1980") },
	TmrCase{ "more_signals_than_the_port_shows", "port_offset=-2", figures("2000", "-2", "2000") },
	TmrCase{ "no_signal_arrives", "lose_every=1", figures("0", "2000", "0") },
	TmrCase{ "widest_process_id_that_fits", "pid=65535", figures("2000", "0", "2000") }),
	[](const testing::TestParamInfo<TmrCase> &i) { return std::string(i.param.name); });

TEST(TmrRun, RefusesAProcessIdWiderThan16Bits)
{
	Outcome r = run(KYRA_STACK_TMR, {}, "pid=65536");
	// The process id travels to the board in one 16-bit word, where 65536 would arrive as 0. The
	// program must notice this after its banner and before it opens the node, so neither command
	// may appear in the trace.
	EXPECT_EQ(r.out, tmrBanner + "\nEXIT: process id 65536 does not fit in 16 bits, "
				     "the board's signal cannot be registered for it\n\n");
	EXPECT_NE(r.status, 0);
	EXPECT_FALSE(issued(r, "REGISTER_PROCESS"));
	EXPECT_FALSE(issued(r, "open"));
}

} // namespace
