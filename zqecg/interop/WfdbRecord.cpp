/*
 * Loads a record in two stages: the text header is parsed into signal descriptions, then each
 * signal file is read whole and decoded into one sample vector per signal. The header drives the
 * decoding, since format, byte offset, sample count and checksums come from it. Samples stay raw
 * integers in the record; physical() and millivolts() apply baseline, gain and unit on request.
 * Malformed input ends in a WfdbError that names the source, with a line number where a header
 * line is to blame.
 */
#include "zqecg/interop/WfdbRecord.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace zq::interop {

namespace {

[[noreturn]] void fail(const std::string& source, int line, const std::string& what) {
    std::ostringstream m;
    m << source;
    if (line > 0) m << ":" << line;
    m << ": " << what;
    throw WfdbError(m.str());
}

// The views point into the caller's text, so that text must outlive them. Runs of blanks count as
// one separator, so no field is empty and callers may read its first character.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <typename T>
bool parseNumber(std::string_view s, T& value) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here.
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, value);
    // The whole field must be consumed: "12" passes, "12a" does not.
    return ec == std::errc() && p == e;
}

template <typename T>
T number(std::string_view s, const char* what, const std::string& source, int line) {
    T v{};
    if (!parseNumber(s, v)) fail(source, line, std::string("bad ") + what + " \"" + std::string(s) + "\"");
    return v;
}

// Leading part of s up to the first of the given characters.
std::string_view upTo(std::string_view s, std::string_view stops) {
    const auto p = s.find_first_of(stops);
    return p == std::string_view::npos ? s : s.substr(0, p);
}

// Fields are positional and only the first two are required. Whatever a shorter line leaves out
// keeps the value sig came in with, except the baseline, which is settled at the end.
void parseSignalLine(const std::vector<std::string_view>& f, WfdbSignalInfo& sig, const std::string& source,
                     int line) {
    sig.fileName = std::string(f[0]);
    if (f.size() < 2) fail(source, line, "signal line has no format");
    // format[xsamp][:skew][+offset]
    std::string_view fmt = f[1];
    // For "212x1:0+24" this takes "212", and the loop below then sees x with 1, a colon with 0 and
    // + with 24, which gives a byte offset of 24.
    const std::string_view fmtNum = upTo(fmt, "x:+");
    sig.format = number<int>(fmtNum, "signal format", source, line);
    if (sig.format != 212 && sig.format != 16)
        fail(source, line, "unsupported signal format " + std::to_string(sig.format) + " (212 and 16 are read)");
    std::string_view rest = fmt.substr(fmtNum.size());
    while (!rest.empty()) {
        const char tag = rest[0];
        rest.remove_prefix(1);
        const std::string_view val = upTo(rest, "x:+");
        // Each pass removes a tag and its value, so the loop ends. A tag without a value fails in
        // number().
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
    bool baselineGiven = false;
    if (f.size() > 2) {
        // gain[(baseline)][/units]
        std::string_view g = f[2];
        // The unit is split off first, so the closing parenthesis of a baseline is the last
        // character of what remains. "200(1024)/mV" gives unit mV, baseline 1024 and gain 200.
        const auto slash = g.find('/');
        if (slash != std::string_view::npos) {
            sig.units = std::string(g.substr(slash + 1));
            g = g.substr(0, slash);
        }
        const auto paren = g.find('(');
        if (paren != std::string_view::npos) {
            if (g.back() != ')') fail(source, line, "bad gain \"" + std::string(f[2]) + "\"");
            sig.baseline = number<int>(g.substr(paren + 1, g.size() - paren - 2), "baseline", source, line);
            baselineGiven = true;
            g = g.substr(0, paren);
        }
        sig.gain = number<double>(g, "gain", source, line);
        // std::from_chars reads "inf" and "nan" as valid doubles, so they have to be refused
        // separately.
        if (!std::isfinite(sig.gain)) fail(source, line, "bad gain \"" + std::string(f[2]) + "\"");
        // physical() divides by the gain, so a zero must not remain.
        if (sig.gain == 0) sig.gain = 200.0;  // uncalibrated: the WFDB default gain
    }
    if (f.size() > 3) sig.adcResolution = number<int>(f[3], "ADC resolution", source, line);
    if (f.size() > 4) sig.adcZero = number<int>(f[4], "ADC zero", source, line);
    if (f.size() > 5) sig.initialValue = number<int>(f[5], "initial value", source, line);
    if (f.size() > 6) {
        sig.checksum = number<int>(f[6], "checksum", source, line);
        // A separate flag, because 0 is itself a valid checksum.
        sig.hasChecksum = true;
    }
    // Checked for being a number, then discarded.
    if (f.size() > 7) number<long>(f[7], "block size", source, line);
    // The description is everything left on the line, put back together with single spaces
    // whatever blanks stood between the words.
    for (std::size_t i = 8; i < f.size(); ++i) {
        if (!sig.description.empty()) sig.description += ' ';
        sig.description += std::string(f[i]);
    }
    // Has to wait until the ADC zero field has been read, since that is the fallback.
    if (!baselineGiven) sig.baseline = sig.adcZero;
}

}  // namespace

// The first line that is neither blank nor a comment is the record line; every later one describes
// a signal. Names are copied into the header, so the result does not depend on text staying alive.
WfdbHeader parseWfdbHeader(std::string_view text, const std::string& source) {
    WfdbHeader h;
    bool haveRecordLine = false;
    long declaredSignals = 0;
    int lineNo = 0;
    // Lets the error about too few signals point at the last meaningful line instead of trailing
    // blanks or comments.
    int lastContentLine = 0;
    std::size_t pos = 0;
    // The <= gives empty text one pass as a single empty line, which then ends in the "no record
    // line" error.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // Accepts headers with CRLF line ends; the carriage return would otherwise stick to the
        // last field.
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
            if (declaredSignals < 1 || declaredSignals > 4096)
                fail(source, lineNo, "signal count " + std::to_string(declaredSignals) + " out of range");
            if (fields.size() > 2) {
                // Only the part before a slash or parenthesis is used: "360/360(0)" gives 360.
                h.samplingFrequency = number<double>(upTo(fields[2], "/("), "sampling frequency", source, lineNo);
                // The negated comparison also rejects NaN, for which every ordering comparison is
                // false.
                if (!(h.samplingFrequency > 0) || !std::isfinite(h.samplingFrequency) || h.samplingFrequency > 1e7)
                    fail(source, lineNo, "sampling frequency out of range");
            }
            if (fields.size() > 3) {
                // A count of 0 is accepted and means the length is unstated; decoding then takes
                // it from the file size and skips the checksums.
                h.sampleCount = number<long>(fields[3], "sample count", source, lineNo);
                if (h.sampleCount < 0) fail(source, lineNo, "negative sample count");
            }
        } else {
            // Checked before parsing, so the list never grows beyond the declared count.
            if (static_cast<long>(h.signals.size()) >= declaredSignals)
                fail(source, lineNo, "more signal lines than the " + std::to_string(declaredSignals) + " declared");
            WfdbSignalInfo sig;
            parseSignalLine(fields, sig, source, lineNo);
            h.signals.push_back(std::move(sig));
        }
        if (end == text.size()) break;
    }
    if (!haveRecordLine) fail(source, 0, "no record line");
    if (static_cast<long>(h.signals.size()) != declaredSignals)
        fail(source, lastContentLine, "header declares " + std::to_string(declaredSignals) + " signals but lists " +
                                 std::to_string(h.signals.size()));
    return h;
}

// data holds one whole file in which signals first to first + count - 1 are interleaved, one
// sample of each per frame. The result is indexed from 0, so entry 0 belongs to signal first.
std::vector<std::vector<int>> decodeWfdbSignals(const WfdbHeader& header, std::size_t first, std::size_t count,
                                                std::span<const std::uint8_t> data, const std::string& source) {
    if (count == 0 || first + count > header.signals.size()) fail(source, 0, "no such signals");
    // The first signal of the group supplies the format and the byte offset for the whole file.
    const WfdbSignalInfo& lead = header.signals[first];
    for (std::size_t s = first; s < first + count; ++s)
        if (header.signals[s].format != lead.format)
            fail(source, 0, "signals of one file use different formats");
    if (static_cast<std::uint64_t>(lead.byteOffset) > data.size())
        fail(source, 0, "file is shorter than its byte offset");
    data = data.subspan(static_cast<std::size_t>(lead.byteOffset));

    // Whole samples the bytes hold.
    const std::uint64_t available =
        lead.format == 16 ? data.size() / 2 : (data.size() / 3) * 2 + (data.size() % 3 == 2 ? 1 : 0);
    // Division drops an incomplete last frame. Five bytes of format 212 hold three samples, since
    // two leftover bytes complete one more; with two signals that makes one frame.
    std::uint64_t frames = available / count;
    if (header.sampleCount > 0) {
        const std::uint64_t wanted = static_cast<std::uint64_t>(header.sampleCount);
        if (frames < wanted)
            fail(source, 0, "truncated: the header states " + std::to_string(wanted) +
                                " samples per signal, the file holds " + std::to_string(frames));
        // Bytes beyond the stated length are ignored.
        frames = wanted;
    }

    std::vector<std::vector<int>> out(count, std::vector<int>(static_cast<std::size_t>(frames)));
    const std::uint8_t* p = data.data();
    std::uint64_t k = 0;  // sample index in the interleaved stream
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::size_t s = 0; s < count; ++s, ++k) {
            int v;
            if (lead.format == 16) {
                // Little-endian; passing through a signed 16-bit type turns 0xFFFF into -1.
                v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * k] | (p[2 * k + 1] << 8)));
            } else {
                // Format 212 packs two 12-bit samples into three bytes, with the middle byte
                // holding the top four bits of both. Bytes 34 F2 12 give 0x234 = 564 for the even
                // sample and 0xF12 for the odd one.
                const std::uint8_t* b = p + 3 * (k / 2);
                v = (k % 2 == 0) ? (b[0] | ((b[1] & 0x0F) << 8)) : (b[2] | ((b[1] & 0xF0) << 4));
                // Sign extension from 12 bits: 0xF12 is 3858, and 3858 - 4096 = -238.
                if (v & 0x800) v -= 0x1000;
            }
            out[s][static_cast<std::size_t>(t)] = v;
        }
    }

    for (std::size_t s = 0; s < count; ++s) {
        const WfdbSignalInfo& sig = header.signals[first + s];
        if (!sig.hasChecksum || header.sampleCount == 0) continue;
        // Unsigned, so wrapping around is well defined and leaves the low 16 bits correct.
        std::uint32_t sum = 0;
        for (int v : out[s]) sum += static_cast<std::uint32_t>(v);
        // Comparing only the low 16 bits lets the header write the sum signed or unsigned: a sum
        // of 40000 matches both 40000 and -25536.
        if (static_cast<std::int16_t>(sum & 0xFFFF) != static_cast<std::int16_t>(sig.checksum & 0xFFFF))
            fail(source, 0, "checksum of signal " + std::to_string(first + s) + " does not match the header");
    }
    return out;
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WfdbError(path.string() + ": cannot open: " + std::strerror(errno));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw WfdbError(path.string() + ": read error");
    return bytes;
}

WfdbHeader readWfdbHeader(const std::filesystem::path& record) {
    std::filesystem::path hea = record;
    // Appended, not substituted, so a record name containing a dot keeps all its parts.
    hea += ".hea";
    const auto bytes = readFileBytes(hea);
    return parseWfdbHeader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), hea.string());
}

WfdbRecord readWfdbRecord(const std::filesystem::path& record) {
    WfdbRecord rec;
    rec.header = readWfdbHeader(record);
    // Signal file names are resolved against the directory of the header, not the working
    // directory.
    const auto dir = record.parent_path();
    rec.samples.resize(rec.header.signals.size());
    std::size_t s = 0;
    // Each pass handles one run of neighbouring signals with the same file name, so a shared file
    // is read once and its signals are decoded together. Only adjacent signals are grouped.
    while (s < rec.header.signals.size()) {
        std::size_t e = s + 1;
        while (e < rec.header.signals.size() && rec.header.signals[e].fileName == rec.header.signals[s].fileName) ++e;
        const std::string& name = rec.header.signals[s].fileName;
        if (name == "-") throw WfdbError(record.string() + ".hea: signals on standard input are not supported");
        const auto path = dir / name;
        const auto bytes = readFileBytes(path);
        auto group = decodeWfdbSignals(rec.header, s, e - s, bytes, path.string());
        for (std::size_t i = s; i < e; ++i) rec.samples[i] = std::move(group[i - s]);
        s = e;
    }
    // Index 0 exists because the header parser insists on at least one signal. Lengths can differ
    // between files when the header states no sample count, as each file then sets its own.
    const std::size_t n = rec.samples[0].size();
    for (const auto& sig : rec.samples)
        if (sig.size() != n) throw WfdbError(record.string() + ": signal files hold different numbers of samples");
    return rec;
}

// Both indices are checked by at(), which throws std::out_of_range and not WfdbError.
double WfdbRecord::physical(std::size_t s, std::size_t i) const {
    const WfdbSignalInfo& sig = header.signals.at(s);
    const int v = samples.at(s).at(i);
    // The most negative value of each format marks a missing sample. It reads as 0.0 physical
    // units, so a gap appears as a flat zero and cannot be told apart from a true zero.
    if ((sig.format == 212 && v == -2048) || (sig.format == 16 && v == -32768)) return 0.0;  // missing
    // With baseline 1024 and gain 200, a raw 1044 gives 20 / 200 = 0.1.
    return (v - sig.baseline) / sig.gain;
}

std::vector<double> WfdbRecord::millivolts(std::size_t s) const {
    if (s >= header.signals.size())
        throw WfdbError(header.recordName + ": no signal " + std::to_string(s) + " (the record has " +
                        std::to_string(header.signals.size()) + ")");
    // The unit must match exactly, including case, and anything unrecognised is refused before a
    // sample is converted. The escaped form is the micro sign in UTF-8.
    const std::string& u = header.signals[s].units;
    double scale;
    if (u == "mV")
        scale = 1.0;
    else if (u == "uV" || u == "\xC2\xB5V")
        scale = 1e-3;
    else if (u == "V")
        scale = 1e3;
    else
        throw WfdbError(header.recordName + ": signal " + std::to_string(s) + " is in \"" + u + "\", not a voltage");
    std::vector<double> out(samples[s].size());
    // Scaling comes after physical(), so missing samples stay 0 in every unit; 1500 uV becomes
    // 1.5.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = physical(s, i) * scale;
    return out;
}

}  // namespace zq::interop
