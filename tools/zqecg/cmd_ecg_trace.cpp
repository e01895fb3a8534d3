// zqecg ecg-trace: feeds ECG samples through zqyl::ecgProcessing in blocks of 64 (a last
// shorter block as it is) and prints one tab-separated line per sample in which a beat ends:
// the 0-based sample index, then heart rate, RR interval, detection delay, R amplitude, QRS
// width, beat class and event code, exactly as the engine reported them (after a header row
// naming them).
//
// Input: a text file of converter values (one integer per line; blank lines and lines starting
// with '#' are skipped) or a record file (the raw stream of 64-byte notifications, whose 12 ECG
// words per frame are converted to converter values).
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "Command.h"
#include "InputFile.h"
#include "OptionChecks.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/pipeline/zqyl.h"

namespace zq::tool {
namespace {

// Decided on the file's first piece.
bool looksLikeText(std::span<const std::uint8_t> bytes) {
    for (auto b : bytes)
        if (!(std::isdigit(b) || std::isspace(b) || b == '-' || b == '+' || b == '#' || std::isprint(b))) return false;
    return !bytes.empty();
}

// Samples in blocks of 64 through the engine, one line per beat.
class Tracer {
public:
    explicit Tracer(CheckedOutput& out) : out_(out) {}
    void push(int value) {
        block_[filled_++] = value;
        if (filled_ == kBlock) flush();
    }
    // The last, shorter block as it is.
    void flush() {
        if (filled_ == 0) return;
        facade_.ecgProcessing(block_, static_cast<int>(filled_), result_, perSample_);
        for (std::size_t i = 0; i < filled_; ++i) {
            const auto& o = perSample_[i];
            if (o[kOutRRInterval] <= 0) continue;
            out_.print("%llu\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", static_cast<unsigned long long>(offset_ + i), o[0], o[1],
                       o[2], o[3], o[4], o[5], o[6]);
        }
        offset_ += filled_;
        filled_ = 0;
    }

private:
    static constexpr std::size_t kBlock = 64;
    CheckedOutput& out_;
    zqyl facade_;
    int block_[kBlock] = {};
    std::size_t filled_ = 0;
    std::uint64_t offset_ = 0;
    EcgEngineOutput perSample_[kBlock];
    int result_[3] = {0, 0, 0};
};

// One line of a text input: a value, or nothing for a blank or comment line.
std::optional<int> parseLine(std::string_view line, const std::string& path, long lineNo) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line[0] == '#') return std::nullopt;
    if (line[0] == '+') line.remove_prefix(1);
    int v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec != std::errc() || p != line.data() + line.size())
        throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": not an integer: \"" + std::string(line) + "\"");
    return v;
}

void runTrace(const std::string& path, const std::string& format) {
    InputFile in(path);
    const FileId inputs[] = {in.id()};
    CheckedOutput out("", inputs);
    Tracer tracer(out);
    out.print("sample\theartRate\trrInterval\tdetectionDelay\trAmplitude\tqrsWidth\tbeatClass\tevent\n");

    auto piece = in.next();
    const bool text = format == "text" || (format == "auto" && looksLikeText(piece));
    if (text) {
        std::string line;  // a line split between pieces
        long lineNo = 0;
        for (; !piece.empty(); piece = in.next()) {
            std::string_view chunk(reinterpret_cast<const char*>(piece.data()), piece.size());
            for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
                line.append(chunk.substr(0, nl));
                if (auto v = parseLine(line, path, ++lineNo)) tracer.push(*v);
                line.clear();
            }
            line.append(chunk);
            // Refuse a "line" that would grow without end.
            if (line.size() > (1u << 20)) throw std::runtime_error(path + ":" + std::to_string(lineNo + 1) + ": line too long");
        }
        if (auto v = parseLine(line, path, ++lineNo)) tracer.push(*v);
    } else {
        in.rewind();  // the piece already read belongs to the record
        const RecordReadReport read = in.forEachNotification([&](std::span<const std::uint8_t> n) {
            for (std::size_t j = 0; j < 12; ++j) tracer.push(converterValue(readInt16LE(n.data() + 4 + 2 * j)));
        });
        warnSkipped(path, read);
    }
    tracer.flush();
    out.commit();
}

Registration ecgTraceReg([](CommandLine& app) {
    auto path = std::make_shared<std::string>();
    auto format = std::make_shared<std::string>("auto");
    auto cmd = app.add_subcommand("ecg-trace", "Run the ECG engine on samples and print every beat it reports");
    addInputFile(cmd, *path, "Text file of converter values, or a record file");
    cmd.add_option("--format", *format, "Input format: auto, text or record")
        .check(Check::oneOf({"auto", "text", "record"}))
        .capture_default_str();
    cmd.callback([path, format] { runTrace(*path, *format); });
});

}  // namespace
}  // namespace zq::tool
