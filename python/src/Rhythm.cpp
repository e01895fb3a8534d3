// zqecg.hrv and zqecg.af_episodes: the rhythm analyses of the clinical layer for Python, with the
// names the tool writes. Each call reads its input and computes without the interpreter lock, in
// an engine context of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "zqecg/clinical/Hrv.h"
#include "zqecg/interop/wfdb/RhythmRecord.h"
#include "zqecg/pipeline/EngineContext.h"

namespace py = pybind11;

namespace {

// Moves the vector into a heap copy that the numpy array then points at without copying. The
// capsule is the array's base object: when the last view of the data goes, its destructor deletes
// the vector. It creates Python objects, so it may run only while the interpreter lock is held.
template <class T>
py::array_t<T> rhythmArray(std::vector<T>&& v) {
    auto* owned = new std::vector<T>(std::move(v));
    py::capsule free(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, owned->data(), free);
}

std::string rhythmPath(const py::object& obj) {
    if (!py::isinstance<py::str>(obj) && !py::hasattr(obj, "__fspath__"))
        throw py::type_error("expected a record path (str or os.PathLike), not " +
                             std::string(py::str(obj.get_type().attr("__name__"))));
    return py::str(py::module_::import("os").attr("fspath")(obj)).cast<std::string>();
}

// A WFDB record (its .hea exists) or a record file, with the beats asked for.
zq::interop::RhythmRecord loadRhythm(const std::string& path, const std::string& beats, bool atrial = false) {
    // Runs while hrvOf and afOf have released the lock, so it takes plain C++ strings and touches
    // no Python object. An empty beats passes the check: it means the caller made no choice, and
    // each branch below fills in its own default.
    if (beats != "atr" && beats != "engine" && beats != "clinical" && !beats.empty())
        throw std::invalid_argument("beats must be \"atr\", \"engine\" or \"clinical\", not \"" + beats + "\"");
    // With the error_code overload, a path that cannot be examined counts as "no header" instead
    // of throwing, and the call goes on to the record-file branch. For "mitdb/100" the file looked
    // for is "mitdb/100.hea".
    std::error_code ec;
    if (std::filesystem::is_regular_file(path + ".hea", ec)) {
        zq::interop::RhythmRecordOptions o;
        // Both "atr" and the empty string end at the reference beats here, whereas the same empty
        // string means the engine's beats for a record file below.
        o.source = beats == "engine"     ? zq::interop::BeatSource::Engine
                   : beats == "clinical" ? zq::interop::BeatSource::Clinical
                                         : zq::interop::BeatSource::Atr;
        // The atrial cue is an option of the WFDB loader alone; for a record file the flag has no
        // effect in this function.
        o.atrial = atrial;
        return zq::interop::loadWfdbRhythmRecord(path, o);
    }
    // An explicit "atr" is refused rather than replaced by another beat source, so the caller
    // never gets figures over beats that were not asked for.
    if (beats == "atr") throw std::invalid_argument("beats=\"atr\" needs a WFDB record, and " + path + " is none");
    return zq::interop::loadRecordFileRhythm(
        path, beats == "clinical" ? zq::interop::BeatSource::Clinical : zq::interop::BeatSource::Engine);
}

py::dict hrvOf(const py::object& source, double window, const std::string& beats) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    // The upper bound is one day.
    if (!(window >= 10 && window <= 86400)) throw py::value_error("window must lie between 10 and 86400 seconds");
    const std::string path = rhythmPath(source);
    std::vector<zq::clinical::HrvFigures> rows;
    std::string name;
    {
        // Everything Python, such as the path, is converted before this block, and its results
        // leave through name and rows. Locals die in reverse order: the record, the scope, the
        // context, and last the release object, which takes the lock back before any dict is
        // built.
        py::gil_scoped_release release;
        zq::EngineContext context;
        zq::EngineScope scope(context);
        const auto r = loadRhythm(path, beats);
        name = r.name;
        rows = zq::clinical::hrvAnalysis(r.beats, window, r.seconds());
    }
    const auto& names = zq::clinical::hrvFigureNames();
    // The last row holds the figures over the whole record. It is copied out before pop_back
    // destroys it, which leaves only the windows in rows; the code relies on hrvAnalysis returning
    // at least this one row.
    const zq::clinical::HrvFigures record = rows.back();
    rows.pop_back();
    py::dict windows;
    std::vector<double> start, end;
    std::vector<std::int64_t> index;
    for (const auto& f : rows) {
        start.push_back(f.startS);
        end.push_back(f.endS);
        index.push_back(f.window);
    }
    windows["window"] = rhythmArray(std::move(index));
    windows["start_s"] = rhythmArray(std::move(start));
    windows["end_s"] = rhythmArray(std::move(end));
    // Turns rows into columns: value k of each window goes under names[k], so hrvFigureValues must
    // keep the order of hrvFigureNames.
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::vector<double> column;
        for (const auto& f : rows) column.push_back(zq::clinical::hrvFigureValues(f)[k]);
        // The count is read from the row's own field instead of the list of doubles, so its column
        // is an int64 array while the other figures are floating point.
        if (names[k] == "nn_count") {
            std::vector<std::int64_t> counts;
            for (const auto& f : rows) counts.push_back(f.nnCount);
            windows[names[k].c_str()] = rhythmArray(std::move(counts));
        } else {
            windows[names[k].c_str()] = rhythmArray(std::move(column));
        }
    }
    py::dict whole;
    whole["window"] = "record";
    whole["start_s"] = record.startS;
    whole["end_s"] = record.endS;
    const auto values = zq::clinical::hrvFigureValues(record);
    // Same keys as the window columns but plain numbers instead of arrays, again with nn_count
    // taken as the integer field.
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == "nn_count")
            whole[names[k].c_str()] = record.nnCount;
        else
            whole[names[k].c_str()] = values[k];
    }
    py::dict out;
    out["name"] = name;
    out["windows"] = windows;
    out["record"] = whole;
    return out;
}

py::dict afOf(const py::object& source, const std::string& beats, const std::string& method) {
    if (method != "rr" && method != "engine") throw py::value_error("method must be \"rr\" or \"engine\"");
    const std::string path = rhythmPath(source);
    std::vector<zq::clinical::Episode> episodes;
    double rate = 0, seconds = 0;
    {
        py::gil_scoped_release release;
        zq::EngineContext context;
        zq::EngineScope scope(context);
        // By default the clinical layer's beats, as eval-af takes them (the engine's for its own analysis).
        // The atrial cue as eval-af takes it, for the reference beats too.
        const auto r = loadRhythm(path, !beats.empty() ? beats : method == "engine" ? "engine" : "clinical", true);
        // The episodes come back in samples. The rate and length are copied out as well, because
        // the record they belong to is destroyed at the end of this block.
        episodes = zq::interop::recordAfEpisodes(
            r, method == "engine" ? zq::interop::AfMethod::Engine : zq::interop::AfMethod::Rr);
        rate = r.rate;
        seconds = r.seconds();
    }
    std::vector<std::int64_t> start, end;
    std::vector<double> startS, endS;
    for (const auto& e : episodes) {
        start.push_back(e.start);
        end.push_back(e.end);
        // Sample positions become seconds by the record's own rate: at 250 Hz a start of 5000
        // gives 20 s.
        startS.push_back(static_cast<double>(e.start) / rate);
        endS.push_back(static_cast<double>(e.end) / rate);
    }
    py::dict ep;
    ep["start"] = rhythmArray(std::move(start));
    ep["end"] = rhythmArray(std::move(end));
    ep["start_s"] = rhythmArray(std::move(startS));
    ep["end_s"] = rhythmArray(std::move(endS));
    py::dict out;
    out["episodes"] = ep;
    out["fs"] = rate;
    out["duration_s"] = seconds;
    // Goes back from seconds to samples. Rounding matters because the product can land just under
    // a whole number, and a plain cast would then lose one sample of the length that the burden is
    // measured against.
    const auto length = static_cast<std::int64_t>(std::llround(seconds * rate));
    out["burden"] = zq::clinical::afBurden(episodes, 0, length);
    out["longest_s"] = static_cast<double>(zq::clinical::longestEpisode(episodes)) / rate;
    return out;
}

}  // namespace

// Stands outside the unnamed namespace because module.cpp declares it and calls it while the
// module is being set up. The empty default for beats in both functions lets loadRhythm and afOf
// tell "not given" from an explicit choice.
void defineRhythm(py::module_& m) {
    m.def("hrv", &hrvOf, py::arg("source"), py::kw_only(), py::arg("window") = 300.0, py::arg("beats") = "",
          R"(Heart-rate variability of a record file or a WFDB record, as `zqecg hrv` computes it.

source: a record file, or a WFDB record path without extension. beats: "atr" (a WFDB record's
reference beats; its default), "engine" (the engine's detections; a record file's default) or
"clinical" (the clinical layer's guarded and classified beats).
Returns a dict: name; windows, a dict of arrays (window, start_s, end_s and the figures nn_count,
kept, mean_nn_ms, sdnn_ms, rmssd_ms, sdsd_ms, pnn50, pnn20, mean_hr, tri_index, vlf, lf, hf,
lf_hf, total_power, sd1_ms, sd2_ms; NaN where undefined) that pandas.DataFrame takes as it is;
record, the same figures over the whole record (window "record").)");
    m.def("af_episodes", &afOf, py::arg("source"), py::kw_only(), py::arg("beats") = "",
          py::arg("method") = "rr",
          R"(Atrial-fibrillation episodes of a record file or a WFDB record, as `zqecg eval-af` finds them.

beats: "clinical" (the clinical layer's beats; the default for method "rr"), "engine" or "atr"; method: "rr" (the
kit's detector: RR irregularity and the atrial activity before the beats, read from the lead for every beat source) or "engine" (the engine's own analysis, on its own beats). Returns a dict: episodes (arrays start,
end in samples, start_s, end_s), fs, duration_s, burden (share of the record in AF), longest_s.)");
}
