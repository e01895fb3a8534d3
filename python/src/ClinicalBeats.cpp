/*
 * Runs the clinical analysis on one ECG lead and turns its outcome into Python objects. The
 * samples are first brought to the converter series by converterSeries, then analysed in a private
 * engine context with the interpreter lock released. With the lock held again, beats and
 * per-second quality become numpy arrays, while minutes, runs and the record summary become dicts,
 * the counts among them all built by one helper. Beat positions are mapped back to the caller's
 * sampling rate.
 */
#include "ClinicalBeats.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>

#include "zqecg/clinical/ClinicalAnalyzer.h"
#include "zqecg/interop/evaluation/ClinicalEvaluation.h"
#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/pipeline/EngineContext.h"

namespace zq::py {

namespace py = pybind11;

namespace {

// Hands a vector to numpy without copying the elements: it is moved to the heap, and the capsule,
// as the array's base object, deletes it once the last array or view using it is gone.
template <class T>
py::array_t<T> ownedArray(std::vector<T>&& v) {
    auto* owned = new std::vector<T>(std::move(v));
    py::capsule free(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, owned->data(), free);
}

}  // namespace

py::dict clinicalCountsDict(const clinical::BeatCounts& c) {
    py::dict d;
    // The order must match the index order of byClass, as the loop pairs them by position.
    const char* names[] = {"N", "S", "V", "F", "Q"};
    for (std::size_t k = 0; k < 5; ++k) d[names[k]] = c.byClass[k];
    d["beats"] = c.beats();
    d["veb_burden"] = c.vebBurden();
    d["sveb_burden"] = c.svebBurden();
    d["v_couplets"] = c.vCouplets;
    d["v_runs"] = c.vRuns;
    d["s_couplets"] = c.sCouplets;
    d["s_runs"] = c.sRuns;
    d["coverage"] = c.quality.coverage();
    d["seconds"] = py::dict(py::arg("good") = c.quality.good, py::arg("noisy") = c.quality.noisy,
                            py::arg("unreadable") = c.quality.unreadable);
    return d;
}

py::dict clinicalBeats(const std::vector<double>& samples, double fs, SampleUnits units,
                       interop::ResamplerKind resampler) {
    interop::ClinicalLead lead;
    {
        // Nothing in this block may touch a Python object. The lock comes back when the block
        // ends, also by an exception, so errors reach Python with it held.
        py::gil_scoped_release release;
        const auto converter = converterSeries(samples, fs, units, resampler);
        EngineContext context;
        EngineScope scope(context);
        lead = interop::analyzeLeadClinical(converter);
    }
    // From the engine's 200 Hz samples to the nearest input sample: at fs = 360, sample 1000
    // becomes 1800.
    auto toInput = [fs](double i) { return std::llround(i * fs / interop::kDeviceEcgRate); };
    std::vector<std::int64_t> position, enginePosition;
    std::vector<std::int32_t> mitCode, quality;
    std::vector<float> confidence;
    std::string classes;
    // Each beat adds one entry to every column, so index i means the same beat in all arrays and
    // in the letter string.
    for (const auto& b : lead.beats) {
        position.push_back(toInput(static_cast<double>(b.r)));
        enginePosition.push_back(toInput(static_cast<double>(b.engineR)));
        classes += clinical::beatClassLetter(b.cls);
        mitCode.push_back(clinical::beatClassAnnotationCode(b.cls));
        confidence.push_back(b.confidence);
        quality.push_back(static_cast<std::int32_t>(b.quality));
    }
    py::dict d;
    d["position"] = ownedArray(std::move(position));
    d["engine_position"] = ownedArray(std::move(enginePosition));
    d["beat_class"] = classes;  // one letter a detection: N S V F Q, X for an artefact
    d["mit_code"] = ownedArray(std::move(mitCode));
    d["confidence"] = ownedArray(std::move(confidence));
    d["quality"] = ownedArray(std::move(quality));
    std::vector<std::int32_t> level;
    std::vector<float> b, k, p, bas;
    for (const auto& q : lead.seconds) {
        level.push_back(static_cast<std::int32_t>(q.level));
        b.push_back(q.bSQI);
        k.push_back(q.kSQI);
        p.push_back(q.pSQI);
        bas.push_back(q.basSQI);
    }
    py::dict seconds;
    seconds["level"] = ownedArray(std::move(level));  // 0 good, 1 noisy, 2 unreadable
    seconds["bSQI"] = ownedArray(std::move(b));
    seconds["kSQI"] = ownedArray(std::move(k));
    seconds["pSQI"] = ownedArray(std::move(p));
    seconds["basSQI"] = ownedArray(std::move(bas));
    d["seconds"] = seconds;
    py::list minutes;
    for (const auto& [m, c] : lead.minutes) {
        py::dict md = clinicalCountsDict(c);
        md["minute"] = m;
        minutes.append(md);
    }
    d["minutes"] = minutes;
    py::list runs;
    // Run limits are given in seconds, so they use the engine rate and not fs.
    for (const auto& r : lead.runs)
        runs.append(py::dict(py::arg("class") = std::string(1, clinical::beatClassLetter(r.cls)),
                             py::arg("start_s") = static_cast<double>(r.first) / interop::kDeviceEcgRate,
                             py::arg("end_s") = static_cast<double>(r.last) / interop::kDeviceEcgRate,
                             py::arg("beats") = r.beats));
    d["runs"] = runs;
    d["summary"] = clinicalCountsDict(lead.record);
    d["fs"] = fs;
    return d;
}

}  // namespace zq::py
