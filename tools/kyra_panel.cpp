// SPDX-License-Identifier: GPL-2.0
//
// kyra panel: a local web page that shows and drives one board.
//
// One thread (the worker) owns the kyra::Board: it samples the ADC
// channels, the input lines and the interrupt rate at the update rate,
// publishes each snapshot as one JSON text, and runs the changes the page
// asks for (DAC, output lines, timer) between two snapshots, so that the
// commands of two operations never interleave on the node.  The ADC
// channels come from a scan (kyra::Scan, 200 scans a second, paced by the
// board's timer): each snapshot carries the scans since the one before,
// so the plot shows every one.  While the page runs the timer for its
// interrupt rate, the timer is the page's and the channels are polled at
// the update rate instead.  The HTTP side
// (cpp-httplib, Debian's libcpp-httplib-dev) serves the page, its script
// and style (built into the program: nothing is fetched from elsewhere),
// the snapshots as server-sent events, and the changes as POST requests.
//
// Who may drive the board: the server binds 127.0.0.1 unless told
// otherwise, and every request must carry the token printed at start (in
// the URL's query, or the X-Kyra-Token header, which changes must use); a
// request whose Host is not a loopback name or the bound address (DNS
// rebinding), whose Origin is not the panel's own, or that a browser marks
// as cross-site is refused before any handler runs; the page may not be
// framed.  So no other page the user visits can set an output.
//
// A node held by another process, or no board at all, is shown on the page
// and retried every second; nothing is driven meanwhile.
#include "kyra_tool.hpp"

#ifdef KYRA_HAVE_HTTPLIB

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <thread>
#include <vector>

#include <httplib.h>
#include <kyra/kyra.hpp>

#include "panel_assets.h"

namespace kyra_tool {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The plot's scan: every fitted ADC channel at this rate, continuous, the
// oldest scans dropped should the worker fall behind by two seconds.
constexpr double kScanRate = 200;

struct PanelArgs {
	int board = 0;
	std::string bind = "127.0.0.1";
	int port = 8040;
	double rate = 10;
	std::string token;
};

// ---- JSON text ----------------------------------------------------------

// Appends JSON values; the caller writes the punctuation between them.
struct Json {
	std::string text;

	Json &raw(const char *s)
	{
		text += s;
		return *this;
	}
	Json &str(const std::string &s)
	{
		text += '"';
		for (unsigned char c : s) {
			if (c == '"' || c == '\\') {
				text += '\\';
				text += static_cast<char>(c);
			} else if (c < 0x20) {
				char esc[8];
				std::snprintf(esc, sizeof(esc), "\\u%04x", c);
				text += esc;
			} else {
				text += static_cast<char>(c);
			}
		}
		text += '"';
		return *this;
	}
	Json &key(const char *k)
	{
		if (!text.empty() && text.back() != '{' && text.back() != '[')
			text += ',';
		str(k);
		text += ':';
		return *this;
	}
	Json &num(double v, const char *fmt = "%.6g")
	{
		if (!std::isfinite(v))
			return raw("null");
		char b[32];
		std::snprintf(b, sizeof(b), fmt, v);
		text += b;
		return *this;
	}
	Json &boolean(bool v) { return raw(v ? "true" : "false"); }
	Json &comma()
	{
		text += ',';
		return *this;
	}
};

// ---- ranges as the page names them ---------------------------------------

// A range by its name (pm10, pm5, pm2.5, 0-10) in the tools' table; the
// page sends names, not the commands' numbers.
template <class Range>
const Range *find_range(const std::map<std::string, Range> &table, const std::string &name)
{
	auto r = table.find(name);
	return r != table.end() && name == range_name(r->second) ? &r->second : nullptr;
}

// ---- the worker: the one thread that touches the board -------------------

// A change the page asked for, run by the worker between two snapshots.
// It returns an empty text when done, else what went wrong.
using Change = std::function<std::string(kyra::Board &)>;

class Worker {
public:
	Worker(unsigned slot, double rate) : slot_(slot), period_(std::chrono::duration_cast<Clock::duration>(
								   std::chrono::duration<double>(1.0 / rate)))
	{
		publish();
	}

	void run();
	void stop()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
		changed_.notify_all();
	}
	bool stopping() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return stopping_;
	}

	// Runs change on the worker; its result, or why it did not run.
	std::string submit(Change change);

	// The newest snapshot and its number, once it is newer than after (or
	// after timeout; then possibly the same one).  Null when stopping.
	std::shared_ptr<const std::string> snapshot(std::uint64_t after, std::uint64_t &number,
						    Clock::duration timeout);

	// -- changes (each runs on the worker) --
	std::string set_dac(unsigned channel, double volts);
	std::string set_dac_range(kyra::DacRange range);
	std::string set_adc_range(kyra::AdcRange range);
	std::string set_line(unsigned line, bool level);
	std::string set_timer(double hz);

private:
	struct Job {
		Change change;
		std::promise<std::string> done;
	};

	void try_open();
	void drop_board(const kyra::Error &e);
	void run_jobs();
	void start_scan();
	void read_scan();
	void sample();
	void publish();

	const unsigned slot_;
	const Clock::duration period_;
	const Clock::time_point start_ = Clock::now();

	// mutex_ guards the jobs, the snapshot and stopping_; everything
	// below it belongs to the worker thread alone.
	mutable std::mutex mutex_;
	std::condition_variable changed_;
	std::deque<Job> jobs_;
	std::shared_ptr<const std::string> snapshot_;
	std::uint64_t number_ = 0;
	bool stopping_ = false;

	std::optional<kyra::Board> board_;
	// Declared after the board: destroyed (stopped) before it.
	std::optional<kyra::Scan> scan_;
	std::vector<double> scan_volts_;
	std::vector<std::int64_t> scan_times_;
	std::vector<double> plot_;		// scans since the last snapshot, rows of channels
	std::vector<double> plot_t_;		// their times, seconds since the panel's start
	std::uint64_t scan_dropped_ = 0;
	std::string node_ = "/dev/kyraPCI_" + std::to_string(slot_);
	std::string status_ = "opening";
	bool held_ = false;
	Clock::time_point next_open_{};
	std::string last_error_;

	kyra::LineMap outputs_{}, inputs_{};
	std::uint64_t in_levels_ = 0;
	std::uint64_t out_levels_ = 0, out_known_ = 0;	// as this panel wrote them

	kyra::AdcRange adc_range_ = kyra::AdcRange::bipolar_10v;
	struct AdcValue {
		kyra::Adc adc;
		unsigned channel;
		std::uint16_t code;
		double volts;
	};
	std::vector<AdcValue> adc_;

	// The DAC's range as this panel set it (none until its first write:
	// opening the panel changes no output), and the codes it wrote.
	std::optional<kyra::DacRange> dac_range_;
	kyra::DacRange dac_range_wanted_ = kyra::DacRange::bipolar_10v;
	std::array<std::optional<std::uint16_t>, 8> dac_codes_{};

	double timer_hz_ = 0;	// as set; 0 while stopped
	double irq_rate_ = 0;
	std::uint16_t timer_count_ = 0;
	std::uint64_t irq_window_count_ = 0;
	Clock::time_point irq_window_start_{};
};

void Worker::drop_board(const kyra::Error &e)
{
	scan_.reset();
	board_.reset();
	status_ = e.what();
	held_ = false;
	timer_hz_ = 0;
	dac_range_.reset();
	dac_codes_ = {};
	out_known_ = 0;
	next_open_ = Clock::now() + 1s;
}

void Worker::try_open()
{
	if (Clock::now() < next_open_)
		return;
	try {
		board_.emplace(slot_);
		outputs_ = board_->output_map();
		inputs_ = board_->input_map();
		status_ = "open";
		held_ = false;
		start_scan();
	} catch (const kyra::Error &e) {
		int err = e.code().value();
		bool held = e.code().category() == std::generic_category() && (err == EBUSY || err == EPERM);
		drop_board(e);
		held_ = held;
		if (held)
			status_ = node_ + " is held by another process: this panel drives nothing until it is free";
	}
}

std::string Worker::submit(Change change)
{
	std::future<std::string> result;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (stopping_)
			return "the panel is stopping";
		jobs_.push_back(Job{ std::move(change), {} });
		result = jobs_.back().done.get_future();
	}
	if (result.wait_for(5s) != std::future_status::ready)
		return "the board did not answer within 5 s";
	return result.get();
}

void Worker::run_jobs()
{
	std::deque<Job> jobs;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		jobs.swap(jobs_);
	}
	for (Job &job : jobs) {
		std::string err;
		if (!board_) {
			err = held_ ? node_ + " is held by another process" : status_;
		} else {
			try {
				err = job.change(*board_);
			} catch (const kyra::Error &e) {
				err = e.what();
				if (e.code() == std::errc::no_such_device)
					drop_board(e);
			}
		}
		if (!err.empty())
			last_error_ = err;
		job.done.set_value(err);
	}
}

// The plot's scan of every fitted ADC channel in the range chosen.  A
// driver or board without scans leaves the panel polling.
void Worker::start_scan()
{
	scan_.reset();
	kyra::ScanSettings s;
	const kyra::Identity &id = board_->identity();
	for (kyra::Adc adc : { kyra::Adc::adc1, kyra::Adc::adc2 })
		for (unsigned ch = 0; ch < 8; ch++)
			if (id.adc_fitted(adc, ch))
				s.channels.push_back(kyra::ScanChannel::adc(adc, ch, adc_range_));
	if (s.channels.empty() || s.channels.size() > kyra::Scan::max_channels)
		return;
	s.rate_hz = kScanRate;
	s.overflow = kyra::Overflow::drop_oldest;
	try {
		scan_.emplace(*board_, s);
	} catch (const kyra::Error &e) {
		last_error_ = std::string("polling the channels: no scan: ") + e.what();
		return;
	}
	const std::size_t rows = static_cast<std::size_t>(kScanRate);	// a second's worth
	scan_volts_.assign(rows * s.channels.size(), 0);
	scan_times_.assign(rows, 0);
}

// Every scan buffered now: the newest are the numbers shown, all of them
// go to the plot.
void Worker::read_scan()
{
	const std::size_t n = scan_->channels(), rows = scan_times_.size();
	kyra::ScanData d;
	d.volts = scan_volts_.data();
	d.time_ns = scan_times_.data();
	const std::int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
		start_.time_since_epoch()).count();
	for (;;) {
		kyra::ScanBlock b;
		try {
			b = scan_->read(d, rows, kyra::Scan::Duration::zero());
		} catch (const kyra::TimeoutError &) {
			break;	// nothing buffered
		}
		scan_dropped_ = b.dropped + b.missed;
		for (std::size_t r = 0; r < b.scans; r++) {
			plot_t_.push_back((scan_times_[r] - start_ns) * 1e-9);
			plot_.insert(plot_.end(), scan_volts_.begin() + r * n, scan_volts_.begin() + (r + 1) * n);
		}
		if (b.scans) {
			const double *last = &scan_volts_[(b.scans - 1) * n];
			for (std::size_t c = 0; c < n && c < adc_.size(); c++) {
				adc_[c].volts = last[c];
				adc_[c].code = static_cast<std::uint16_t>(
					std::lround((last[c] - kyra::span(adc_range_).low) / kyra::span(adc_range_).step));
			}
		}
		if (b.scans < rows || b.ended)
			break;
	}
}

std::string Worker::set_dac(unsigned channel, double volts)
{
	if (!board_->identity().dac_fitted(channel))
		return "DAC channel " + std::to_string(channel) + " is not fitted";
	kyra::Span s = kyra::span(dac_range_wanted_);
	if (!(volts >= s.low && volts <= s.high))
		return "DAC channel " + std::to_string(channel) + ": " + std::to_string(volts) + " V is outside " +
		       range_name(dac_range_wanted_);
	if (dac_range_ != dac_range_wanted_) {
		board_->dac_set_range(dac_range_wanted_, kyra::DacSetup::ranges_only);
		dac_range_ = dac_range_wanted_;
	}
	std::uint16_t code = kyra::dac_code(*dac_range_, volts);
	board_->dac_write_code(channel, code);
	dac_codes_[channel] = code;
	return {};
}

std::string Worker::set_dac_range(kyra::DacRange range)
{
	dac_range_wanted_ = range;
	// Channels this panel set keep their codes: their volts follow the range.
	if (dac_range_) {
		board_->dac_set_range(range, kyra::DacSetup::ranges_only);
		dac_range_ = range;
	}
	return {};
}

std::string Worker::set_adc_range(kyra::AdcRange range)
{
	adc_range_ = range;
	if (scan_)
		start_scan();
	return {};
}

std::string Worker::set_line(unsigned line, bool level)
{
	if (!outputs_[line - 1])
		return "line " + std::to_string(line) + " is not an output";
	board_->write_line(line, level);
	std::uint64_t bit = std::uint64_t{ 1 } << (line - 1);
	out_known_ |= bit;
	out_levels_ = level ? out_levels_ | bit : out_levels_ & ~bit;
	return {};
}

std::string Worker::set_timer(double hz)
{
	if (hz <= 0) {
		if (timer_hz_ > 0) {
			board_->stop_timer();
			board_->disable_interrupts();
		}
		timer_hz_ = 0;
		irq_rate_ = 0;
		if (!scan_)
			start_scan();	// the timer is the plot's again
		return {};
	}
	scan_.reset();	// the timer is the page's: the channels are polled
	if (!board_->interrupts_enabled())
		board_->enable_interrupts_by(kyra::Delivery::best);
	timer_hz_ = board_->start_timer(hz);
	irq_window_start_ = Clock::now();
	irq_window_count_ = 0;
	irq_rate_ = 0;
	return {};
}

void Worker::sample()
{
	const kyra::Identity &id = board_->identity();
	if (scan_) {
		if (adc_.size() != scan_->channels()) {
			adc_.clear();
			for (const kyra::ScanChannel &c : scan_->settings().channels)
				adc_.push_back({ c.source == kyra::ScanSource::adc2 ? kyra::Adc::adc2 : kyra::Adc::adc1,
						 c.channel, 0, NAN });
		}
		read_scan();
	} else {
		adc_.clear();
		for (kyra::Adc adc : { kyra::Adc::adc1, kyra::Adc::adc2 })
			for (unsigned ch = 0; ch < 8; ch++)
				if (id.adc_fitted(adc, ch)) {
					std::uint16_t code = board_->adc_read_code(adc, ch, adc_range_);
					adc_.push_back({ adc, ch, code, kyra::adc_volts(adc_range_, code) });
				}
		plot_t_.push_back(std::chrono::duration<double>(Clock::now() - start_).count());
		for (const AdcValue &a : adc_)
			plot_.push_back(a.volts);
	}
	in_levels_ = 0;
	for (unsigned g = 1; g <= 4; g++) {
		bool any = false;
		for (unsigned i = 0; i < 16; i++)
			any = any || inputs_[16 * (g - 1) + i];
		if (any)
			in_levels_ |= std::uint64_t{ board_->read_group(g) } << (16 * (g - 1));
	}
	if (timer_hz_ > 0) {
		// The rate over the last second or so, from the interrupts counted.
		irq_window_count_ += board_->count_interrupts(kyra::Board::Duration::zero());
		timer_count_ = board_->timer_count();
		auto elapsed = std::chrono::duration<double>(Clock::now() - irq_window_start_).count();
		if (elapsed >= 1.0) {
			irq_rate_ = irq_window_count_ / elapsed;
			irq_window_count_ = 0;
			irq_window_start_ = Clock::now();
		}
	}
}

void Worker::publish()
{
	Json j;
	j.raw("{");
	j.key("t").num(std::chrono::duration<double>(Clock::now() - start_).count(), "%.4f");
	j.key("version").str(kyra::version());
	j.key("node").str(node_);
	j.key("open").boolean(board_.has_value());
	j.key("held").boolean(held_);
	j.key("status").str(status_);
	j.key("error").str(last_error_);
	if (board_) {
		const kyra::Identity &id = board_->identity();
		char hex[8];
		j.key("identity").raw("{");
		std::snprintf(hex, sizeof(hex), "0x%04x", id.id_word);
		j.key("id_word").str(hex);
		j.key("serial").num(id.serial, "%.0f");
		std::snprintf(hex, sizeof(hex), "0x%04x", id.bridge_port);
		j.key("bridge_port").str(hex);
		std::snprintf(hex, sizeof(hex), "0x%04x", id.board_port);
		j.key("board_port").str(hex);
		j.key("irq").num(id.irq, "%.0f");
		std::snprintf(hex, sizeof(hex), "0x%04x", id.adc_config);
		j.key("adc_config").str(hex);
		std::snprintf(hex, sizeof(hex), "0x%04x", id.dac_config);
		j.key("dac_config").str(hex);
		j.raw("}");

		j.key("adc").raw("{");
		j.key("source").str(scan_ ? "scan" : "polled");
		j.key("rate").num(scan_ ? scan_->rate() : 0);
		j.key("lost").num(static_cast<double>(scan_dropped_), "%.0f");
		j.key("range").str(range_name(adc_range_));
		j.key("step").num(kyra::span(adc_range_).step);
		j.key("channels").raw("[");
		for (const AdcValue &a : adc_) {
			if (j.text.back() != '[')
				j.comma();
			j.raw("{");
			j.key("name").str("ADC" + std::to_string(static_cast<int>(a.adc)) + "." + std::to_string(a.channel));
			j.key("code").num(a.code, "%.0f");
			j.key("v").num(a.volts);
			j.raw("}");
		}
		// The points for the plot since the last snapshot: [t, v0, v1, ...].
		j.raw("]");
		j.key("points").raw("[");
		const std::size_t n = adc_.size();
		for (std::size_t r = 0; n && r < plot_t_.size(); r++) {
			if (r)
				j.comma();
			j.raw("[").num(plot_t_[r], "%.4f");
			for (std::size_t c = 0; c < n && r * n + c < plot_.size(); c++)
				j.comma().num(plot_[r * n + c], "%.5g");
			j.raw("]");
		}
		j.raw("]}");
		plot_.clear();
		plot_t_.clear();

		j.key("dac").raw("{");
		j.key("range").str(range_name(dac_range_ ? *dac_range_ : dac_range_wanted_));
		kyra::Span s = kyra::span(dac_range_ ? *dac_range_ : dac_range_wanted_);
		j.key("low").num(s.low);
		j.key("high").num(s.high);
		j.key("step").num(s.step);
		j.key("channels").raw("[");
		for (unsigned ch = 0; ch < 8; ch++) {
			if (ch)
				j.comma();
			j.raw("{");
			j.key("ch").num(ch, "%.0f");
			j.key("fitted").boolean(id.dac_fitted(ch));
			if (dac_codes_[ch]) {
				j.key("code").num(*dac_codes_[ch], "%.0f");
				j.key("v").num(s.low + *dac_codes_[ch] * s.step);
			}
			j.raw("}");
		}
		j.raw("]}");

		// One character per line, line 1 first: i input, o output, - none;
		// levels 0/1, '?' for an output this panel has not written.
		std::string kinds(64, '-'), in(64, '0'), out(64, '?');
		for (unsigned i = 0; i < 64; i++) {
			std::uint64_t bit = std::uint64_t{ 1 } << i;
			kinds[i] = outputs_[i] ? 'o' : inputs_[i] ? 'i' : '-';
			in[i] = in_levels_ & bit ? '1' : '0';
			if (out_known_ & bit)
				out[i] = out_levels_ & bit ? '1' : '0';
		}
		j.key("lines").raw("{");
		j.key("kind").str(kinds);
		j.key("in").str(in);
		j.key("out").str(out);
		j.raw("}");

		j.key("timer").raw("{");
		j.key("hz").num(timer_hz_);
		j.key("irq_rate").num(irq_rate_, "%.1f");
		j.key("count").num(timer_count_, "%.0f");
		j.key("via").str(board_->interrupt_source());
		j.raw("}");
	}
	j.raw("}");

	auto text = std::make_shared<const std::string>(std::move(j.text));
	std::lock_guard<std::mutex> lock(mutex_);
	snapshot_ = std::move(text);
	number_++;
	changed_.notify_all();
}

std::shared_ptr<const std::string> Worker::snapshot(std::uint64_t after, std::uint64_t &number,
						    Clock::duration timeout)
{
	std::unique_lock<std::mutex> lock(mutex_);
	changed_.wait_for(lock, timeout, [&] { return stopping_ || number_ > after; });
	if (stopping_)
		return nullptr;
	number = number_;
	return snapshot_;
}

void Worker::run()
{
	auto next = Clock::now();
	while (!stopping()) {
		if (!board_)
			try_open();
		run_jobs();
		if (board_) {
			try {
				sample();
			} catch (const kyra::Error &e) {
				last_error_ = e.what();
				if (e.code() == std::errc::no_such_device || e.code() == std::errc::bad_file_descriptor)
					drop_board(e);
			}
		}
		publish();
		next += period_;
		auto now = Clock::now();
		if (next < now)
			next = now;	// fell behind: no burst to catch up
		// Wait for the next tick, or sooner for a change to run.
		std::unique_lock<std::mutex> lock(mutex_);
		changed_.wait_until(lock, next, [&] { return stopping_ || !jobs_.empty(); });
	}
	scan_.reset();
	if (board_ && timer_hz_ > 0) {
		try {
			board_->stop_timer();
		} catch (const kyra::Error &) {
			// closing below disables the rest
		}
	}
	board_.reset();
	// Jobs that came in while stopping.
	std::lock_guard<std::mutex> lock(mutex_);
	for (Job &job : jobs_)
		job.done.set_value("the panel is stopping");
	jobs_.clear();
}

// ---- the HTTP side -----------------------------------------------------

std::string random_token()
{
	unsigned char bytes[24];
	std::size_t got = 0;
	while (got < sizeof(bytes)) {
		ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			throw std::system_error(errno, std::generic_category(), "getrandom");
		got += static_cast<std::size_t>(n);
	}
	std::string hex;
	for (unsigned char b : bytes) {
		char two[3];
		std::snprintf(two, sizeof(two), "%02x", b);
		hex += two;
	}
	return hex;
}

// Compares in time independent of where the texts differ.
bool same_secret(const std::string &a, const std::string &b)
{
	if (a.size() != b.size())
		return false;
	unsigned char diff = 0;
	for (std::size_t i = 0; i < a.size(); i++)
		diff |= static_cast<unsigned char>(a[i] ^ b[i]);
	return diff == 0;
}

// The host name of a Host header ("127.0.0.1:8040", "[::1]:8040").
std::string host_name(const std::string &host)
{
	if (!host.empty() && host[0] == '[')
		return host.substr(0, host.find(']') + 1);
	return host.substr(0, host.find(':'));
}

class Guard {
public:
	Guard(std::string token, std::string bind) : token_(std::move(token)), bind_(std::move(bind)) {}

	// Empty when req may go on, else why it is refused.
	std::string refusal(const httplib::Request &req) const
	{
		const std::string host = req.get_header_value("Host");
		const std::string name = host_name(host);
		if (name != "127.0.0.1" && name != "localhost" && name != "[::1]" && name != bind_ &&
		    !(bind_.find(':') != std::string::npos && name == "[" + bind_ + "]"))
			return "host '" + host + "' is not this panel's";
		if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host)
			return "requests from another origin are refused";
		if (req.get_header_value("Sec-Fetch-Site") == "cross-site")
			return "cross-site requests are refused";
		std::string given = req.get_header_value("X-Kyra-Token");
		if (given.empty() && req.method == "GET")
			given = req.get_param_value("token");
		if (!same_secret(given, token_))
			return req.method == "GET" ? "a token is needed: open the URL kyra panel printed"
						   : "a change needs the token in the X-Kyra-Token header";
		return {};
	}

	const std::string &token() const { return token_; }

private:
	const std::string token_;
	const std::string bind_;
};

void no_store(httplib::Response &res)
{
	res.set_header("Cache-Control", "no-store");
	res.set_header("X-Content-Type-Options", "nosniff");
	res.set_header("Referrer-Policy", "no-referrer");
	res.set_header("X-Frame-Options", "DENY");
	res.set_header("Content-Security-Policy",
		       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'");
}

// A change's answer: 200 "ok" or 400/409 with the reason.
void answer(httplib::Response &res, const std::string &err, int status = 400)
{
	res.status = err.empty() ? 200 : status;
	res.set_content(err.empty() ? "ok\n" : err + "\n", "text/plain");
}

bool parse_number(const std::string &text, double &v)
{
	char *end = nullptr;
	errno = 0;
	v = std::strtod(text.c_str(), &end);
	return !text.empty() && *end == '\0' && errno != ERANGE && std::isfinite(v);
}

bool parse_index(const std::string &text, unsigned low, unsigned high, unsigned &v)
{
	double d;
	if (!parse_number(text, d) || d != std::floor(d) || d < low || d > high)
		return false;
	v = static_cast<unsigned>(d);
	return true;
}

void routes(httplib::Server &srv, Worker &worker, const Guard &guard, std::atomic<int> &streams)
{
	srv.set_pre_routing_handler([&guard](const httplib::Request &req, httplib::Response &res) {
		no_store(res);
		std::string why = guard.refusal(req);
		if (why.empty())
			return httplib::Server::HandlerResponse::Unhandled;
		res.status = 403;
		res.set_content("kyra panel: " + why + "\n", "text/plain");
		return httplib::Server::HandlerResponse::Handled;
	});

	for (const PanelAsset *a = panel_assets; a->name; a++) {
		std::string path = std::string("/") + (std::strcmp(a->name, "index.html") == 0 ? "" : a->name);
		srv.Get(path, [a, &guard](const httplib::Request &, httplib::Response &res) {
			std::string body(reinterpret_cast<const char *>(a->data), a->size);
			// The page's links carry the token (hexadecimal: nothing to escape).
			for (std::size_t at; (at = body.find("@TOKEN@")) != std::string::npos;)
				body.replace(at, 7, guard.token());
			res.set_content(body, a->type);
		});
	}

	srv.Get("/api/state", [&worker](const httplib::Request &, httplib::Response &res) {
		std::uint64_t n;
		auto s = worker.snapshot(0, n, 0s);
		res.set_content(s ? *s : std::string("{}"), "application/json");
	});

	// Server-sent events: each snapshot as it is published.
	srv.Get("/events", [&worker, &streams](const httplib::Request &, httplib::Response &res) {
		if (++streams > 4) {
			streams--;
			res.status = 503;
			res.set_content("kyra panel: too many live pages open\n", "text/plain");
			return;
		}
		auto last = std::make_shared<std::uint64_t>(0);
		res.set_chunked_content_provider(
			"text/event-stream",
			[&worker, last](std::size_t, httplib::DataSink &sink) {
				std::uint64_t n = *last;
				auto s = worker.snapshot(*last, n, 2s);
				if (!s)
					return false;
				std::string event = n == *last ? std::string(": idle\n\n") : "data: " + *s + "\n\n";
				*last = n;
				return sink.write(event.data(), event.size());
			},
			[&streams](bool) { streams--; });
	});

	srv.Post("/api/dac", [&worker](const httplib::Request &req, httplib::Response &res) {
		unsigned ch;
		double v;
		if (!parse_index(req.get_param_value("channel"), 0, 7, ch) || !parse_number(req.get_param_value("volts"), v))
			return answer(res, "want channel=0-7 and volts=NUMBER");
		answer(res, worker.submit([&worker, ch, v](kyra::Board &) { return worker.set_dac(ch, v); }), 409);
	});
	srv.Post("/api/dac-range", [&worker](const httplib::Request &req, httplib::Response &res) {
		const kyra::DacRange *r = find_range(dac_ranges, req.get_param_value("range"));
		if (!r)
			return answer(res, "want range=pm10, pm5 or 0-10");
		kyra::DacRange range = *r;
		answer(res, worker.submit([&worker, range](kyra::Board &) { return worker.set_dac_range(range); }), 409);
	});
	srv.Post("/api/adc-range", [&worker](const httplib::Request &req, httplib::Response &res) {
		const kyra::AdcRange *r = find_range(adc_ranges, req.get_param_value("range"));
		if (!r)
			return answer(res, "want range=pm10, pm5, pm2.5 or 0-10");
		kyra::AdcRange range = *r;
		answer(res, worker.submit([&worker, range](kyra::Board &) { return worker.set_adc_range(range); }), 409);
	});
	srv.Post("/api/line", [&worker](const httplib::Request &req, httplib::Response &res) {
		unsigned line, level;
		if (!parse_index(req.get_param_value("line"), 1, 64, line) ||
		    !parse_index(req.get_param_value("level"), 0, 1, level))
			return answer(res, "want line=1-64 and level=0|1");
		answer(res, worker.submit([&worker, line, level](kyra::Board &) { return worker.set_line(line, level); }),
		       409);
	});
	srv.Post("/api/timer", [&worker](const httplib::Request &req, httplib::Response &res) {
		double hz;
		if (!parse_number(req.get_param_value("hz"), hz) || hz < 0 || hz > 1e6)
			return answer(res, "want hz=0 (stop) or 15.26-1000000");
		answer(res, worker.submit([&worker, hz](kyra::Board &) { return worker.set_timer(hz); }), 409);
	});
}

// SIGINT and SIGTERM end the panel; SIGUSR1 stays blocked for the Board's
// signal delivery.  Blocked before any thread starts, so that every thread
// inherits the mask and one thread takes them with sigwait.
sigset_t blocked_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	return set;
}

int panel(const PanelArgs &a)
{
	if (!(a.rate >= 0.5 && a.rate <= 100))
		return usage_error("panel: --rate is 0.5 to 100 updates a second");
	std::string token = a.token.empty() ? random_token() : a.token;
	if (token.size() < 16 || token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
		return usage_error("panel: --token is at least 16 hexadecimal digits");

	sigset_t sigs = blocked_signals();
	Worker worker(static_cast<unsigned>(a.board), a.rate);
	Guard guard(token, a.bind);
	std::atomic<int> streams{ 0 };
	httplib::Server srv;
	srv.new_task_queue = [] { return new httplib::ThreadPool(12); };
	srv.set_keep_alive_timeout(2);
	routes(srv, worker, guard, streams);

	int port = a.port;
	errno = 0;
	bool bound = port == 0 ? (port = srv.bind_to_any_port(a.bind)) > 0 : srv.bind_to_port(a.bind, port);
	if (!bound) {
		std::fprintf(stderr, "kyra: panel: cannot listen on %s:%d: %s\n", a.bind.c_str(), a.port,
			     errno ? std::strerror(errno) : "refused");
		return exit_error;
	}

	std::thread board_thread([&worker] { worker.run(); });
	std::thread signal_thread([&] {
		int sig = 0;
		sigwait(&sigs, &sig);
		worker.stop();
		srv.stop();
	});

	std::string host = a.bind.find(':') != std::string::npos ? "[" + a.bind + "]" : a.bind;
	std::printf("kyra panel: board %d (/dev/kyraPCI_%d) at http://%s:%d/?token=%s\n", a.board, a.board,
		    host.c_str(), port, token.c_str());
	if (a.bind != "127.0.0.1" && a.bind != "::1" && a.bind != "localhost")
		std::printf("kyra panel: listening on %s: reachable from other machines that know the token\n",
			    a.bind.c_str());
	std::printf("kyra panel: Ctrl-C ends it\n");
	std::fflush(stdout);

	bool served = srv.listen_after_bind();
	worker.stop();
	board_thread.join();
	// The signal thread waits for a signal: send it one if the server
	// ended by itself.
	pthread_kill(signal_thread.native_handle(), SIGTERM);
	signal_thread.join();
	return served ? 0 : exit_error;
}

} // namespace

Subcommand add_panel(CLI::App &app)
{
	auto args = std::make_shared<PanelArgs>();
	auto *cmd = app.add_subcommand("panel", "a local web page that shows and drives one board");
	cmd->add_option("-b,--board", args->board, "board slot (/dev/kyraPCI_N)")
		->check(CLI::Range(0, static_cast<int>(kyra::max_boards) - 1))
		->capture_default_str();
	cmd->add_option("--bind", args->bind, "address to listen on (others than loopback: see kyra(1))")
		->capture_default_str();
	cmd->add_option("-p,--port", args->port, "TCP port (0: any free one)")
		->check(CLI::Range(0, 65535))
		->capture_default_str();
	cmd->add_option("--rate", args->rate, "updates a second (0.5 to 100)")->capture_default_str();
	cmd->add_option("--token", args->token, "the token to require (default: a random one)");
	return { cmd, [args] { return panel(*args); } };
}

} // namespace kyra_tool

#else // !KYRA_HAVE_HTTPLIB

namespace kyra_tool {

Subcommand add_panel(CLI::App &app)
{
	auto *cmd = app.add_subcommand("panel", "a local web page that shows and drives one board");
	cmd->allow_extras();
	return { cmd, [] {
			std::fprintf(stderr, "kyra: panel: this build of kyra has no web server (built without cpp-httplib)\n");
			return exit_error;
		} };
}

} // namespace kyra_tool

#endif
