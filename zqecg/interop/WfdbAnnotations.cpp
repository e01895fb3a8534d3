/*
 * Converts between the bytes of an annotation file and a list of annotations with absolute sample
 * numbers. The reader loads the file and hands its bytes to the parser, which sums the intervals
 * into a running time; the writer encodes everything in memory before it opens the output. Parser
 * and encoder must stay mirror images: both start from time, channel and num zero, and both let
 * channel and num persist from one annotation to the next, while subtype and aux belong to a
 * single annotation.
 */
#include "zqecg/interop/WfdbAnnotations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "zqecg/interop/OutputFile.h"
#include "zqecg/interop/WfdbRecord.h"

namespace zq::interop {

namespace {
constexpr int kSkip = 59, kNum = 60, kSub = 61, kChn = 62, kAux = 63;

// Low byte first, matching how the parser's word() puts the two bytes together again.
void putWord(std::vector<std::uint8_t>& out, unsigned w) {
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    out.push_back(static_cast<std::uint8_t>((w >> 8) & 0xFF));
}
}  // namespace

bool isBeatAnnotation(int code) {
    switch (code) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
        case 12: case 13: case 25: case 30: case 34: case 35: case 38: case 41:
            return true;
        default:
            return false;
    }
}

std::vector<WfdbAnnotation> parseWfdbAnnotations(std::span<const std::uint8_t> bytes, const std::string& source) {
    std::vector<WfdbAnnotation> out;
    std::size_t pos = 0;
    std::int64_t time = 0;
    // Subtype is absent here because it does not carry over: each new annotation starts again at
    // 0.
    int channel = 0, num = 0;  // these carry over to later annotations
    auto fail = [&](const std::string& what) {
        throw WfdbError(source + ": byte " + std::to_string(pos) + ": " + what);
    };
    // On a short read pos has not moved yet, so the error gives the offset where the missing word
    // should begin.
    auto word = [&]() -> unsigned {
        if (pos + 2 > bytes.size()) fail("truncated annotation word");
        const unsigned w = bytes[pos] | (bytes[pos + 1] << 8);
        pos += 2;
        return w;
    };
    bool ended = false;
    while (pos < bytes.size()) {
        unsigned w = word();
        // For example bytes 05 04 form the word 0x0405: code 1 in the upper six bits, interval 5
        // in the lower ten.
        int code = static_cast<int>(w >> 10);
        int interval = static_cast<int>(w & 0x3FF);
        if (code == 0 && interval == 0) {  // end of file
            ended = true;
            break;
        }
        if (code == kSkip) {
            const unsigned hi = word();
            const unsigned lo = word();
            // The cast to a signed 32-bit value lets a SKIP move time backwards. Only time changes
            // here; the annotation word that follows adds its own interval on top.
            time += static_cast<std::int32_t>((hi << 16) | lo);  // PDP-11 order: high word first
            continue;
        }
        if (code == kNum || code == kSub || code == kChn || code == kAux) {
            if (out.empty()) {
                // A modifier before any annotation applies to nothing but the carried fields.
                if (code == kNum) num = interval;
                if (code == kChn) channel = interval;
                if (code == kAux) {
                    // For AUX the interval is a byte count, and an odd count is followed by one
                    // padding byte: 9 bytes of text occupy 10. Without stepping over the padding,
                    // all later words would be read one byte off.
                    if (pos + static_cast<std::size_t>(interval + (interval & 1)) > bytes.size()) fail("truncated aux field");
                    pos += static_cast<std::size_t>(interval + (interval & 1));
                }
                continue;
            }
            WfdbAnnotation& a = out.back();
            // Sets the annotation just read and also the carried value, so later annotations
            // inherit it until another NUM changes it. CHN works the same way.
            if (code == kNum) a.num = num = interval;
            if (code == kSub) a.subtype = interval;
            if (code == kChn) a.channel = channel = interval;
            if (code == kAux) {
                const std::size_t n = static_cast<std::size_t>(interval);
                if (pos + n + (n & 1) > bytes.size()) fail("truncated aux field");
                a.aux.assign(reinterpret_cast<const char*>(bytes.data() + pos), n);
                pos += n + (n & 1);
            }
            continue;
        }
        // The end word was handled above, so a code of 0 here has a non-zero interval. pos is
        // already past the word, so the offset reported is that of the next one.
        if (code == 0) fail("annotation code 0 with a non-zero interval");
        time += interval;
        WfdbAnnotation a;
        a.sample = time;
        a.code = code;
        a.channel = channel;
        a.num = num;
        out.push_back(std::move(a));
    }
    // Every annotation file ends with a zero word: without it the file was cut short.
    if (!ended) fail("the file ends without its end word (cut short?)");
    return out;
}

std::vector<WfdbAnnotation> readWfdbAnnotations(const std::filesystem::path& record, const std::string& annotator) {
    std::filesystem::path p = record;
    // Appends to the name instead of replacing an extension, so a dot within the record name
    // survives.
    p += "." + annotator;
    const auto bytes = readFileBytes(p, 64ULL << 20);  // a month of beats takes some 16 MB
    return parseWfdbAnnotations(bytes, p.string());
}

std::vector<std::uint8_t> encodeWfdbAnnotations(std::span<const WfdbAnnotation> annotations) {
    std::vector<WfdbAnnotation> sorted(annotations.begin(), annotations.end());
    // Stable, so annotations on the same sample keep the order the caller gave them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const WfdbAnnotation& a, const WfdbAnnotation& b) { return a.sample < b.sample; });
    std::vector<std::uint8_t> out;
    std::int64_t time = 0;
    int channel = 0, num = 0;
    for (const auto& a : sorted) {
        const std::int64_t diff = a.sample - time;
        // Ten bits hold 0 to 1023. After sorting, a negative difference can arise only at the
        // first annotation, when its sample is below zero. A difference of 1024 becomes SKIP, high
        // word 0, low word 1024, then the code word with interval 0.
        if (diff < 0 || diff > 1023) {
            putWord(out, kSkip << 10);
            const auto d = static_cast<std::uint32_t>(static_cast<std::int32_t>(diff));
            putWord(out, d >> 16);
            putWord(out, d & 0xFFFF);
            putWord(out, static_cast<unsigned>((a.code & 0x3F) << 10));
        } else {
            putWord(out, static_cast<unsigned>(((a.code & 0x3F) << 10) | static_cast<unsigned>(diff)));
        }
        time = a.sample;
        // Modifiers follow their annotation's code word, because the parser applies them to the
        // last annotation it stored.
        if (a.subtype != 0) putWord(out, static_cast<unsigned>((kSub << 10) | (a.subtype & 0x3FF)));
        // Written only on a change, including a change back to 0; otherwise the parser would go on
        // using the earlier channel.
        if (a.channel != channel) {
            putWord(out, static_cast<unsigned>((kChn << 10) | (a.channel & 0x3FF)));
            channel = a.channel;
        }
        if (a.num != num) {
            putWord(out, static_cast<unsigned>((kNum << 10) | (a.num & 0x3FF)));
            num = a.num;
        }
        if (!a.aux.empty()) {
            // Text beyond 255 bytes is cut off, so a longer aux does not survive a round trip.
            const std::size_t n = std::min<std::size_t>(a.aux.size(), 255);
            putWord(out, static_cast<unsigned>((kAux << 10) | n));
            out.insert(out.end(), a.aux.begin(), a.aux.begin() + static_cast<std::ptrdiff_t>(n));
            if (n & 1) out.push_back(0);
        }
    }
    putWord(out, 0);
    return out;
}

void writeWfdbAnnotations(const std::filesystem::path& path, std::span<const WfdbAnnotation> annotations) {
    const auto bytes = encodeWfdbAnnotations(annotations);
    // Failures derived from std::runtime_error are rethrown as WfdbError with the same text, so
    // callers need to catch one type. commit() comes last, after all bytes are written.
    try {
        OutputFile f(path);
        f.write(bytes);
        f.commit();
    } catch (const std::runtime_error& e) {
        throw WfdbError(e.what());
    }
}

}  // namespace zq::interop
