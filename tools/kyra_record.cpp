// SPDX-License-Identifier: GPL-2.0
//
// kyra record: a scan (kyra::Scan) into an HDF5 file or CSV, with what is
// needed to read it later: the board, the channels and their ranges, the
// rates, the start in both clocks, and every scan lost with its place.
//
// HDF5 (Debian's libhdf5-dev, its C API): the file is written in
// single-writer/multiple-reader mode (SWMR, libver latest), its datasets
// chunked and extended as scans come, flushed at least once a second, so
// that h5py opens it while it grows (swmr=True) and a writer killed
// outright leaves a file that reads back to its last flush.  The layout is
// in kyra(1), section RECORDINGS.
#include "kyra_tool.hpp"

#ifdef KYRA_HAVE_HDF5

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <hdf5.h>
#include <kyra/kyra.hpp>

namespace kyra_tool {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns the command line into one run that copies scans from a board to a file. add_record() fills
// these options; record() checks them, builds the scan settings, makes an HDF5 or CSV writer and
// starts the scan, in that order. Each block read then passes through a callback that finds gaps
// in the sequence numbers, appends the rows and now and then flushes. The two writers share one
// interface and take the run's description from Header and its counters from Totals. A stop signal
// sets a flag that is handed to the read loop, so the file is still closed with its totals.
struct RecordArgs {
	int board = 0;
	std::vector<std::string> channels;
	std::string range = "pm10";
	double rate = 1000;
	std::uint64_t count = 0;
	double seconds = 0;
	std::uint64_t buffer = 0;
	bool drop_oldest = false;
	bool codes = false;
	std::string format;	// hdf5 or csv; empty: from the file's name
	std::string output;
	double flush_s = 1.0;
};

// Set by the signal handler, handed to read_scan() to end the run, and read again afterwards to
// record the end as "interrupted".
std::atomic<bool> g_stop{ false };

// Does nothing but store to an atomic flag, since little else is allowed inside a signal handler;
// closing the file is left to record().
void on_stop(int)
{
	g_stop = true;
}

// Looks the spelling up in adc_ranges; arg serves only the error text, so that the message can
// quote the whole argument the range came from.
kyra::AdcRange parse_range(const std::string &name, const std::string &arg)
{
	auto r = adc_ranges.find(name);
	if (r == adc_ranges.end())
		throw BadArgument("'" + arg + "': no ADC range '" + name + "' (0|pm10, 1|pm5, 2|pm2.5, 3|0-10)");
	return r->second;
}

// Reads the version the loaded kernel module shows in sysfs. A module that is not loaded, or shows
// no version, gives "unknown" instead of stopping the recording.
std::string driver_version()
{
	std::ifstream f("/sys/module/kyra_PCI_LNX/version");
	std::string v;
	if (f && std::getline(f, v))
		return v;
	return "unknown";
}

std::int64_t clock_ns(clockid_t id)
{
	timespec ts{};
	clock_gettime(id, &ts);
	return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Formats nanoseconds since 1970 as UTC with microseconds; the rest is cut off, not rounded. For
// example 1500000 gives 1970-01-01T00:00:00.001500Z. The 27 characters fit into kUtcSize with room
// for a NUL.
std::string utc_text(std::int64_t realtime_ns)
{
	time_t s = static_cast<time_t>(realtime_ns / 1000000000);
	struct tm tm {};
	gmtime_r(&s, &tm);
	char b[64];
	std::snprintf(b, sizeof(b), "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
		      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(realtime_ns % 1000000000 / 1000));
	return b;
}

// ---- what every recording holds ------------------------------------------

// The run's description, written once at the start.
struct Header {
	// Not owned: it points at the identity held by the board object, which has to outlive this
	// header.
	const kyra::Identity *id;
	std::string node;
	unsigned slot;
	std::string driver;
	std::vector<kyra::ScanChannel> channels;
	double rate_asked;
	// Can differ from rate_asked, because the period is a whole number of microseconds: 300000
	// asked gives 3 us, which is 333333.3 scans a second.
	double rate_set;
	std::int64_t period_ns;
	std::int64_t start_realtime_ns;
	std::int64_t start_monotonic_ns;
	bool codes;
	std::uint64_t count;	// 0: until stopped
	std::uint64_t buffer;
	bool drop_oldest;
};

// A place where scans were lost: the index of the first scan after the
// gap, the first sequence number missing, how many.
struct Gap {
	std::uint64_t index;
	std::uint64_t first_seq;
	std::uint64_t lost;
};

// What grows, and what is known only at the end.
struct Totals {
	std::uint64_t scans = 0;
	std::uint64_t dropped = 0;
	std::uint64_t missed = 0;
	std::uint64_t lost = 0;
	// The value a file keeps if its writer is killed; a run that ends in order replaces it when
	// the file is closed.
	std::string state = "running";
	// Set once the read loop has returned normally, so it tells an orderly end from a broken one.
	// An interrupted run counts as complete too.
	bool complete = false;
};

// The order of calls is construction, begin() once, append() and flush() as blocks arrive, then
// close() once. A writer destroyed without close() releases its file but does not write the final
// totals.
class Writer {
public:
	virtual ~Writer() = default;
	// The scan has started: its rate, period, buffer and start times as
	// they are (the file was made before, so that making it takes nothing
	// from the scan's first ticks).
	virtual void begin(const Header &h) = 0;
	// Rows of one read: samples (volts or codes), sequence numbers, times.
	virtual void append(const kyra::ScanData &d, std::size_t rows, const std::vector<Gap> &gaps) = 0;
	// What was appended reaches the file (and so readers), with the totals.
	virtual void flush(const Totals &t) = 0;
	// Separate from the destructor so that a failure while finishing the file can be thrown and
	// reported.
	virtual void close(const Totals &t) = 0;
};

// ADC channels name their code format; the others hold no voltage, so they are marked as a timer
// count or as digital levels.
std::string channel_coding(const kyra::ScanChannel &c)
{
	if (!c.is_adc())
		return c.source == kyra::ScanSource::timer ? "count" : "levels";
	return c.coding == kyra::Coding::offset_binary ? "offset_binary" : "twos_complement";
}

// ---- HDF5 -------------------------------------------------------------

class H5Error : public std::runtime_error {
public:
	// The text names the step that went wrong, such as "extending a dataset"; the handler around
	// the read loop adds the word "failed".
	explicit H5Error(const std::string &what) : std::runtime_error(what) {}
};

// Passes a valid identifier through, so a call can be wrapped where its result is used; HDF5 marks
// failure with a negative value.
hid_t check(hid_t id, const char *what)
{
	if (id < 0)
		throw H5Error(what);
	return id;
}

// The unnamed int is there just to pick this overload, for calls that return a status and no
// identifier; callers pass 0.
void check(herr_t rc, const char *what, int)
{
	if (rc < 0)
		throw H5Error(what);
}

// An HDF5 identifier closed with its own function.
class Id {
public:
	Id() = default;
	// Takes ownership of id. The close function has to match the kind of identifier, H5Sclose for
	// a dataspace or H5Dclose for a dataset.
	Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
	Id(Id &&o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
	// Swaps, so the identifier held before ends up in the source and is closed when that is
	// destroyed. Assigning a temporary therefore releases the old object at once.
	Id &operator=(Id &&o) noexcept
	{
		std::swap(id_, o.id_);
		std::swap(close_, o.close_);
		return *this;
	}
	~Id()
	{
		// A failed close is ignored here, since a destructor must not throw.
		if (id_ >= 0)
			close_(id_);
	}
	// Lets an Id be passed straight to HDF5 calls; ownership stays here, so the value must not
	// outlive this object.
	operator hid_t() const { return id_; }

private:
	hid_t id_ = -1;
	herr_t (*close_)(hid_t) = nullptr;
};

// A dataset of rows x columns that grows by rows.
class Table {
public:
	Table() = default;
	// The type is kept as given and not closed, so callers pass HDF5's predefined types. With
	// columns 0 the dataset has one dimension and the second entries of the size arrays are
	// ignored.
	Table(hid_t file, const char *name, hid_t type, hsize_t columns, hsize_t chunk_rows)
		: type_(type), columns_(columns)
	{
		hsize_t dims[2] = { 0, columns }, max[2] = { H5S_UNLIMITED, columns }, chunk[2] = { chunk_rows, columns };
		int rank = columns ? 2 : 1;
		Id space(check(H5Screate_simple(rank, dims, max), "a dataspace"), H5Sclose);
		Id plist(check(H5Pcreate(H5P_DATASET_CREATE), "a dataset's properties"), H5Pclose);
		// HDF5 lets a dataset grow only if it is chunked, and the unlimited first dimension
		// depends on this.
		check(H5Pset_chunk(plist, rank, chunk), "chunks", 0);
		set_ = Id(check(H5Dcreate2(file, name, type, space, H5P_DEFAULT, plist, H5P_DEFAULT), name), H5Dclose);
	}

	// Grows the dataset first, then selects just the new rows and writes into them. With 100 rows
	// present and 20 to add, the size becomes 120 and the selection starts at row 100.
	void append(const void *data, hsize_t rows)
	{
		if (!rows)
			return;
		int rank = columns_ ? 2 : 1;
		hsize_t size[2] = { rows_ + rows, columns_ };
		check(H5Dset_extent(set_, size), "extending a dataset", 0);
		// Fetched after the extension; a dataspace taken earlier would still have the old size and
		// the new rows would lie outside it.
		Id file_space(check(H5Dget_space(set_), "a dataset's space"), H5Sclose);
		hsize_t start[2] = { rows_, 0 }, count[2] = { rows, columns_ };
		check(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr), "a selection", 0);
		Id mem(check(H5Screate_simple(rank, count, nullptr), "a memory space"), H5Sclose);
		check(H5Dwrite(set_, type_, mem, file_space, H5P_DEFAULT, data), "writing a dataset", 0);
		// Advanced after the write has succeeded, as rows_ is where the next append starts.
		rows_ += rows;
	}
	void flush() { check(H5Dflush(set_), "flushing a dataset", 0); }
	hid_t id() const { return set_; }

private:
	Id set_;
	hid_t type_ = -1;
	hsize_t columns_ = 0;
	hsize_t rows_ = 0;
};

// Maps a C++ type to its HDF5 memory type. These are functions because the H5T_NATIVE names stand
// for values set when the library starts. A type without a specialization here fails at link time.
template <class T> hid_t h5_type();
template <> hid_t h5_type<double>() { return H5T_NATIVE_DOUBLE; }
template <> hid_t h5_type<std::int64_t>() { return H5T_NATIVE_INT64; }
template <> hid_t h5_type<std::uint64_t>() { return H5T_NATIVE_UINT64; }
template <> hid_t h5_type<std::uint16_t>() { return H5T_NATIVE_UINT16; }

template <class T>
void attr(hid_t on, const char *name, const std::vector<T> &v)
{
	hsize_t n = v.size();
	Id space(check(H5Screate_simple(1, &n, nullptr), "an attribute's space"), H5Sclose);
	Id a(check(H5Acreate2(on, name, h5_type<T>(), space, H5P_DEFAULT, H5P_DEFAULT), name), H5Aclose);
	check(H5Awrite(a, h5_type<T>(), v.data()), name, 0);
}

// Writes one scalar. Text has to arrive as std::string to reach the overload below: a bare literal
// would pick this template with a pointer type that h5_type() does not cover.
template <class T>
void attr(hid_t on, const char *name, T v)
{
	Id space(check(H5Screate(H5S_SCALAR), "an attribute's space"), H5Sclose);
	Id a(check(H5Acreate2(on, name, h5_type<T>(), space, H5P_DEFAULT, H5P_DEFAULT), name), H5Aclose);
	check(H5Awrite(a, h5_type<T>(), &v), name, 0);
}

// A string as variable-length UTF-8, as h5py reads it into str.
void attr(hid_t on, const char *name, const std::string &v)
{
	Id type(check(H5Tcopy(H5T_C_S1), "a string type"), H5Tclose);
	check(H5Tset_size(type, H5T_VARIABLE), "a string type", 0);
	check(H5Tset_cset(type, H5T_CSET_UTF8), "a string type", 0);
	Id space(check(H5Screate(H5S_SCALAR), "an attribute's space"), H5Sclose);
	const char *p = v.c_str();
	Id a(check(H5Acreate2(on, name, type, space, H5P_DEFAULT, H5P_DEFAULT), name), H5Aclose);
	// For variable-length strings HDF5 expects an array of char pointers, hence the address of p
	// and not p itself.
	check(H5Awrite(a, type, &p), name, 0);
}

// A string of a fixed size (padded with NULs): rewritten in place while
// the file is in SWMR mode.
constexpr std::size_t kStateSize = 16;
constexpr std::size_t kUtcSize = 32;

// Writes exactly size bytes, of which at most size - 1 are text, so longer text is cut and a NUL
// remains at the end. With create false the attribute must already exist with this size.
void fixed_attr(hid_t on, const char *name, const std::string &v, std::size_t size, bool create)
{
	Id type(check(H5Tcopy(H5T_C_S1), "a string type"), H5Tclose);
	check(H5Tset_size(type, size), "a string type", 0);
	check(H5Tset_strpad(type, H5T_STR_NULLPAD), "a string type", 0);
	std::vector<char> text(size, '\0');
	std::strncpy(text.data(), v.c_str(), size - 1);
	Id a;
	if (create) {
		Id space(check(H5Screate(H5S_SCALAR), "an attribute's space"), H5Sclose);
		a = Id(check(H5Acreate2(on, name, type, space, H5P_DEFAULT, H5P_DEFAULT), name), H5Aclose);
	} else {
		a = Id(check(H5Aopen(on, name, H5P_DEFAULT), name), H5Aclose);
	}
	check(H5Awrite(a, type, text.data()), name, 0);
}

void state_attr(hid_t on, const char *name, const std::string &v, bool create)
{
	fixed_attr(on, name, v, kStateSize, create);
}

void attr_list(hid_t on, const char *name, const std::vector<std::string> &v)
{
	Id type(check(H5Tcopy(H5T_C_S1), "a string type"), H5Tclose);
	check(H5Tset_size(type, H5T_VARIABLE), "a string type", 0);
	check(H5Tset_cset(type, H5T_CSET_UTF8), "a string type", 0);
	hsize_t n = v.size();
	Id space(check(H5Screate_simple(1, &n, nullptr), "an attribute's space"), H5Sclose);
	// The pointers refer to the strings in v, which stay unchanged until the write below is done.
	std::vector<const char *> p;
	for (const std::string &s : v)
		p.push_back(s.c_str());
	Id a(check(H5Acreate2(on, name, type, space, H5P_DEFAULT, H5P_DEFAULT), name), H5Aclose);
	check(H5Awrite(a, type, p.data()), name, 0);
}

// Rewrites an attribute made before (SWMR lets the writer change a value,
// not add an attribute).
template <class T>
void update(hid_t on, const char *name, T v)
{
	Id a(check(H5Aopen(on, name, H5P_DEFAULT), name), H5Aclose);
	check(H5Awrite(a, h5_type<T>(), &v), name, 0);
}

class Hdf5Writer : public Writer {
public:
	// Makes the datasets and attributes while the file is still in normal mode, with the values
	// expected for the scan. begin() and totals() later reopen these attributes by name, so one
	// that they update has to be created in describe().
	Hdf5Writer(const std::string &path, const Header &h) : path_(path), columns_(h.channels.size())
	{
		H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);	// errors are ours to report
		Id fapl(check(H5Pcreate(H5P_FILE_ACCESS), "file access properties"), H5Pclose);
		check(H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), "the file format", 0);
		file_ = Id(check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl), "creating the file"),
			   H5Fclose);
		// Chunks of about 16 KiB of samples: what a flush writes at once
		// stays small (on a slow machine a long write into the page cache
		// holds up the board's interrupt thread on a kernel that does not
		// preempt it), and a reader sees the file grow in small steps.
		const hsize_t value = h.codes ? 2 : 8;
		// Rows per chunk, kept between 64 and 8192. Eight channels in volts give 16384 / (8 * 8) =
		// 256 rows, one channel of codes gives 8192. It divides by the number of channels, which
		// therefore must not be zero.
		const hsize_t chunk = std::clamp<hsize_t>(16384 / (value * columns_), 64, 8192);
		samples_ = Table(file_, "samples", h.codes ? H5T_NATIVE_UINT16 : H5T_NATIVE_DOUBLE, columns_, chunk);
		time_ = Table(file_, "time_ns", H5T_NATIVE_INT64, 0, chunk);
		seq_ = Table(file_, "seq", H5T_NATIVE_UINT64, 0, chunk);
		// Samples go into the file as they come, so a reader needs these bits to see which did not
		// complete: bit c of a row belongs to column c.
		flags_ = Table(file_, "flags", H5T_NATIVE_UINT32, 0, chunk);
		// Three numbers a row, in the order of Gap's fields; append() and the "columns" attribute
		// rely on the same order.
		gaps_ = Table(file_, "gaps", H5T_NATIVE_UINT64, 3, 64);
		describe(h);
		// From here on readers may open the file as it grows.
		check(H5Fstart_swmr_write(file_), "starting single-writer/multiple-reader mode", 0);
	}

	// Rewrites the values that were estimates when the file was made. The flush at the end lets a
	// reader see the true ones before any rows arrive.
	void begin(const Header &h) override
	{
		update(file_, "rate_set_hz", h.rate_set);
		update(file_, "period_ns", h.period_ns);
		update(file_, "buffer_scans", h.buffer);
		update(file_, "start_realtime_ns", h.start_realtime_ns);
		update(file_, "start_monotonic_ns", h.start_monotonic_ns);
		fixed_attr(file_, "start_utc", utc_text(h.start_realtime_ns), kUtcSize, false);
		check(H5Fflush(file_, H5F_SCOPE_GLOBAL), "flushing the file", 0);
	}

	void append(const kyra::ScanData &d, std::size_t rows, const std::vector<Gap> &gaps) override
	{
		// The pointer that is set has to agree with the codes flag given to the constructor,
		// because the type of the samples dataset was fixed there; HDF5 reads the memory by that
		// type.
		if (d.volts)
			samples_.append(d.volts, rows);
		else
			samples_.append(d.codes, rows);
		time_.append(d.time_ns, rows);
		seq_.append(d.seq, rows);
		flags_.append(d.flags, rows);
		for (const Gap &g : gaps) {
			std::uint64_t row[3] = { g.index, g.first_seq, g.lost };
			gaps_.append(row, 1);
		}
	}

	void flush(const Totals &t) override
	{
		// Updated before the global flush below, so the counters reach the file together with the
		// rows they describe.
		totals(t);
		// The samples last: a reader that sees a row of samples sees its
		// time and sequence number too.
		for (Table *set : { &time_, &seq_, &flags_, &gaps_, &samples_ })
			set->flush();
		check(H5Fflush(file_, H5F_SCOPE_GLOBAL), "flushing the file", 0);
	}

	void close(const Totals &t) override
	{
		flush(t);
		// The datasets are released before the file, because HDF5 keeps a file open underneath
		// while objects in it are still open.
		samples_ = Table();
		time_ = Table();
		seq_ = Table();
		flags_ = Table();
		gaps_ = Table();
		if (H5Fclose(file_) < 0)
			throw H5Error("closing the file");
		file_ = Id();
	}

private:
	// Needs samples_ and gaps_ to exist already, since some attributes hang on those datasets and
	// not on the file.
	void describe(const Header &h)
	{
		attr(file_, "format", std::string("kyra record 1"));
		attr(file_, "package_version", std::string(kyra::version()));
		attr(file_, "driver_version", h.driver);
		attr(file_, "node", h.node);
		attr(file_, "board_slot", static_cast<std::uint16_t>(h.slot));
		attr(file_, "board_serial", h.id->serial);
		attr(file_, "board_id_word", h.id->id_word);
		attr(file_, "board_adc_config", h.id->adc_config);
		attr(file_, "board_dac_config", h.id->dac_config);
		attr(file_, "rate_asked_hz", h.rate_asked);
		attr(file_, "rate_set_hz", h.rate_set);
		attr(file_, "period_ns", h.period_ns);
		attr(file_, "count_asked", h.count);
		attr(file_, "buffer_scans", h.buffer);
		attr(file_, "overflow", std::string(h.drop_oldest ? "drop_oldest" : "stop"));
		attr(file_, "start_realtime_ns", h.start_realtime_ns);
		attr(file_, "start_monotonic_ns", h.start_monotonic_ns);
		fixed_attr(file_, "start_utc", utc_text(h.start_realtime_ns), kUtcSize, true);
		attr(file_, "samples_unit", std::string(h.codes ? "code" : "V"));

		std::vector<std::string> names, ranges, codings;
		std::vector<double> low, high, step;
		// The lists are built in step, so entry i of each describes column i of the samples.
		for (const kyra::ScanChannel &c : h.channels) {
			names.push_back(c.name());
			codings.push_back(channel_coding(c));
			if (c.is_adc()) {
				kyra::Span s = kyra::span(c.range);
				ranges.push_back(range_name(c.range));
				low.push_back(s.low);
				high.push_back(s.high);
				step.push_back(s.step);
			} else {
				// Digital and timer channels have no voltage range; the empty text and NAN hold
				// their place so that later channels keep their index.
				ranges.push_back("");
				low.push_back(NAN);
				high.push_back(NAN);
				step.push_back(NAN);
			}
		}
		attr_list(samples_.id(), "channels", names);
		attr_list(samples_.id(), "range", ranges);
		attr_list(samples_.id(), "coding", codings);
		attr(samples_.id(), "range_low_v", low);
		attr(samples_.id(), "range_high_v", high);
		attr(samples_.id(), "volts_per_step", step);
		attr(samples_.id(), "unit", std::string(h.codes ? "code" : "V"));
		attr(gaps_.id(), "columns", std::string("index of the first scan after the gap, first sequence number "
						       "missing, scans lost"));

		// Known at the end; rewritten at every flush meanwhile.
		attr(file_, "scans", std::uint64_t{ 0 });
		attr(file_, "dropped", std::uint64_t{ 0 });
		attr(file_, "missed", std::uint64_t{ 0 });
		attr(file_, "lost", std::uint64_t{ 0 });
		attr(file_, "complete", std::uint16_t{ 0 });
		state_attr(file_, "end_state", "running", true);
	}

	void totals(const Totals &t)
	{
		update(file_, "scans", t.scans);
		update(file_, "dropped", t.dropped);
		update(file_, "missed", t.missed);
		update(file_, "lost", t.lost);
		// Stored as a 16-bit 0 or 1, the same type describe() used to create it; h5_type() has no
		// mapping for bool.
		update(file_, "complete", static_cast<std::uint16_t>(t.complete));
		state_attr(file_, "end_state", t.state, false);
	}

	std::string path_;
	std::size_t columns_;
	Id file_;
	Table samples_, time_, seq_, flags_, gaps_;
};

// ---- CSV ---------------------------------------------------------------

// A header of "# key: value" lines, then "seq,time_ns,time_s,<channels>"
// and one row per scan; the totals as "# key: value" lines at the end.
class CsvWriter : public Writer {
public:
	// Creates the file but writes nothing yet: a text header cannot be rewritten in place, so it
	// waits for begin() and the scan's real figures.
	CsvWriter(const std::string &path, const Header &h) : channels_(h.channels), codes_(h.codes), t0_(0)
	{
		f_ = std::fopen(path.c_str(), "w");
		if (!f_)
			throw std::system_error(errno, std::generic_category(), "creating the file");
	}

	void begin(const Header &h) override
	{
		std::fprintf(f_, "# format: kyra record 1\n# package_version: %s\n# driver_version: %s\n", kyra::version(),
			     h.driver.c_str());
		std::fprintf(f_, "# node: %s\n# board_serial: %u\n# board_id_word: 0x%04x\n", h.node.c_str(),
			     h.id->serial, h.id->id_word);
		std::fprintf(f_, "# rate_asked_hz: %.9g\n# rate_set_hz: %.9g\n# period_ns: %" PRId64 "\n", h.rate_asked,
			     h.rate_set, h.period_ns);
		std::fprintf(f_, "# start_realtime_ns: %" PRId64 "\n# start_monotonic_ns: %" PRId64 "\n# start_utc: %s\n",
			     h.start_realtime_ns, h.start_monotonic_ns, utc_text(h.start_realtime_ns).c_str());
		std::fprintf(f_, "# samples_unit: %s\n", h.codes ? "code" : "V");
		for (const kyra::ScanChannel &c : h.channels) {
			if (c.is_adc()) {
				kyra::Span s = kyra::span(c.range);
				std::fprintf(f_, "# channel: %s range=%s low_v=%g high_v=%g volts_per_step=%.9g coding=%s\n",
					     c.name().c_str(), range_name(c.range), s.low, s.high, s.step,
					     channel_coding(c).c_str());
			} else {
				std::fprintf(f_, "# channel: %s coding=%s\n", c.name().c_str(), channel_coding(c).c_str());
			}
		}
		std::fprintf(f_, "seq,time_ns,time_s");
		for (const kyra::ScanChannel &c : h.channels)
			std::fprintf(f_, ",%s", c.name().c_str());
		std::fprintf(f_, "\n");
		// From here on time_s in each row counts seconds from the start of the scan.
		t0_ = h.start_monotonic_ns;
	}
	// Closes the file if close() was not reached; close() clears f_ first, so the stream is not
	// closed twice.
	~CsvWriter() override
	{
		if (f_)
			std::fclose(f_);
	}

	void append(const kyra::ScanData &d, std::size_t rows, const std::vector<Gap> &gaps) override
	{
		const std::size_t n = channels_.size();
		// Gap lines come before all rows of the same read, not at the exact spot; the index,
		// counted from 0 over the recorded scans, tells where each belongs.
		for (const Gap &g : gaps)
			std::fprintf(f_, "# gap: before scan %" PRIu64 ", %" PRIu64 " scans lost from seq %" PRIu64 "\n",
				     g.index, g.lost, g.first_seq);
		for (std::size_t r = 0; r < rows; r++) {
			// The difference is taken in whole nanoseconds before scaling, which keeps small steps
			// exact: 2500000 ns after the start prints as 0.002500000.
			std::fprintf(f_, "%" PRIu64 ",%" PRId64 ",%.9f", d.seq[r], d.time_ns[r], (d.time_ns[r] - t0_) * 1e-9);
			for (std::size_t c = 0; c < n; c++) {
				// Bit c of the row's flags belongs to channel c. When it is set for an ADC channel
				// the cell stays empty, so the columns still line up.
				if (channels_[c].is_adc() && (d.flags[r] >> c & 1u))
					std::fputc(',', f_);	// did not complete
				else if (codes_ || !channels_[c].is_adc())
					std::fprintf(f_, ",%u", d.codes[r * n + c]);
				else
					std::fprintf(f_, ",%.6f", d.volts[r * n + c]);
			}
			std::fputc('\n', f_);
		}
	}

	// The totals are not used here, as earlier text cannot be changed; close() writes them once at
	// the end.
	void flush(const Totals &) override
	{
		if (std::fflush(f_) != 0)
			throw std::system_error(errno, std::generic_category(), "writing the file");
	}

	void close(const Totals &t) override
	{
		std::fprintf(f_, "# scans: %" PRIu64 "\n# dropped: %" PRIu64 "\n# missed: %" PRIu64 "\n# lost: %" PRIu64
				 "\n# end_state: %s\n",
			     t.scans, t.dropped, t.missed, t.lost, t.state.c_str());
		// The member is cleared before fclose(), because the stream is gone even when fclose()
		// reports an error and the destructor must not touch it again.
		FILE *f = f_;
		f_ = nullptr;
		if (std::fclose(f) != 0)
			throw std::system_error(errno, std::generic_category(), "writing the file");
	}

private:
	std::FILE *f_ = nullptr;
	std::vector<kyra::ScanChannel> channels_;
	bool codes_;
	std::int64_t t0_;
};

// ---- the run ---------------------------------------------------------------

void progress_line(const Totals &t, std::uint64_t count, double rate, const kyra::ScanStatus &st)
{
	std::fprintf(stderr, "\rrecord: %" PRIu64, t.scans);
	if (count)
		std::fprintf(stderr, " of %" PRIu64, count);
	std::fprintf(stderr, " scans, %.0f a second, buffer %.0f %%, %" PRIu64 " dropped, %" PRIu64 " missed ", rate,
		     st.buffer ? 100.0 * st.buffered / st.buffer : 0.0, st.dropped, st.missed);
}

// Returns 0 for a run without loss, also when a signal ended it, 3 when scans were lost or the
// buffer overflowed, and an error code when the arguments or the file fail. Errors of type
// kyra::Error are passed on to the caller.
int record(const RecordArgs &a)
{
	std::string format = a.format;
	// The part after the last dot decides, and case matters: "run.csv" gives CSV, while "run.h5",
	// "run.CSV" and a bare "run" give HDF5.
	if (format.empty()) {
		auto dot = a.output.rfind('.');
		std::string ext = dot == std::string::npos ? "" : a.output.substr(dot + 1);
		format = ext == "csv" ? "csv" : "hdf5";
	}
	if (format != "hdf5" && format != "csv")
		return usage_error("record: --format is hdf5 or csv, not '" + a.format + "'");
	// Written as a negated test so that NaN, which fails both comparisons, is refused too.
	if (!(a.flush_s > 0 && a.flush_s <= 1))
		return usage_error("record: --flush is more than 0 and at most 1 second");

	kyra::ScanSettings s;
	try {
		// Checked even when no channel is named, so the default channels below can parse the same
		// range again without an error.
		kyra::AdcRange range = parse_range(a.range, a.range);
		for (const std::string &c : a.channels)
			parse_channel(c, range, s.channels);
	} catch (const BadArgument &e) {
		return usage_error(std::string("record: ") + e.what());
	}
	s.rate_hz = a.rate;
	s.buffer = a.buffer;
	s.overflow = a.drop_oldest ? kyra::Overflow::drop_oldest : kyra::Overflow::stop;

	kyra::Board b(static_cast<unsigned>(a.board));
	// Without -c, the ADC1 inputs that the board reports as fitted are taken in channel order,
	// with the common range.
	if (s.channels.empty())
		for (unsigned ch = 0; ch < 8; ch++)
			if (b.identity().adc_fitted(kyra::Adc::adc1, ch))
				s.channels.push_back(kyra::ScanChannel::adc(kyra::Adc::adc1, ch, parse_range(a.range, a.range)));
	if (s.channels.empty())
		return usage_error("record: no fitted ADC1 channel to record; name the channels with -c");
	s.count = a.count;
	if (a.seconds > 0) {
		// The duration is divided by the period actually possible, not by the rate asked: one
		// second at 300000 Hz has a 3 us period and gives 333333 scans.
		const double period_us = std::max(1.0, std::round(1e6 / a.rate));
		// At least 1, because a count of 0 means to run until stopped.
		s.count = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(a.seconds * 1e6 / period_us)));
	}

	struct sigaction sa = {};
	// No SA_RESTART is set, so a blocking system call can be cut short by the signal. From here on
	// Ctrl-C no longer kills the process but asks for an orderly end.
	sa.sa_handler = on_stop;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	Header h;
	h.id = &b.identity();
	h.node = b.node();
	h.slot = static_cast<unsigned>(a.board);
	h.driver = driver_version();
	h.channels = s.channels;
	h.rate_asked = a.rate;
	h.codes = a.codes;
	h.count = s.count;
	h.drop_oldest = a.drop_oldest;

	// The file is made first, with the rate and buffer the scan will have
	// (kyra::ScanSettings: whole microseconds; two seconds of scans, 1024
	// to 65536); begin() writes what the scan has once it runs.
	const double period_us = std::clamp(std::round(1e6 / a.rate), 1.0, 65536.0);
	h.rate_set = 1e6 / period_us;
	h.period_ns = static_cast<std::int64_t>(period_us) * 1000;
	h.buffer = a.buffer ? a.buffer
			    : std::clamp<std::uint64_t>(static_cast<std::uint64_t>(2 * h.rate_set), 1024,
							 kyra::Scan::max_buffer);
	// Provisional times, needed because the HDF5 writer creates these attributes now; both clocks
	// are read again just before the scan starts.
	h.start_monotonic_ns = clock_ns(CLOCK_MONOTONIC);
	h.start_realtime_ns = clock_ns(CLOCK_REALTIME);
	std::unique_ptr<Writer> w;
	try {
		if (format == "hdf5")
			w = std::make_unique<Hdf5Writer>(a.output, h);
		else
			w = std::make_unique<CsvWriter>(a.output, h);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "kyra: %s: record: %s\n", a.output.c_str(), e.what());
		return exit_error;
	}

	// Both clocks read together, just before the scan starts: a record's
	// time_ns minus start_monotonic_ns plus start_realtime_ns is its wall
	// time.
	h.start_monotonic_ns = clock_ns(CLOCK_MONOTONIC);
	h.start_realtime_ns = clock_ns(CLOCK_REALTIME);
	// An optional, so that the scan can be constructed inside the try block and still live on
	// after it.
	std::optional<kyra::Scan> running;
	try {
		running.emplace(b, s);
	} catch (const kyra::Error &) {
		// The writer goes first, which closes the file before its name is removed.
		w.reset();
		std::remove(a.output.c_str());	// no file for a scan that never ran
		throw;
	}
	kyra::Scan &scan = *running;
	h.rate_set = scan.rate();
	h.period_ns = scan.period().count();
	h.buffer = scan.status().buffer;
	try {
		w->begin(h);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "kyra: %s: record: %s\n", a.output.c_str(), e.what());
		return exit_error;
	}

	const std::size_t n = s.channels.size();
	// About a tenth of a second of scans per read, with a ceiling of 4096: 1000 Hz gives 100 rows,
	// 1 MHz gives 4096.
	const std::size_t rows = std::clamp<std::size_t>(static_cast<std::size_t>(scan.rate() / 10), 1, 4096);
	ScanRows r(rows, n, !a.codes);
	// The callback gets the block's counts as its argument and reads the rows themselves through
	// this reference.
	const kyra::ScanData &d = r.data;

	const bool tty = isatty(STDERR_FILENO);
	const auto flush_every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.flush_s));
	auto flushed = Clock::now(), shown = Clock::now(), started = Clock::now();
	Totals t;
	// The sequence number expected next. It starts at 0, so scans lost before the first one
	// received are recorded as a gap too.
	std::uint64_t next_seq = 0;
	std::vector<Gap> gaps;
	try {
		read_scan(scan, r, g_stop, [&](const kyra::ScanBlock &got) {
			gaps.clear();
			for (std::size_t i = 0; i < got.scans; i++) {
				// A jump in the numbers is a gap. With 100 scans already written and a block
				// numbered 100, 101, 105, the third scan gives index 102, first missing number 102
				// and 3 lost.
				if (d.seq[i] != next_seq)
					gaps.push_back({ t.scans + i, next_seq, d.seq[i] - next_seq });
				next_seq = d.seq[i] + 1;
			}
			w->append(d, got.scans, gaps);
			// Added after the gaps are worked out, as their index counts from the rows written
			// before this block.
			t.scans += got.scans;
			t.lost = scan.lost();
			if (got.scans || got.ended) {	// a wait that ran out has no counts
				t.dropped = got.dropped;
				t.missed = got.missed;
			}
			auto now = Clock::now();
			if (now - flushed >= flush_every) {
				w->flush(t);
				flushed = now;
			}
			// The last line is drawn even if less than 250 ms have passed, so the final figures
			// stay on the screen.
			if (tty && (now - shown >= 250ms || got.ended)) {
				double secs = std::chrono::duration<double>(now - started).count();
				progress_line(t, s.count, secs > 0 ? t.scans / secs : 0, scan.status());
				shown = now;
			}
		});
		const kyra::ScanStatus st = scan.status();
		t.dropped = st.dropped;
		t.missed = st.missed;
		// A gap shows only when a later scan arrives, so losses after the last one have no row in
		// gaps. Taking the larger of the two figures lets the counters cover them.
		t.lost = std::max(scan.lost(), st.dropped + st.missed);
		// A stop signal takes precedence over the state the scan itself reports.
		t.state = g_stop ? "interrupted" : kyra::state_name(st.state);
		t.complete = true;
		// Inside the try block, so that an error while finishing the file is reported like any
		// other write error.
		w->close(t);
	} catch (const H5Error &e) {
		std::fprintf(stderr, "%skyra: %s: record: %s failed\n", tty ? "\n" : "", a.output.c_str(), e.what());
		return exit_error;
	} catch (const std::system_error &e) {
		// kyra::Error is caught here as a std::system_error as well; it concerns the board and not
		// the file, so it is passed on without the file message.
		if (dynamic_cast<const kyra::Error *>(&e))
			throw;
		std::fprintf(stderr, "%skyra: %s: record: %s\n", tty ? "\n" : "", a.output.c_str(), e.what());
		return exit_error;
	}
	if (tty)
		std::fprintf(stderr, "\n");
	if (t.state == "overflow")
		std::fprintf(stderr, "kyra: %s: record: the buffer filled and the scan stopped after %" PRIu64
				     " scans (a larger --buffer, or --drop-oldest)\n",
			     b.node().c_str(), t.scans);
	if (t.lost > 0) {
		std::fprintf(stderr, "kyra: %s: record: %" PRIu64 " scans dropped, %" PRIu64 " ticks missed, %" PRIu64
				     " lost in all (their places: the dataset gaps)\n",
			     b.node().c_str(), t.dropped, t.missed, t.lost);
		return 3;
	}
	return t.state == "overflow" ? 3 : 0;
}

} // namespace

// The options live in a shared pointer because CLI11 writes into them when it parses, after this
// function has returned; the lambda keeps them alive until the command runs.
Subcommand add_record(CLI::App &app)
{
	auto a = std::make_shared<RecordArgs>();
	auto *cmd = app.add_subcommand("record", "record a scan into an HDF5 file or CSV, with the run's metadata");
	cmd->add_option("-b,--board", a->board, "board slot (/dev/kyraPCI_N)")
		->check(CLI::Range(0, static_cast<int>(kyra::max_boards) - 1))
		->capture_default_str();
	cmd->add_option("-o,--output", a->output, "the file to write (.h5 HDF5, .csv CSV)")->required();
	cmd->add_option("-c,--channel", a->channels,
			"channels in order: ADC.CH (1.0-2.7), ADC.FIRST-LAST (1.0-7), di1-di4, timer; "
			"an ADC channel may end in :RANGE (default every fitted ADC1 channel)")
		->delimiter(',');
	cmd->add_option("-r,--range", a->range, "ADC input range: 0|pm10, 1|pm5, 2|pm2.5, 3|0-10")->capture_default_str();
	// The lower limit matches the longest period of 65536 us: 1000000 / 65536 is just under 15.26.
	cmd->add_option("-f,--rate", a->rate, "scans per second (15.26 to 1000000)")
		->check(CLI::Range(15.26, 1e6))
		->capture_default_str();
	// Starts at 1, since 0 is how the option's absence is stored and means to run until stopped.
	auto *count = cmd->add_option("-n,--count", a->count, "scans to take (default: until Ctrl-C)")
			      ->check(CLI::Range(std::uint64_t{ 1 }, std::uint64_t{ 1 } << 48));
	cmd->add_option("-t,--time", a->seconds, "seconds to record (instead of --count)")
		->check(CLI::Range(0.000001, 1e7))
		->excludes(count);
	cmd->add_option("--buffer", a->buffer, "the driver's buffer in scans (default: 2 s, 1024-65536)")
		->check(CLI::Range(std::uint64_t{ 1 }, std::uint64_t{ 65536 }));
	cmd->add_flag("--drop-oldest", a->drop_oldest, "a full buffer drops its oldest scan (default: the scan stops)");
	cmd->add_flag("--codes", a->codes, "samples as 13-bit codes (default: volts)");
	cmd->add_option("--format", a->format, "hdf5 or csv (default: from the file's name)");
	// The limits are checked in record(), not here.
	cmd->add_option("--flush", a->flush_s, "seconds between flushes (at most 1)")->capture_default_str();
	return { cmd, [a] { return record(*a); } };
}

} // namespace kyra_tool

#else // !KYRA_HAVE_HDF5

#include <cstdio>

namespace kyra_tool {

// Keeps the subcommand known in a build without HDF5, CSV included, so that the user gets a reason
// and a failing exit code.
Subcommand add_record(CLI::App &app)
{
	auto *cmd = app.add_subcommand("record", "record a scan into an HDF5 file or CSV, with the run's metadata");
	// Accepts whatever options follow, so that the message below appears and not a complaint about
	// an unknown option.
	cmd->allow_extras();
	return { cmd, [] {
			std::fprintf(stderr, "kyra: record: this build of kyra has no HDF5 (a static build without its archives)\n");
			return exit_error;
		} };
}

} // namespace kyra_tool

#endif
