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
#include <span>
#include <string>
#include <vector>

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

// Parses annotation bytes; `source` names them in errors. Throws WfdbError with the byte offset
// on a malformed file or one cut short (mid-word, inside a SKIP or AUX field, or at a word
// boundary before the end word).
std::vector<WfdbAnnotation> parseWfdbAnnotations(std::span<const std::uint8_t> bytes, const std::string& source);
// record + "." + annotator, e.g. ("data/mitdb/100", "atr").
std::vector<WfdbAnnotation> readWfdbAnnotations(const std::filesystem::path& record, const std::string& annotator);

// Encodes annotations (sorted by sample; SKIP words where an interval does not fit 10 bits).
std::vector<std::uint8_t> encodeWfdbAnnotations(std::span<const WfdbAnnotation> annotations);
// Writes path (replacing it only once the whole file is written); throws WfdbError when it
// cannot be written, leaving no partial file behind.
void writeWfdbAnnotations(const std::filesystem::path& path, std::span<const WfdbAnnotation> annotations);

}  // namespace zq::interop
