// zqecg import-wfdb: turns one lead of a PhysioNet record into the recorder's world: resampled
// to 200 Hz, scaled to raw units (226 per millivolt), written as a record file of device frames
// (-o) and/or as a text file of converter values, one per line (--values).
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "Command.h"
#include "zqecg/interop/EcgImport.h"
#include "zqecg/sim/RecordFile.h"

namespace zq::tool {
namespace {

struct ImportArgs {
    std::string record;
    std::string output;
    std::string values;
    std::size_t signal = 0;
};

void runImport(const ImportArgs& a) {
    if (a.output.empty() && a.values.empty()) throw std::runtime_error("import-wfdb: give -o FILE.bin and/or --values FILE");
    const auto ecg = interop::importEcg(a.record, a.signal);
    if (!a.output.empty()) {
        const auto frames = interop::encodeFrames(ecg.raw);
        sim::writeRecordFile(a.output, frames);
        std::fprintf(stderr, "%s: %zu samples at 200 Hz, %zu frames\n", a.output.c_str(), ecg.raw.size(), frames.size());
    }
    if (!a.values.empty()) {
        std::ofstream out(a.values, std::ios::trunc);
        if (!out) throw std::runtime_error(a.values + ": cannot create");
        for (int v : ecg.converter) out << v << '\n';
        out.close();
        if (!out) throw std::runtime_error(a.values + ": write error");
    }
}

Registration reg([](CLI::App& app) {
    auto a = std::make_shared<ImportArgs>();
    auto* cmd = app.add_subcommand("import-wfdb", "Import a lead of a PhysioNet (WFDB) record as a record file");
    cmd->add_option("record", a->record, "Record, as a path without extension (e.g. data/mitdb/100)")->required();
    cmd->add_option("-o,--output", a->output, "Record file to write (.bin)");
    cmd->add_option("--values", a->values, "Text file of converter values to write");
    cmd->add_option("--signal", a->signal, "Signal (lead) number")->capture_default_str();
    cmd->callback([a] { runImport(*a); });
});

}  // namespace
}  // namespace zq::tool
