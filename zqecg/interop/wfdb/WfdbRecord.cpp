/*
 * Turns a record's header text and signal files into ADC samples and physical values. Header text
 * passes through parseWfdbHeader, whose checked numbers the later code relies on for sizes and
 * offsets. WfdbSignalReader then opens one Group per run of signals naming the same file and moves
 * the groups forward in step, so that a frame has values from each file. Within a Group, bytes go
 * through a buffer and a SampleDecoder to a small sink type that decides where values land, while
 * per-signal sums build up across calls and are compared with the header once the last frame is
 * read. decodeWfdbSignals does the same work for bytes already in memory. Failures inside travel
 * as WfdbError and become a Status in readWfdbHeader and readWfdbRecord.
 */
#include "zqecg/interop/wfdb/WfdbRecord.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "zqecg/platform/Log.h"

namespace zq::interop {

namespace {

// A line of 0 means the fault belongs to the whole source, so the number is left out: "100.hea:3:
// ..." against "100.hea: ...". The error carries the default code, InvalidData.
[[noreturn]] void fail(const std::string& source, int line, const std::string& what) {
    std::ostringstream m;
    m << source;
    if (line > 0) m << ":" << line;
    m << ": " << what;
    throw WfdbError(m.str());
}

// The returned views point into the text behind `line`, so that text must outlive them. Runs of
// blanks count as one separator.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks bring the loop here with an empty field, which is dropped; an all-blank
        // line thus gives no fields at all.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Succeeds only when the whole of s is consumed: "12" parses, "12a" and "" do not. std::from_chars
// rejects a leading '+', so it is stepped over first.
template <typename T>
bool parseNumber(std::string_view s, T& value) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, value);
    return ec == std::errc() && p == e;
}

template <typename T>
T number(std::string_view s, const char* what, const std::string& source, int line) {
    T v{};
    if (!parseNumber(s, v)) fail(source, line, std::string("bad ") + what + " \"" + std::string(s) + "\"");
    return v;
}

// An ADC value (baseline, zero, initial value): a number no recorder's converter goes beyond.
long bounded(std::string_view s, const char* what, const std::string& source, int line) {
    // Parsed wider than the limit needs, so that a value that is merely too large reaches the
    // range test below and is reported as out of range rather than as malformed.
    long long v = 0;
    if (!parseNumber(s, v)) {
        // Digits beyond 64 bits are out of range too, not merely malformed.
        const bool digits = !s.empty() && s.find_first_not_of("+-0123456789") == std::string_view::npos;
        fail(source, line, std::string(digits ? "" : "bad ") + what + " \"" + std::string(s) + "\"" +
                               (digits ? " out of range" : ""));
    }
    if (v < -kWfdbMaxAdcValue || v > kWfdbMaxAdcValue)
        fail(source, line, std::string(what) + " \"" + std::string(s) + "\" out of range");
    // The limit, 2^24, also fits an int, so the callers' casts to int lose nothing.
    return static_cast<long>(v);
}

// Leading part of s up to the first of the given characters.
std::string_view upTo(std::string_view s, std::string_view stops) {
    const auto p = s.find_first_of(stops);
    return p == std::string_view::npos ? s : s.substr(0, p);
}

// Fields are positional and f must hold at least one; parseWfdbHeader skips blank lines before
// calling. Optional fields that are absent at the end of the line leave the defaults of
// WfdbSignalInfo in place.
void parseSignalLine(const std::vector<std::string_view>& f, WfdbSignalInfo& sig, const std::string& source,
                     int line) {
    sig.fileName = std::string(f[0]);
    // The signal file lies beside the header: a bare file name, nothing that leaves the directory.
    if (sig.fileName != "-" && (sig.fileName == "." || sig.fileName == ".." ||
                                sig.fileName.find_first_of("/\\") != std::string::npos))
        fail(source, line, "signal file \"" + sig.fileName + "\" is not a file name in the record's directory");
    if (f.size() < 2) fail(source, line, "signal line has no format");
    // format[xsamp][:skew][+offset]
    std::string_view fmt = f[1];
    const std::string_view fmtNum = upTo(fmt, "x:+");
    sig.format = number<int>(fmtNum, "signal format", source, line);
    if (sig.format != 212 && sig.format != 16)
        fail(source, line, "unsupported signal format " + std::to_string(sig.format) + " (212 and 16 are read)");
    std::string_view rest = fmt.substr(fmtNum.size());
    // Each round takes one tag character and the value up to the next tag. "212x1:3+512" leaves
    // "x1:3+512" here, then gives x=1, skew 3 and byte offset 512. A tag with nothing after it
    // fails in number().
    while (!rest.empty()) {
        const char tag = rest[0];
        rest.remove_prefix(1);
        const std::string_view val = upTo(rest, "x:+");
        rest.remove_prefix(val.size());
        if (tag == 'x') {
            if (number<int>(val, "samples per frame", source, line) != 1)
                fail(source, line, "more than one sample per frame is not supported");
        } else if (tag == ':') {
            number<int>(val, "skew", source, line);  // skew is not applied
        } else {
            sig.byteOffset = number<long>(val, "byte offset", source, line);
            if (sig.byteOffset < 0) fail(source, line, "negative byte offset");
        }
    }
    // Tells an explicit baseline of 0 from an absent one; only the absent one is replaced by the
    // ADC zero at the end.
    bool baselineGiven = false;
    if (f.size() > 2) {
        // gain[(baseline)][/units]
        std::string_view g = f[2];
        // The units are cut off before the parenthesis is looked for, so the ')' test below sees
        // the end of the gain part. "200(1024)/mV" gives units "mV", then baseline 1024, then gain
        // 200.
        const auto slash = g.find('/');
        if (slash != std::string_view::npos) {
            sig.units = std::string(g.substr(slash + 1));
            g = g.substr(0, slash);
        }
        const auto paren = g.find('(');
        if (paren != std::string_view::npos) {
            // With ')' known to be last and '(' before it, the length g.size() - paren - 2 below
            // cannot wrap around. A lone "200(" stops here.
            if (g.back() != ')') fail(source, line, "bad gain \"" + std::string(f[2]) + "\"");
            sig.baseline = static_cast<int>(
                bounded(g.substr(paren + 1, g.size() - paren - 2), "baseline", source, line));
            baselineGiven = true;
            g = g.substr(0, paren);
        }
        sig.gain = number<double>(g, "gain", source, line);
        // std::from_chars accepts "inf" and "nan" for a double. NaN has to be caught here, because
        // both comparisons of the range test below are false for it.
        if (!std::isfinite(sig.gain)) fail(source, line, "bad gain \"" + std::string(f[2]) + "\"");
        if (sig.gain == 0) sig.gain = 200.0;  // uncalibrated: the WFDB default gain
        // The limits apply to the absolute value, so a negative gain, meaning an inverted signal,
        // is accepted.
        if (std::fabs(sig.gain) < kWfdbMinGain || std::fabs(sig.gain) > kWfdbMaxGain)
            fail(source, line, "gain \"" + std::string(f[2]) + "\" out of range");
    }
    if (f.size() > 3) {
        sig.adcResolution = number<int>(f[3], "ADC resolution", source, line);
        if (sig.adcResolution < 0 || sig.adcResolution > kWfdbMaxAdcResolution)
            fail(source, line, "ADC resolution " + std::to_string(sig.adcResolution) + " out of range");
    }
    if (f.size() > 4) sig.adcZero = static_cast<int>(bounded(f[4], "ADC zero", source, line));
    if (f.size() > 5) sig.initialValue = static_cast<int>(bounded(f[5], "initial value", source, line));
    if (f.size() > 6) {
        // Kept as written in the header, signed or unsigned; checkSums compares only the low 16
        // bits.
        sig.checksum = number<int>(f[6], "checksum", source, line);
        sig.hasChecksum = true;
    }
    // Parsed only so that a malformed block size is refused; the value is dropped.
    if (f.size() > 7) number<long>(f[7], "block size", source, line);
    // The description is whatever remains of the line. Since it was split on blanks, it is joined
    // again with single spaces, and longer runs of blanks are not restored.
    for (std::size_t i = 8; i < f.size(); ++i) {
        if (!sig.description.empty()) sig.description += ' ';
        sig.description += std::string(f[i]);
    }
    // Has to come after the ADC zero is read, as the baseline stands earlier in the line. With
    // gain "200" and ADC zero 1024, the baseline becomes 1024.
    if (!baselineGiven) sig.baseline = sig.adcZero;
}

}  // namespace

// The first line that is neither blank nor a comment is the record line; each later one is a
// signal line. Both kinds of skipped line still count in lineNo, so messages give the line as an
// editor shows it.
WfdbHeader parseWfdbHeader(std::string_view text, const std::string& source) {
    WfdbHeader h;
    bool haveRecordLine = false;
    long declaredSignals = 0;
    int lineNo = 0;
    int lastContentLine = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // splitFields does not treat '\r' as a blank. Left in place, it would stick to the last
        // field and make a number there fail to parse.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto fields = splitFields(line);
        if (fields.empty() || fields[0][0] == '#') {
            if (end == text.size()) break;
            continue;
        }
        lastContentLine = lineNo;
        if (!haveRecordLine) {
            haveRecordLine = true;
            const std::string_view name = fields[0];
            if (name.find('/') != std::string_view::npos)
                fail(source, lineNo, "multi-segment records are not supported");
            h.recordName = std::string(name);
            if (fields.size() < 2) fail(source, lineNo, "record line has no signal count");
            declaredSignals = number<long>(fields[1], "signal count", source, lineNo);
            // Also bounds h.signals, because a signal line beyond the declared count is refused
            // before it is parsed.
            if (declaredSignals < 1 || declaredSignals > kWfdbMaxSignals)
                fail(source, lineNo, "signal count " + std::to_string(declaredSignals) + " out of range");
            if (fields.size() > 2) {
                // Only the part before '/' or '(' is used: "360/360(0)" gives 360.
                h.samplingFrequency = number<double>(upTo(fields[2], "/("), "sampling frequency", source, lineNo);
                // Written as !(x > 0) so that NaN, for which every ordering comparison is false,
                // is refused along with zero and negative values.
                if (!(h.samplingFrequency > 0) || !std::isfinite(h.samplingFrequency) ||
                    h.samplingFrequency > kWfdbMaxSamplingFrequency)
                    fail(source, lineNo, "sampling frequency out of range");
            }
            if (fields.size() > 3) {
                h.sampleCount = number<long>(fields[3], "sample count", source, lineNo);
                if (h.sampleCount < 0) fail(source, lineNo, "negative sample count");
                // durationSeconds() divides by the sampling frequency, so that field must be
                // stored and checked first. At 360 Hz the limit of 2,678,400 seconds allows
                // 964,224,000 samples. The bound also keeps the later products of samples, signals
                // and bytes well inside 64 bits.
                if (h.durationSeconds() > kWfdbMaxRecordSeconds)
                    fail(source, lineNo, "sample count " + std::to_string(h.sampleCount) + " at " +
                                             std::string(upTo(fields[2], "/(")) +
                                             " Hz is longer than a recording can be (31 days)");
            }
        } else {
            if (static_cast<long>(h.signals.size()) >= declaredSignals)
                fail(source, lineNo, "more signal lines than the " + std::to_string(declaredSignals) + " declared");
            WfdbSignalInfo sig;
            parseSignalLine(fields, sig, source, lineNo);
            h.signals.push_back(std::move(sig));
        }
        if (end == text.size()) break;
    }
    if (!haveRecordLine) fail(source, 0, "no record line");
    // Extra lines were refused in the loop, so this catches too few. The message points to the
    // last line with content, after which the missing ones would have stood.
    if (static_cast<long>(h.signals.size()) != declaredSignals)
        fail(source, lastContentLine, "header declares " + std::to_string(declaredSignals) + " signals but lists " +
                                 std::to_string(h.signals.size()));
    return h;
}

namespace {

// Samples a signal file's bytes hold, in the given format.
std::uint64_t samplesIn(std::uint64_t bytes, int format) {
    // In format 212, 5 bytes hold a pair and a single sample, 3 in all. 4 bytes hold only 2, since
    // one left-over byte cannot carry 12 bits.
    return format == 16 ? bytes / 2 : (bytes / 3) * 2 + (bytes % 3 == 2 ? 1 : 0);
}
// Bytes that `samples` samples take.
std::uint64_t bytesFor(std::uint64_t samples, int format) {
    // Gives the smallest size for which samplesIn returns at least `samples`: 3 samples in format
    // 212 take 3 + 2 = 5 bytes.
    return format == 16 ? samples * 2 : (samples / 2) * 3 + (samples % 2 ? 2 : 0);
}

// The range is tested before signals[first] is touched. One format per file is required because a
// single decoder runs through the samples of all its signals.
int checkedFormat(const WfdbHeader& header, std::size_t first, std::size_t count, const std::string& source) {
    if (count == 0 || first + count > header.signals.size()) fail(source, 0, "no such signals");
    const int format = header.signals[first].format;
    for (std::size_t s = first; s < first + count; ++s)
        if (header.signals[s].format != format) fail(source, 0, "signals of one file use different formats");
    return format;
}

// The sample at p in format 16: a little-endian two's-complement word.
int sample16(const std::uint8_t* p) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))); }
// The two 12-bit two's-complement samples of a format-212 pair at p (three bytes): the first in
// the first byte and the low half of the second, the second in the third byte and the high half.
int first212(const std::uint8_t* p) { return ((p[0] | ((p[1] & 0x0F) << 8)) ^ 0x800) - 0x800; }
// Flipping bit 11 and subtracting 0x800 extends the 12-bit sign: 0xFFF becomes 0x7FF - 0x800 = -1,
// and 0x800 becomes -2048. The bytes 34 F1 FF hold 0x134 = 308 first and 0xFFF = -1 second.
int second212(const std::uint8_t* p) { return ((p[2] | ((p[1] & 0xF0) << 4)) ^ 0x800) - 0x800; }

}  // namespace

// Turns a signal file's bytes into samples one at a time; 212 pairs may straddle frames. Outside
// the anonymous namespace because WfdbSignalReader::Group holds one.
struct SampleDecoder {
    int format = 16;
    // Set while `second` holds a decoded sample not yet handed out. It outlives a call, which is
    // how a pair can span two frames or two reads.
    bool haveSecond = false;
    int second = 0;
    // Bytes needed before the next sample can be decoded.
    std::size_t need() const { return format == 16 ? 2 : (haveSecond ? 0 : 2); }
    // Decodes from p (need() bytes, or 3 for a whole 212 pair when available); returns the bytes used.
    std::size_t decode(const std::uint8_t* p, std::size_t avail, int& v) {
        if (format == 16) {
            v = sample16(p);
            return 2;
        }
        // The three bytes of the pair were already counted when its first sample was returned, so
        // none are used now. Three samples in 5 bytes therefore report 3, 0 and 2 bytes.
        if (haveSecond) {
            haveSecond = false;
            v = second;
            return 0;
        }
        v = first212(p);
        // The caller limits `avail` to what belongs to the data; with only 2 bytes there is no
        // second sample to keep.
        if (avail >= 3) {
            second = second212(p);
            haveSecond = true;
            return 3;
        }
        return 2;  // the last, unpaired sample of a file
    }
};

namespace {

// Where Group::decode puts the samples: every signal of the file into interleaved frames of n
// values; one signal into consecutive values; nowhere (only the checksums).
struct Interleaved {
    // Points at the file's first signal within the current frame, while n is the signal count of
    // the whole record. With files of 2 and 1 signals, the second file starts at value 2 and steps
    // by 3, leaving the other columns alone.
    int* row;
    std::size_t n;
    void put(std::size_t k, int v) { row[k] = v; }
    void endFrame() { row += n; }
};
// Receives every sample of the file but stores one signal. `signal` counts from the file's first
// signal, not the record's; readOne fills it in.
struct Column {
    int* out;
    std::size_t signal;
    void put(std::size_t k, int v) {
        if (k == signal) *out = v;
    }
    void endFrame() { ++out; }
};
struct ColumnThroughTable {
    float* out;
    // The index v + 2048 runs from 0 to 4095 only for format 212, so readSignal checks both the
    // format and the table size before building this.
    const float* table;  // 4096 entries, for the 12-bit values -2048..2047
    std::size_t signal;
    void put(std::size_t k, int v) {
        if (k == signal) *out = table[v + 2048];
    }
    void endFrame() { ++out; }
};
// Used for files that do not hold the wanted signal. They must still be decoded to stay in step
// with the others and to complete their checksums.
struct SumsOnly {
    void put(std::size_t, int) {}
    void endFrame() {}
};

// sums[0] belongs to signal `first` of the header, and so on from there.
void checkSums(const WfdbHeader& header, std::size_t first, std::span<const std::uint32_t> sums,
               const std::string& source) {
    for (std::size_t s = 0; s < sums.size(); ++s) {
        const WfdbSignalInfo& sig = header.signals[first + s];
        // Without a stated sample count no comparison is made, even if the line carries a
        // checksum.
        if (!sig.hasChecksum || header.sampleCount == 0) continue;
        // Both sides are reduced to 16 bits, so a header value of -1 matches 65535, and a sum of
        // 70000 matches 4464. The sums may wrap at 32 bits without changing these low bits.
        if (static_cast<std::int16_t>(sums[s] & 0xFFFF) != static_cast<std::int16_t>(sig.checksum & 0xFFFF))
            fail(source, 0, "checksum of signal " + std::to_string(first + s) + " does not match the header");
    }
}

}  // namespace

std::vector<std::vector<int>> decodeWfdbSignals(const WfdbHeader& header, std::size_t first, std::size_t count,
                                                std::span<const std::uint8_t> data, const std::string& source) {
    const int format = checkedFormat(header, first, count, source);
    // The byte offset of the file's first signal is the one applied to the data.
    const WfdbSignalInfo& lead = header.signals[first];
    if (static_cast<std::uint64_t>(lead.byteOffset) > data.size())
        fail(source, 0, "file is shorter than its byte offset");
    data = data.subspan(static_cast<std::size_t>(lead.byteOffset));

    // The division drops an incomplete last frame: 7 samples of 2 signals make 3 frames.
    std::uint64_t frames = samplesIn(data.size(), format) / count;
    if (header.sampleCount > 0) {
        const std::uint64_t wanted = static_cast<std::uint64_t>(header.sampleCount);
        if (frames < wanted)
            fail(source, 0, "truncated: the header states " + std::to_string(wanted) +
                                " samples per signal, the file holds " + std::to_string(frames));
        frames = wanted;
    }

    std::vector<std::vector<int>> out(count, std::vector<int>(static_cast<std::size_t>(frames)));
    std::vector<std::uint32_t> sums(count, 0);
    // One decoder serves the whole file. With an odd number of signals in format 212, the second
    // sample of a pair may belong to the next frame.
    SampleDecoder dec{.format = format};
    std::size_t pos = 0;
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::size_t s = 0; s < count; ++s) {
            int v;
            pos += dec.decode(data.data() + pos, data.size() - pos, v);
            out[s][static_cast<std::size_t>(t)] = v;
            sums[s] += static_cast<std::uint32_t>(v);
        }
    }
    checkSums(header, first, sums, source);
    return out;
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path, std::uint64_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WfdbError::system(path.string() + ": cannot open: ");
    std::vector<std::uint8_t> bytes;
    char buf[65536];
    // The last read usually comes up short and ends the loop, but its gcount() bytes are still
    // appended before the condition is tested again.
    while (in) {
        in.read(buf, sizeof buf);
        const auto n = static_cast<std::size_t>(in.gcount());
        // Tested before the insert, so the vector never grows past maxBytes.
        if (bytes.size() + n > maxBytes)
            throw WfdbError(path.string() + ": longer than " + std::to_string(maxBytes) + " bytes");
        bytes.insert(bytes.end(), buf, buf + n);
    }
    if (in.bad()) throw WfdbError(path.string() + ": read error", StatusCode::Io);
    return bytes;
}

WfdbError WfdbError::system(const std::string& prefix) {
    // Saved first, because the string work below may itself change errno.
    const int e = errno;
    return WfdbError(prefix + std::strerror(e), StatusCode::Io, e);
}

Status wfdbStatus(const WfdbError& error) { return Status(error.code(), error.what(), error.sysError()); }

namespace {

WfdbHeader headerOf(const std::filesystem::path& record) {
    std::filesystem::path hea = record;
    // Appends to the name rather than replacing an extension, so a record called "a.b" has the
    // header "a.b.hea".
    hea += ".hea";
    const auto bytes = readFileBytes(hea, 1 << 20);  // a header is text of a few lines
    return parseWfdbHeader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), hea.string());
}

}  // namespace

Result<WfdbHeader> readWfdbHeader(const std::filesystem::path& record) {
    return catchWfdb([&] { return headerOf(record); });
}

// One signal file and the signals [first, first + count) it holds.
struct WfdbSignalReader::Group {
    std::size_t first = 0, count = 0;
    std::filesystem::path path;
    // Owned by the Group and closed in its destructor, also when the reader's constructor throws
    // halfway.
    std::FILE* file = nullptr;
    SampleDecoder decoder;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1 << 16);
    std::size_t pos = 0, len = 0;
    // Counted from pos, so it includes bytes that are in the buffer but not yet decoded.
    std::uint64_t bytesLeft = 0;  // of the samples to read

    ~Group() {
        if (file) std::fclose(file);
    }
    // Decodes the next `frames` frames' samples of this file, adds them to sums and hands them
    // to `out` in file order: out.put(k, v) for the file's k-th signal, out.endFrame() after a
    // frame's last signal. Whole 212 pairs and 16-bit words are decoded straight from the
    // buffer; a pair cut by the buffer's end or a frame's end goes through next(), so the values
    // are exactly those next() alone would give.
    template <class Out>
    void decode(std::size_t frames, std::uint32_t* sums, Out& out) {
        std::uint64_t remaining = static_cast<std::uint64_t>(frames) * count;
        // Index of the next signal within the file. A call covers whole frames, so it starts and
        // ends at 0, even if the decoder still holds the second half of a pair from the call
        // before.
        std::size_t k = 0;
        auto put = [&](int v) {
            sums[first + k] += static_cast<std::uint32_t>(v);
            out.put(k, v);
            if (++k == count) {
                k = 0;
                out.endFrame();
            }
        };
        while (remaining > 0) {
            // Zero on the first call, as the buffer starts empty; the loop then falls through to
            // next(), which does the refilling.
            const std::size_t usable = static_cast<std::size_t>(std::min<std::uint64_t>(len - pos, bytesLeft));
            std::size_t bulk = 0;
            if (decoder.format == 16) {
                bulk = static_cast<std::size_t>(std::min<std::uint64_t>(usable / 2, remaining));
                const std::uint8_t* p = buffer.data() + pos;
                if (count == 1) {
                    std::uint32_t s0 = 0;
                    for (std::size_t i = 0; i < bulk; ++i, p += 2) {
                        const int v = sample16(p);
                        s0 += static_cast<std::uint32_t>(v);
                        out.put(0, v);
                        out.endFrame();
                    }
                    sums[first] += s0;
                } else {
                    for (std::size_t i = 0; i < bulk; ++i, p += 2) put(sample16(p));
                }
                pos += 2 * bulk;
                bytesLeft -= 2 * bulk;
                remaining -= bulk;
            } else if (!decoder.haveSecond) {
                // Halving `remaining` keeps a pair from running past the requested frames. For 3
                // frames of one signal, one pair is decoded here and next() takes the third
                // sample, holding its partner for the following call.
                bulk = static_cast<std::size_t>(std::min<std::uint64_t>(usable / 3, remaining / 2));
                const std::uint8_t* p = buffer.data() + pos;
                if (count == 2 && k == 0) {
                    // The usual two-signal file: one pair is one frame.
                    std::uint32_t s0 = 0, s1 = 0;
                    for (std::size_t i = 0; i < bulk; ++i, p += 3) {
                        const int a = first212(p), b = second212(p);
                        s0 += static_cast<std::uint32_t>(a);
                        s1 += static_cast<std::uint32_t>(b);
                        out.put(0, a);
                        out.put(1, b);
                        out.endFrame();
                    }
                    sums[first] += s0;
                    sums[first + 1] += s1;
                } else {
                    // Here put() moves to the next frame wherever that falls. With 3 signals, the
                    // pairs hold signals 0 and 1, then 2 and 0, then 1 and 2.
                    for (std::size_t i = 0; i < bulk; ++i, p += 3) {
                        put(first212(p));
                        put(second212(p));
                    }
                }
                pos += 3 * bulk;
                bytesLeft -= 3 * bulk;
                remaining -= 2 * bulk;
            }
            // Reached when no whole unit could be taken: the buffer is nearly used up, a second
            // sample is waiting, or a single sample remains. Taking one sample by next()
            // guarantees progress, after which the fast path is tried again.
            if (bulk == 0 && remaining > 0) {
                put(next());
                --remaining;
            }
        }
    }
    int next() {
        // Three bytes make a whole 212 pair and are more than a 16-bit word needs. When the file
        // has no more bytes to give, fewer are accepted, which is the case of a last unpaired
        // sample.
        if (len - pos < 3 && bytesLeft > len - pos) refill();
        int v;
        const std::size_t used = decoder.decode(buffer.data() + pos, std::min<std::uint64_t>(len - pos, bytesLeft), v);
        pos += used;
        bytesLeft -= used;
        return v;
    }
    void refill() {
        // Moves the undecoded rest to the front so that a pair cut by the buffer's end becomes
        // contiguous. 65536 bytes hold 21845 pairs and one byte over. The regions can overlap,
        // hence memmove.
        std::memmove(buffer.data(), buffer.data() + pos, len - pos);
        len -= pos;
        pos = 0;
        // Needs pos to be 0 and bytesLeft to exceed len, or the subtraction would wrap; next()
        // checks that before calling. The second limit leaves anything after the stated samples
        // unread.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - len, bytesLeft - len));
        const std::size_t got = std::fread(buffer.data() + len, 1, want, file);
        // The constructor found enough bytes in the file, so a short read is either a system error
        // or a file that has changed since.
        if (got < want) {
            if (std::ferror(file)) throw WfdbError::system(path.string() + ": read error: ");
            throw WfdbError(path.string() + ": truncated while reading (the file shrank)");
        }
        len += got;
    }
};

WfdbSignalReader::WfdbSignalReader(const std::filesystem::path& record)
    : WfdbSignalReader(headerOf(record), record.parent_path(), record.string()) {}

WfdbSignalReader::WfdbSignalReader(WfdbHeader header, const std::filesystem::path& directory, std::string recordName)
    : header_(std::move(header)) {
    namespace fs = std::filesystem;
    const std::size_t n = header_.signals.size();
    if (n == 0) throw WfdbError(recordName + ": no signals");
    std::vector<std::uint64_t> available;  // frames each file holds
    std::size_t s = 0;
    while (s < n) {
        // Extends the group over neighbouring signals with the same file name: names a, a, b give
        // the groups [0, 2) and [2, 3).
        std::size_t e = s + 1;
        while (e < n && header_.signals[e].fileName == header_.signals[s].fileName) ++e;
        const std::string& name = header_.signals[s].fileName;
        if (name == "-") throw WfdbError(recordName + ".hea: signals on standard input are not supported");
        auto g = std::make_unique<Group>();
        g->first = s;
        g->count = e - s;
        g->path = directory / name;
        const int format = checkedFormat(header_, s, e - s, g->path.string());
        g->decoder.format = format;
        std::error_code ec;
        const auto st = fs::status(g->path, ec);
        if (ec || !fs::exists(st))
            throw WfdbError(g->path.string() + ": cannot open: " + (ec ? ec.message() : std::string("no such file")),
                            StatusCode::Io, ec ? ec.value() : ENOENT);
        // Comes before fopen because opening a pipe for reading can block until a writer appears,
        // and because file_size is meaningful only for a regular file.
        if (!fs::is_regular_file(st)) throw WfdbError(g->path.string() + ": not a regular file");
        const std::uint64_t size = fs::file_size(g->path, ec);
        if (ec) throw WfdbError(g->path.string() + ": " + ec.message(), StatusCode::Io, ec.value());
        const auto offset = static_cast<std::uint64_t>(header_.signals[s].byteOffset);
        if (offset > size) fail(g->path.string(), 0, "file is shorter than its byte offset");
        available.push_back(samplesIn(size - offset, format) / g->count);
        g->file = std::fopen(g->path.c_str(), "rb");
        if (!g->file) throw WfdbError::system(g->path.string() + ": cannot open: ");
        if (offset && std::fseek(g->file, static_cast<long>(offset), SEEK_SET) != 0)
            throw WfdbError(g->path.string() + ": cannot seek to its byte offset", StatusCode::Io, errno);
        groups_.push_back(std::move(g));
        s = e;
    }
    if (header_.sampleCount > 0) {
        length_ = static_cast<std::uint64_t>(header_.sampleCount);
        for (std::size_t i = 0; i < groups_.size(); ++i) {
            if (available[i] < length_)
                fail(groups_[i]->path.string(), 0,
                     "truncated: the header states " + std::to_string(length_) + " samples per signal, the file holds " +
                         std::to_string(available[i]));
            if (available[i] > length_)
                log().warn("{}: holds {} samples per signal, the header states {}; the rest is not read",
                           groups_[i]->path.string(), available[i], length_);
        }
    } else {
        // With no stated count, the files decide the length, and they must agree because a frame
        // takes samples from each of them.
        length_ = available[0];
        for (std::size_t i = 1; i < groups_.size(); ++i)
            if (available[i] != length_)
                throw WfdbError(recordName + ": signal files hold different numbers of samples");
        // The parser could check the duration only for a stated count, so the same limit is
        // applied here to the length found.
        if (static_cast<double>(length_) / header_.samplingFrequency > kWfdbMaxRecordSeconds)
            throw WfdbError(recordName + ": the signal files are longer than a recording can be (31 days)");
    }
    // Computed for the file's samples as one stream, not per frame, as 212 pairs cross frame
    // borders. One signal of 3 samples gives 5 bytes, which makes the decoder end on an unpaired
    // sample.
    for (auto& g : groups_) g->bytesLeft = bytesFor(length_ * g->count, g->decoder.format);
    sums_.assign(n, 0);
}

WfdbSignalReader::~WfdbSignalReader() = default;

std::size_t WfdbSignalReader::read(std::span<int> frames) {
    const std::size_t n = signalCount();
    // Only whole frames are delivered: a span of 10 values with 3 signals gets 3 frames, and the
    // tenth value is not written. A span shorter than one frame returns 0, just as the end does.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(frames.size() / n, length_ - position_));
    if (want > 0)
        for (auto& g : groups_) {
            Interleaved out{frames.data() + g->first, n};
            g->decode(want, sums_.data(), out);
        }
    finishRead(want);
    return want;
}

// Shared by both readSignal overloads, which differ only in the sink they pass. It moves all files
// forward, so calls may be mixed with read() and continue at the same position.
template <class Out>
std::size_t WfdbSignalReader::readOne(std::size_t signal, std::size_t frames, Out out) {
    if (signal >= signalCount())
        throw WfdbError(header_.recordName + ": no signal " + std::to_string(signal) + " (the record has " +
                        std::to_string(signalCount()) + ")");
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(frames, length_ - position_));
    if (want > 0)
        for (auto& g : groups_) {
            if (signal >= g->first && signal < g->first + g->count) {
                out.signal = signal - g->first;
                g->decode(want, sums_.data(), out);
            } else {
                SumsOnly none;
                g->decode(want, sums_.data(), none);
            }
        }
    finishRead(want);
    return want;
}

std::size_t WfdbSignalReader::readSignal(std::size_t signal, std::span<int> values) {
    return readOne(signal, values.size(), Column{values.data(), 0});
}

std::size_t WfdbSignalReader::readSignal(std::size_t signal, std::span<float> values, std::span<const float> table212) {
    // An unknown signal number skips this test so that readOne can report it, and header_.signals
    // is not indexed out of range.
    if (signal < signalCount() && header_.signals[signal].format != 212)
        throw WfdbError(header_.recordName + ": signal " + std::to_string(signal) + " is not in format 212");
    if (table212.size() != 4096) throw WfdbError("a table for format 212 has 4096 entries");
    return readOne(signal, values.size(), ColumnThroughTable{values.data(), table212.data(), 0});
}

// Must run after all groups have decoded, when the sums cover the same frames. The frames > 0
// condition keeps further calls at the end from checking again. On a mismatch the caller's buffer
// has already been filled.
void WfdbSignalReader::finishRead(std::size_t frames) {
    position_ += frames;
    if (frames > 0 && position_ == length_)
        for (auto& g : groups_)
            checkSums(header_, g->first, std::span(sums_).subspan(g->first, g->count), g->path.string());
}

Result<WfdbRecord> readWfdbRecord(const std::filesystem::path& record) {
    return catchWfdb([&] {
        WfdbSignalReader reader(record);
        WfdbRecord rec;
        rec.header = reader.header();
        const std::size_t n = reader.signalCount();
        rec.samples.assign(n, std::vector<int>());
        // The reader has already checked the length against the file sizes, so a header cannot
        // make this reserve more samples than the files hold.
        for (auto& s : rec.samples) s.reserve(static_cast<std::size_t>(reader.length()));
        std::vector<int> chunk(4096 * n);
        // Ends when read() returns 0. The checksums are compared inside the call that delivers the
        // last frame, so a mismatch leaves through catchWfdb and no partial record is returned.
        while (const std::size_t got = reader.read(chunk))
            for (std::size_t t = 0; t < got; ++t)
                for (std::size_t s = 0; s < n; ++s) rec.samples[s].push_back(chunk[t * n + s]);
        return rec;
    });
}

double WfdbRecord::physical(std::size_t s, std::size_t i) const {
    const WfdbSignalInfo& sig = header.signals.at(s);
    const int v = samples.at(s).at(i);
    // The lowest value of each format marks a missing sample. Otherwise, with baseline 1024 and
    // gain 200, a value of 1224 gives 1.0. Indexes out of range throw std::out_of_range from at(),
    // not WfdbError.
    if ((sig.format == 212 && v == -2048) || (sig.format == 16 && v == -32768)) return 0.0;  // missing
    return (static_cast<double>(v) - sig.baseline) / sig.gain;
}

std::vector<double> WfdbRecord::millivolts(std::size_t s) const {
    if (s >= header.signals.size())
        throw WfdbError(header.recordName + ": no signal " + std::to_string(s) + " (the record has " +
                        std::to_string(header.signals.size()) + ")");
    const std::string& u = header.signals[s].units;
    // Factor from the signal's units to millivolts: 1500 uV times 1e-3 is 1.5 mV. The unit names
    // must match exactly, including case.
    double scale;
    if (u == "mV")
        scale = 1.0;
    else if (u == "uV" || u == "\xC2\xB5V")
        scale = 1e-3;
    else if (u == "V")
        scale = 1e3;
    else
        throw WfdbError(header.recordName + ": signal " + std::to_string(s) + " is in \"" + u + "\", not a voltage");
    // Relies on `samples` having an entry for each signal of the header, as readWfdbRecord sets it
    // up; only the header's count was checked above.
    std::vector<double> out(samples[s].size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = physical(s, i) * scale;
    return out;
}

}  // namespace zq::interop
