// zqecg ecg-trace: feeds ECG samples through zqyl::ecgProcessing in blocks of 64 (a last
// shorter block as it is) and prints one tab-separated line per sample in which a beat ends:
// the 0-based sample index, then heart rate, RR interval, detection delay, R amplitude, QRS
// width, beat class and event code, exactly as the engine reported them.
//
// Input: a text file of converter values (one integer per line; blank lines and lines starting
// with '#' are skipped) or a record file (the raw stream of 64-byte notifications, whose 12 ECG
// words per frame are converted to converter values).
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Command.h"
#include "zqecg/ecg/zqyl.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/RecordFile.h"

namespace zq::tool {
namespace {

bool looksLikeText(const std::vector<std::uint8_t>& bytes) {
    for (auto b : bytes)
        if (!(std::isdigit(b) || std::isspace(b) || b == '-' || b == '+' || b == '#' || std::isprint(b))) return false;
    return !bytes.empty();
}

std::vector<int> parseText(const std::vector<std::uint8_t>& bytes, const std::string& path) {
    std::vector<int> values;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '+') line.remove_prefix(1);
        int v = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
        if (ec != std::errc() || p != line.data() + line.size())
            throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": not an integer: \"" + std::string(line) + "\"");
        values.push_back(v);
    }
    return values;
}

std::vector<int> recordValues(const std::vector<std::uint8_t>& bytes, const std::string& path) {
    std::vector<int> values;
    values.reserve(bytes.size() / 64 * 12);
    std::size_t skipped = 0;
    sim::forEachNotification(bytes, [&](std::span<const std::uint8_t> n) {
        if (n.size() != sim::kFrameBytes) {
            ++skipped;
            return;
        }
        for (std::size_t j = 0; j < sim::kEcgPerFrame; ++j) values.push_back(converterValue(readInt16LE(n.data() + 4 + 2 * j)));
    });
    if (skipped) std::fprintf(stderr, "zqecg: %s: %zu notification(s) that are not 64 bytes skipped\n", path.c_str(), skipped);
    return values;
}

void runTrace(const std::string& path, const std::string& format) {
    const auto bytes = sim::readRecordFile(path);
    const bool text = format == "text" || (format == "auto" && looksLikeText(bytes));
    const std::vector<int> samples = text ? parseText(bytes, path) : recordValues(bytes, path);

    zqyl facade;
    constexpr std::size_t kBlock = 64;
    EcgEngineOutput perSample[kBlock];
    int result[3] = {0, 0, 0};
    for (std::size_t off = 0; off < samples.size(); off += kBlock) {
        const std::size_t n = std::min(kBlock, samples.size() - off);
        facade.ecgProcessing(samples.data() + off, static_cast<int>(n), result, perSample);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& o = perSample[i];
            if (o[kOutRRInterval] <= 0) continue;
            std::printf("%zu\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", off + i, o[0], o[1], o[2], o[3], o[4], o[5], o[6]);
        }
    }
}

Registration reg([](CLI::App& app) {
    auto path = std::make_shared<std::string>();
    auto format = std::make_shared<std::string>("auto");
    auto* cmd = app.add_subcommand("ecg-trace", "Run the ECG engine on samples and print every beat it reports");
    cmd->add_option("input", *path, "Text file of converter values, or a record file")->required()->check(CLI::ExistingFile);
    cmd->add_option("--format", *format, "Input format: auto, text or record")
        ->check(CLI::IsMember({"auto", "text", "record"}))
        ->capture_default_str();
    cmd->callback([path, format] { runTrace(*path, *format); });
});

}  // namespace
}  // namespace zq::tool
