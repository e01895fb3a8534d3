// zqecg train-classifier LIST -o FILE: trains the clinical layer's beat model (the false-beat
// guard and the beat classes in one) from the records named in LIST (one record name a line, in
// LIST's directory; the kit's model comes from ../shared/data/mitdb/DS1) and writes it as the C++
// source the library compiles (zqecg/clinical/BeatModel.inc). The same records give the same file
// byte for byte.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Command.h"
#include "zqecg/clinical/BeatFeatures.h"
#include "zqecg/interop/ClinicalEvaluation.h"
#include "zqecg/interop/OutputFile.h"

namespace zq::tool {
namespace {

struct TrainArgs {
    std::string list;
    std::string output;
};

std::vector<std::filesystem::path> recordsOfList(const std::string& list) {
    std::ifstream in(list);
    if (!in) throw std::runtime_error(list + ": cannot be read");
    std::vector<std::filesystem::path> records;
    const auto dir = std::filesystem::path(list).parent_path();
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.find_first_of("/\\") != std::string::npos) throw std::runtime_error(list + ": not a record name: " + line);
        records.push_back(dir / line);
    }
    if (records.empty()) throw std::runtime_error(list + ": no records");
    return records;
}

void runTrain(const TrainArgs& a) {
    const auto records = recordsOfList(a.list);
    std::string names;
    for (const auto& r : records) names += " " + r.filename().string();
    const auto model = interop::trainBeatModel(records);
    interop::OutputFile out(a.output);
    out.write(clinical::treesSource(model, "kBeatModel",
                                    "Beat model of the clinical layer, written by `zqecg train-classifier`; trained "
                                    "on" + names + "."));
    out.commit();
}

Registration trainClassifierReg([](CLI::App& app) {
    auto a = std::make_shared<TrainArgs>();
    auto* cmd = app.add_subcommand("train-classifier",
                                   "Train the clinical beat model from the records of a list (e.g. mitdb/DS1)");
    cmd->add_option("list", a->list, "File naming one record a line, in its own directory")->required();
    cmd->add_option("-o,--output", a->output, "The model as C++ source (zqecg/clinical/BeatModel.inc)")->required();
    cmd->callback([a] { runTrain(*a); });
});

}  // namespace
}  // namespace zq::tool
