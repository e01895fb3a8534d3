#include "zqecg/interop/QrsEvaluation.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "zqecg/ecg/zqyl.h"
#include "zqecg/interop/EcgImport.h"
#include "zqecg/interop/WfdbAnnotations.h"

namespace zq::interop {

std::vector<EngineBeat> runEcgEngine(std::span<const int> converter) {
    zqyl facade;
    std::vector<EngineBeat> beats;
    constexpr std::size_t kBlock = 64;
    EcgEngineOutput perSample[kBlock];
    int result[3] = {0, 0, 0};
    for (std::size_t off = 0; off < converter.size(); off += kBlock) {
        const std::size_t n = std::min(kBlock, converter.size() - off);
        facade.ecgProcessing(converter.data() + off, static_cast<int>(n), result, perSample);
        for (std::size_t i = 0; i < n; ++i)
            if (perSample[i][kOutRRInterval] > 0)
                beats.push_back({static_cast<std::int64_t>(off + i), perSample[i]});
    }
    return beats;
}

MatchCounts matchBeats(std::span<const std::int64_t> ref, std::span<const std::int64_t> det, std::int64_t window,
                       std::int64_t start) {
    std::vector<std::tuple<std::int64_t, std::size_t, std::size_t>> pairs;
    std::size_t lo = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        while (lo < det.size() && det[lo] < ref[i] - window) ++lo;
        for (std::size_t j = lo; j < det.size() && det[j] <= ref[i] + window; ++j)
            pairs.emplace_back(std::llabs(det[j] - ref[i]), i, j);
    }
    std::sort(pairs.begin(), pairs.end());
    std::vector<char> refUsed(ref.size(), 0), detUsed(det.size(), 0);
    MatchCounts c;
    for (const auto& [d, i, j] : pairs) {
        if (refUsed[i] || detUsed[j]) continue;
        refUsed[i] = detUsed[j] = 1;
        if (ref[i] >= start) ++c.tp;
    }
    for (std::size_t i = 0; i < ref.size(); ++i)
        if (!refUsed[i] && ref[i] >= start) ++c.fn;
    for (std::size_t j = 0; j < det.size(); ++j)
        if (!detUsed[j] && det[j] >= start) ++c.fp;
    return c;
}

RecordEvaluation evaluateRecord(const std::filesystem::path& record, const EvaluationOptions& options) {
    const WfdbRecord rec = readWfdbRecord(record);
    const auto annotations = readWfdbAnnotations(record, options.annotator);
    const ImportedEcg ecg = importEcg(rec, options.signal);

    RecordEvaluation ev;
    ev.name = record.filename().string();
    ev.sourceRate = ecg.sourceRate;
    std::vector<std::int64_t> reference;
    for (const auto& a : annotations)
        if (isBeatAnnotation(a.code)) reference.push_back(a.sample);
    std::sort(reference.begin(), reference.end());

    const auto beats = runEcgEngine(ecg.converter);
    const std::int64_t start = std::llround(options.skipSeconds * ecg.sourceRate);
    for (const auto& b : beats) {
        const std::int64_t t = ecg.toSourceSample(static_cast<double>(b.rPosition()));
        ev.detections.push_back(t);
        // Heart-rate error at scored beats once a heart rate exists.
        if (t < start || b.out[kOutHeartRate] <= 0) continue;
        const auto k = std::upper_bound(reference.begin(), reference.end(), t) - reference.begin();
        if (k < 9) continue;
        const double meanRR = static_cast<double>(reference[static_cast<std::size_t>(k - 1)] -
                                                  reference[static_cast<std::size_t>(k - 9)]) / 8.0;
        const double refRate = 60.0 * ecg.sourceRate / meanRR;
        ev.heartRateErrorSum += std::fabs(b.out[kOutHeartRate] - refRate);
        ++ev.heartRateCount;
    }
    std::sort(ev.detections.begin(), ev.detections.end());
    const auto window = static_cast<std::int64_t>(std::llround(options.windowSeconds * ecg.sourceRate));
    ev.counts = matchBeats(reference, ev.detections, window, start);
    return ev;
}

}  // namespace zq::interop
