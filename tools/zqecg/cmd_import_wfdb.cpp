// zqecg import-wfdb: turns one lead of a PhysioNet record into the recorder's world: resampled
// to 200 Hz, scaled to raw units (226 per millivolt), written as a record file of device frames
// (-o) and/or as a text file of converter values, one per line (--values). The record is read a
// piece at a time; each output is written under a temporary name and put in place only when it
// is complete, so a failure (exit 1) leaves no partial output.
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "Command.h"
#include "OptionChecks.h"
#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"
#include "zqecg/pipeline/Conversions.h"

namespace zq::tool {
namespace {

struct ImportArgs {
    std::string record;
    std::string output;
    std::string values;
    std::size_t signal = 0;
    interop::ResamplerKind resampler = interop::ResamplerKind::Ecg;
};

void runImport(const ImportArgs& a) {
    if (a.output.empty() && a.values.empty()) throw std::runtime_error("import-wfdb: give -o FILE.bin and/or --values FILE");
    if (!a.output.empty() && !a.values.empty()) refuseSameOutput(a.output, a.values, "-o", "--values");
    // Neither output may be a file the record is read from (header or signal file).
    const std::vector<FileId> inputs = wfdbRecordInputs(a.record);
    for (const std::string* out : {&a.output, &a.values})
        if (!out->empty()) refuseInput(*out, inputs);
    std::optional<AtomicFile> frames, values;
    // Opened before reading, so an output that cannot be created fails at once.
    if (!a.output.empty()) throwIfFailed(frames.emplace(a.output, AtomicFileOptions::forOutput()).status());
    if (!a.values.empty()) throwIfFailed(values.emplace(a.values, AtomicFileOptions::forOutput()).status());

    interop::FrameStream stream;
    std::vector<Frame> ready;
    std::uint64_t frameCount = 0;
    auto writeFrames = [&] {
        for (const auto& f : ready) throwIfFailed(frames->write(f));
        frameCount += ready.size();
        ready.clear();
    };
    std::string text;
    const auto info = valueOrThrow(interop::streamEcg(a.record, a.signal, [&](std::span<const std::int16_t> raw) {
        if (frames) {
            stream.push(raw, ready);
            writeFrames();
        }
        if (values) {
            text.clear();
            for (auto v : raw) text += std::to_string(converterValue(v)) + '\n';
            throwIfFailed(values->write(text));
        }
    }, a.resampler));
    if (frames) {
        stream.finish(ready);
        writeFrames();
        throwIfFailed(frames->commit());
        std::fprintf(stderr, "%s: %llu samples at 200 Hz, %llu frames\n", a.output.c_str(),
                     static_cast<unsigned long long>(info.length), static_cast<unsigned long long>(frameCount));
    }
    if (values) throwIfFailed(values->commit());
}

Registration importWfdbReg([](CommandLine& app) {
    auto a = std::make_shared<ImportArgs>();
    auto cmd = app.add_subcommand("import-wfdb", "Import a lead of a PhysioNet (WFDB) record as a record file");
    cmd.add_option("RECORD", a->record, "Record, as a path without extension (e.g. data/mitdb/100)").required().type_name("");
    cmd.add_option("-o,--output", a->output, "Record file to write (.bin)").type_name("FILE");
    cmd.add_option("--values", a->values, "Text file of converter values to write").type_name("FILE");
    addNumber(cmd, "--signal", a->signal, "Signal (lead) number", between(0, interop::kWfdbMaxSignals - 1))
        .capture_default_str();
    addResamplerOption(cmd, a->resampler);
    cmd.callback([a] { runImport(*a); });
});

}  // namespace
}  // namespace zq::tool
