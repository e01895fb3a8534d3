/*
 * Turns MIT-format annotation bytes into annotations and back. Reading pulls pieces from a byte
 * source into a buffer, cuts them into words and holds each annotation back until the next
 * annotation word or the end word shows that its modifiers are complete. The functions that return
 * a whole vector are loops over that one-at-a-time reader. The encoder keeps the same running
 * time, channel and num as the reader, so the two must change together. Malformed input throws
 * WfdbError, which readWfdbAnnotations hands back as a Result.
 */
#include "zqecg/interop/wfdb/WfdbAnnotations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "zqecg/platform/AtomicFile.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"

namespace zq::interop {

namespace {
constexpr int kSkip = 59, kNum = 60, kSub = 61, kChn = 62, kAux = 63;

// Low byte first, the mirror of word(): 0x0405 goes out as 05 04.
void putWord(std::vector<std::uint8_t>& out, unsigned w) {
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    out.push_back(static_cast<std::uint8_t>((w >> 8) & 0xFF));
}
}  // namespace

bool isBeatAnnotation(int code) {
    // The beat codes are not one range (13 is a beat, 14 and 28 are not), so each is listed.
    switch (code) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
        case 12: case 13: case 25: case 30: case 34: case 35: case 38: case 41:
            return true;
        default:
            return false;
    }
}

WfdbAnnotationReader::WfdbAnnotationReader(ByteSource source, std::string name)
    : source_(std::move(source)), name_(std::move(name)) {}

WfdbAnnotationReader::WfdbAnnotationReader(const std::filesystem::path& record, const std::string& annotator) {
    std::filesystem::path p = record;
    p += "." + annotator;
    name_ = p.string();
    // Without blocking, and only a regular file: a FIFO or a device is refused, not waited on.
    fd_ = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw WfdbError::system(name_ + ": cannot open: ");
    struct stat st{};
    // A destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw WfdbError(name_ + ": cannot open: not a regular file", StatusCode::Io);
    }
    // The lambda captures this, so it is tied to the address of this reader; a copy would read
    // through the old object and close the descriptor twice.
    source_ = [this](std::uint8_t* buf, std::size_t n) -> std::size_t {
        for (;;) {
            const ssize_t got = ::read(fd_, buf, n);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR && errno != EAGAIN) throw WfdbError::system(name_ + ": read error: ");
        }
    };
}

WfdbAnnotationReader::~WfdbAnnotationReader() {
    if (fd_ >= 0) ::close(fd_);
}

// pos_ counts consumed bytes only: a word cut short is reported at its own start, a complete but
// invalid word at the byte after it.
void WfdbAnnotationReader::fail(const std::string& what) const {
    throw WfdbError(name_ + ": byte " + std::to_string(pos_) + ": " + what);
}

// Loops because a source may return fewer bytes than asked; only a return of 0 means the end.
// Consumed bytes are dropped before each read, which keeps the buffer small but moves its
// contents: take pointers into buf_ after the call, not before.
bool WfdbAnnotationReader::fill(std::size_t n) {
    constexpr std::size_t kPiece = 16 * 1024;
    while (buf_.size() - head_ < n && !eof_) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
        const std::size_t old = buf_.size();
        buf_.resize(old + kPiece);
        const std::size_t got = source_(buf_.data() + old, kPiece);
        buf_.resize(old + got);
        if (got == 0) eof_ = true;
    }
    return buf_.size() - head_ >= n;
}

unsigned WfdbAnnotationReader::word() {
    if (!fill(2)) fail("truncated annotation word");
    const unsigned w = buf_[head_] | (buf_[head_ + 1] << 8);
    head_ += 2;
    pos_ += 2;
    return w;
}

void WfdbAnnotationReader::skipBytes(std::size_t n) {
    if (!fill(n)) fail("truncated aux field");
    head_ += n;
    pos_ += n;
}

// Works one annotation ahead: ahead_ collects modifiers while the loop reads on, and is handed out
// when the next annotation word arrives.
bool WfdbAnnotationReader::next(WfdbAnnotation& out) {
    auto handOut = [&] {
        out = std::move(ahead_);
        lastOffset_ = aheadOffset_;
        pending_ = false;
        return true;
    };
    while (!ended_) {
        if (!fill(1)) {
            // Every annotation file ends with a zero word: without it the file was cut short.
            fail("the file ends without its end word (cut short?)");
        }
        // Taken before word() advances pos_, so the offset is that of the annotation word itself,
        // not of a SKIP in front of it.
        const std::uint64_t at = pos_;
        const unsigned w = word();
        const int code = static_cast<int>(w >> 10);
        const int interval = static_cast<int>(w & 0x3FF);
        if (code == 0 && interval == 0) {  // end of file
            ended_ = true;
            break;
        }
        if (code == kSkip) {
            const unsigned hi = word();
            const unsigned lo = word();
            // The signed cast lets an interval run backwards: words FFFF FFFE give -2, words 0001
            // 0000 give 65536. The annotation word that follows adds its own interval on top.
            time_ += static_cast<std::int32_t>((hi << 16) | lo);  // PDP-11 order: high word first
            continue;
        }
        if (code == kNum || code == kSub || code == kChn || code == kAux) {
            const auto n = static_cast<std::size_t>(interval);
            if (!pending_) {
                // A modifier before any annotation applies to nothing but the carried fields
                // (one after an annotation already handed out cannot occur: it is held until
                // the next annotation word).
                if (code == kNum) num_ = interval;
                if (code == kChn) channel_ = interval;
                // Aux text is padded to an even length so that words stay aligned: 3 bytes of text
                // take 4 in the file.
                if (code == kAux) skipBytes(n + (n & 1));
                continue;
            }
            // NUM and CHN change the held annotation and the value later ones start from; SUB
            // changes the held one only.
            if (code == kNum) ahead_.num = num_ = interval;
            if (code == kSub) ahead_.subtype = interval;
            if (code == kChn) ahead_.channel = channel_ = interval;
            if (code == kAux) {
                if (!fill(n + (n & 1))) fail("truncated aux field");
                ahead_.aux.assign(reinterpret_cast<const char*>(buf_.data() + head_), n);
                head_ += n + (n & 1);
                pos_ += n + (n & 1);
            }
            continue;
        }
        if (code == 0) fail("annotation code 0 with a non-zero interval");
        time_ += interval;
        WfdbAnnotation a;
        a.sample = time_;
        a.code = code;
        a.channel = channel_;
        a.num = num_;
        // A new annotation word proves the held one complete: that one goes out and the new one
        // takes its place, still open to modifiers.
        if (pending_) {
            out = std::move(ahead_);
            lastOffset_ = aheadOffset_;
            ahead_ = std::move(a);
            aheadOffset_ = at;
            return true;
        }
        ahead_ = std::move(a);
        aheadOffset_ = at;
        pending_ = true;
    }
    // The last annotation has no successor to push it out, so the end word releases it. Later
    // calls find ended_ set and nothing pending, and return false.
    if (pending_) return handOut();
    return false;
}

std::vector<WfdbAnnotation> parseWfdbAnnotations(std::span<const std::uint8_t> bytes, const std::string& source) {
    std::size_t at = 0;
    WfdbAnnotationReader reader(
        [&](std::uint8_t* buf, std::size_t n) {
            // Once all bytes are handed over k is 0, which the reader takes as the end.
            const std::size_t k = std::min(n, bytes.size() - at);
            std::copy_n(bytes.data() + at, k, buf);
            at += k;
            return k;
        },
        source);
    std::vector<WfdbAnnotation> out;
    for (WfdbAnnotation a; reader.next(a);) out.push_back(std::move(a));
    return out;
}

Result<std::vector<WfdbAnnotation>> readWfdbAnnotations(const std::filesystem::path& record, const std::string& annotator) {
    return catchWfdb([&] {
        WfdbAnnotationReader reader(record, annotator);
        std::vector<WfdbAnnotation> out;
        for (WfdbAnnotation a; reader.next(a);) out.push_back(std::move(a));
        return out;
    });
}

std::vector<std::uint8_t> encodeWfdbAnnotations(std::span<const WfdbAnnotation> annotations) {
    std::vector<WfdbAnnotation> sorted(annotations.begin(), annotations.end());
    // Stable, so annotations on the same sample keep the order they were given in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const WfdbAnnotation& a, const WfdbAnnotation& b) { return a.sample < b.sample; });
    std::vector<std::uint8_t> out;
    std::int64_t time = 0;
    int channel = 0, num = 0;
    for (const auto& a : sorted) {
        const std::int64_t diff = a.sample - time;
        // An interval of 1023 still fits the ten bits, 1024 does not. SKIP then carries the whole
        // interval and the annotation word has 0, since the reader adds both. After sorting, a
        // negative interval can only come from a first sample below 0.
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
        // The reader starts each annotation with subtype 0, so any other value is written every
        // time; channel and num carry over there, so only a change is written.
        if (a.subtype != 0) putWord(out, static_cast<unsigned>((kSub << 10) | (a.subtype & 0x3FF)));
        if (a.channel != channel) {
            putWord(out, static_cast<unsigned>((kChn << 10) | (a.channel & 0x3FF)));
            channel = a.channel;
        }
        if (a.num != num) {
            putWord(out, static_cast<unsigned>((kNum << 10) | (a.num & 0x3FF)));
            num = a.num;
        }
        if (!a.aux.empty()) {
            // Text beyond 255 bytes is cut off. An odd length gets a zero byte that is not counted
            // in n.
            const std::size_t n = std::min<std::size_t>(a.aux.size(), 255);
            putWord(out, static_cast<unsigned>((kAux << 10) | n));
            out.insert(out.end(), a.aux.begin(), a.aux.begin() + static_cast<std::ptrdiff_t>(n));
            if (n & 1) out.push_back(0);
        }
    }
    putWord(out, 0);
    return out;
}

Status writeWfdbAnnotations(const std::filesystem::path& path, std::span<const WfdbAnnotation> annotations) {
    const auto bytes = encodeWfdbAnnotations(annotations);
    AtomicFile f(path, AtomicFileOptions::forOutput());
    // Returning before commit() leaves the target path as it was.
    if (Status s = f.write(bytes); !s.ok()) return s;
    return f.commit();
}

}  // namespace zq::interop
