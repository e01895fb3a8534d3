#pragma once
// MIT-format annotation files (.atr and friends): reading the reference annotations of a
// PhysioNet record and writing the kit's detections so standard PhysioNet tools (rdann, bxb)
// can read them.
//
// The file is a sequence of 16-bit little-endian words: the upper 6 bits are the annotation
// code, the lower 10 bits the time since the previous annotation. Code 59 (SKIP) carries a
// longer interval in the next two words, 60..62 (NUM, SUB, CHN) and 63 (AUX) modify the
// annotation before them, and a zero word ends the file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zqecg/platform/Status.h"

namespace zq::interop {

struct WfdbAnnotation {
    std::int64_t sample = 0;  // sample number in the record
    int code = 0;             // annotation code (1 = normal beat, ...)
    int subtype = 0;
    int channel = 0;
    int num = 0;
    std::string aux;
};

inline constexpr int kAnnotationNormal = 1;

// True for the codes that mark a beat (N L R a V F J A S E j / Q e n f ? and r); rhythm,
// noise, comment and wave annotations are not beats, nor is a non-conducted P wave (x).
bool isBeatAnnotation(int code);

// Reads annotations one at a time, in file order (the file's own time order), a piece of the
// file at a time: memory stays at a few KiB whatever the file's length. Errors as
// parseWfdbAnnotations (a file cut short is reported when its end is reached). Not copyable.
class WfdbAnnotationReader {
public:
    // Fills buf with up to n bytes, returns how many (0 at the end); throws WfdbError on a read error.
    using ByteSource = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;
    WfdbAnnotationReader(ByteSource source, std::string name);
    // record + "." + annotator; throws WfdbError when it cannot be opened or is not a regular file.
    WfdbAnnotationReader(const std::filesystem::path& record, const std::string& annotator);
    ~WfdbAnnotationReader();
    WfdbAnnotationReader(const WfdbAnnotationReader&) = delete;
    WfdbAnnotationReader& operator=(const WfdbAnnotationReader&) = delete;

    // The next annotation with its modifiers; false after the end word.
    bool next(WfdbAnnotation& annotation);
    // Byte offset in the file where the annotation next() returned last begins.
    std::uint64_t offset() const { return lastOffset_; }
    const std::string& name() const { return name_; }

private:
    bool fill(std::size_t n);  // at least n bytes from pos_ available; false at the end
    unsigned word();
    void skipBytes(std::size_t n);
    [[noreturn]] void fail(const std::string& what) const;

    ByteSource source_;
    std::string name_;
    int fd_ = -1;
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;    // next unread byte of buf_
    std::uint64_t pos_ = 0;   // file offset of buf_[head_]
    bool eof_ = false;
    bool ended_ = false;
    std::int64_t time_ = 0;
    int channel_ = 0, num_ = 0;  // these carry over to later annotations
    bool pending_ = false;
    WfdbAnnotation ahead_;     // read, its modifiers possibly still to come
    std::uint64_t aheadOffset_ = 0;
    std::uint64_t lastOffset_ = 0;
};

// Parses annotation bytes; `source` names them in errors. Throws WfdbError with the byte offset
// on a malformed file or one cut short (mid-word, inside a SKIP or AUX field, or at a word
// boundary before the end word).
std::vector<WfdbAnnotation> parseWfdbAnnotations(std::span<const std::uint8_t> bytes, const std::string& source);
// record + "." + annotator, e.g. ("data/mitdb/100", "atr").
Result<std::vector<WfdbAnnotation>> readWfdbAnnotations(const std::filesystem::path& record, const std::string& annotator);

// Encodes annotations (sorted by sample; SKIP words where an interval does not fit 10 bits).
std::vector<std::uint8_t> encodeWfdbAnnotations(std::span<const WfdbAnnotation> annotations);
// Writes path (replacing it only once the whole file is written, see AtomicFile); the Status of
// the failure when it cannot be written ("PATH: write error: reason", ...), leaving no partial
// file behind.
Status writeWfdbAnnotations(const std::filesystem::path& path, std::span<const WfdbAnnotation> annotations);

}  // namespace zq::interop
