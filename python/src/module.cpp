// zqecg._core: the kit's engines for Python. Every call copies its inputs out of the Python
// objects, releases the interpreter lock while it computes (in an engine context of its own, see
// Kit.h), and builds its numpy results once it holds the lock again, so Python threads run calls
// side by side. Failures raise OSError (files) or ValueError (bad input) with the kit's message.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClinicalBeats.h"
#include "Kit.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"
#include "zqecg/pipeline/Frames.h"
#include "zqecg/pipeline/ResultNames.h"
#include "zqecg/profile/DefaultProfile.h"
#include "zqecg/link/CentralBackends.h"

namespace py = pybind11;
using namespace zq::py;

namespace {

// A whole-number argument (height, age, a signal number). A Python int or a float of whole value
// is taken; a number that is not whole or lies outside [lo, hi] is a ValueError (the kit's range
// checks say more where they apply), and what is not a number at all a TypeError.
long long wholeArgument(const py::handle& v, const char* name, long long lo, long long hi) {
    // Takes anything with __index__, so numpy integers pass and so does a bool (True counts as 1).
    // Floats have no __index__ and go on to the next branch.
    if (PyIndex_Check(v.ptr())) {
        int overflow = 0;
        // PyNumber_Index returns a new reference, hence the steal. A null result means the
        // object's own __index__ raised, and that Python error is passed on unchanged.
        const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!index) throw py::error_already_set();
        const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // The overflow flag has to be tested as well as the range: for a number too large for long
        // long the call returns -1, which lies inside a range such as -1000000 to 1000000. Without
        // the flag, 2**70 would be taken as -1.
        if (overflow || n < lo || n > hi)
            throw py::value_error(std::string(name) + " " + py::str(v).cast<std::string>() + " is out of range (" +
                                  std::to_string(lo) + " to " + std::to_string(hi) + ")");
        return n;
    }
    if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AsDouble(v.ptr());
        // Infinity equals its own truncation, so only the isfinite test stops it. 170.0 passes and
        // 170.5 does not.
        if (!std::isfinite(d) || d != std::trunc(d))
            throw py::value_error(std::string(name) + " must be a whole number, not " + py::repr(v).cast<std::string>());
        // The range is checked on the double, before the cast, because converting a double that
        // long long cannot hold is undefined behaviour.
        if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
            throw py::value_error(std::string(name) + " " + py::repr(v).cast<std::string>() + " is out of range (" +
                                  std::to_string(lo) + " to " + std::to_string(hi) + ")");
        return static_cast<long long>(d);
    }
    throw py::type_error(std::string(name) + " must be a whole number, not " +
                         py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
}

// height, weight and age as ints: wide enough that the kit's own check names a wrong value.
BodyProfile profileArguments(const py::object& height, const py::object& weight, const py::object& age) {
    // The bound fits an int, so the casts below cannot change a value. A height of 5000 passes
    // here and is left for the kit's range check, while 2000000 is already refused by
    // wholeArgument.
    constexpr long long kWide = 1'000'000;
    return {static_cast<int>(wholeArgument(height, "height", -kWide, kWide)),
            static_cast<int>(wholeArgument(weight, "weight", -kWide, kWide)),
            static_cast<int>(wholeArgument(age, "age", -kWide, kWide))};
}

std::size_t signalArgument(const py::object& signal) {
    // The lower bound of 0 keeps a negative number from turning into a huge size_t. The upper
    // bound is the format's limit, not the number of signals the record at hand has.
    return static_cast<std::size_t>(wholeArgument(signal, "signal", 0, zq::interop::kWfdbMaxSignals - 1));
}

// A numpy array that takes over the vector's storage (no copy).
template <class T>
py::array_t<T> toArray(std::vector<T>&& v, std::vector<py::ssize_t> shape = {}) {
    // The vector object moves to the heap and belongs to the capsule, which numpy keeps as the
    // array's base. The storage lives as long as any view of the array, and the caller's vector
    // must not be read for its contents afterwards.
    auto* owned = new std::vector<T>(std::move(v));
    py::capsule free(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    // Without a shape the result is one-dimensional over all elements. A given shape must multiply
    // out to the vector's size, because nothing here compares the two and numpy would read past
    // the storage.
    if (shape.empty()) shape = {static_cast<py::ssize_t>(owned->size())};
    return py::array_t<T>(shape, owned->data(), free);
}

// Callers test isPathLike first; otherwise os.fspath raises its own TypeError, or lets bytes
// through.
std::string pathText(const py::handle& obj) {
    return py::str(py::module_::import("os").attr("fspath")(obj)).cast<std::string>();
}

// Bytes do not count as a path although os functions accept them: recordSource takes bytes as the
// contents of a record, so the two meanings must stay apart.
bool isPathLike(const py::handle& obj) {
    return py::isinstance<py::str>(obj) || py::hasattr(obj, "__fspath__");
}

// A path (str or os.PathLike) or the bytes of a record file (bytes, bytearray, memoryview or
// any other buffer of bytes), copied.
RecordSource recordSource(const py::object& obj) {
    RecordSource s;
    // The path test comes first, so an object that offers both __fspath__ and a buffer is opened
    // as a file.
    if (isPathLike(obj)) {
        s.path = pathText(obj);
        return s;
    }
    if (py::isinstance<py::bytes>(obj)) {
        // The view points into the Python object, so the bytes are copied before this function
        // returns. The analysis later reads the copy without the lock, when the object itself may
        // be gone.
        std::string_view b = obj.cast<std::string_view>();
        s.bytes.assign(b.begin(), b.end());
        return s;
    }
    if (PyObject_CheckBuffer(obj.ptr())) {
        py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
        // The copy below reads info.size consecutive bytes from one pointer, which is right only
        // for one-byte items without gaps. An int16 array fails the item size, and a stepped view
        // such as memoryview(b)[::2] fails the contiguity test.
        if (info.itemsize != 1 || !PyBuffer_IsContiguous(
                                      reinterpret_cast<Py_buffer*>(info.view()), 'C'))
            throw py::type_error("record bytes must be a contiguous buffer of bytes");
        const auto* p = static_cast<const std::uint8_t*>(info.ptr);
        s.bytes.assign(p, p + info.size);
        return s;
    }
    throw py::type_error("expected a record file path (str or os.PathLike) or its bytes, not " +
                         std::string(py::str(obj.get_type().attr("__name__"))));
}

// Unlike recordSource this takes no contents: importRecord, readLead and readAnn name a WFDB
// record, which the reader finds on disk by its path.
std::string recordPath(const py::object& obj) {
    if (!isPathLike(obj))
        throw py::type_error("expected a record path (str or os.PathLike), not " +
                             std::string(py::str(obj.get_type().attr("__name__"))));
    return pathText(obj);
}

// Reads the result columns as well as the totals, so it needs an Analysis whose vectors have not
// been moved out yet.
py::dict summaryDict(const Analysis& a) {
    py::dict s;
    // Counts whole frames only; skipped bytes add nothing to the duration and are reported by the
    // next two entries.
    s["duration_s"] = static_cast<double>(a.frames) * zq::kFrameSeconds;
    s["frames"] = a.frames;
    s["skipped_bytes"] = a.skippedBytes;
    s["skipped_at"] = a.skippedWhere;
    s["results"] = a.heartRate.size();
    s["hr_count"] = a.tally.hrCount;
    // With no heart rate in the tally, minimum, average and maximum are None, so that no made-up
    // number stands for "none measured". The casts to py::object give both sides of each
    // conditional one common type.
    s["hr_min"] = a.tally.hrCount ? py::object(py::int_(a.tally.hrMin)) : py::object(py::none());
    s["hr_avg"] = a.tally.hrCount ? py::object(py::float_(a.tally.hrAverage())) : py::object(py::none());
    s["hr_max"] = a.tally.hrCount ? py::object(py::int_(a.tally.hrMax)) : py::object(py::none());
    s["steps"] = a.steps;
    s["energy_kcal"] = a.energy;
    py::dict states;
    // Converts a count of blocks into seconds: with blocks of 0.32 s, 100 blocks in a state give
    // 32 s. The key is the state's name, while the rhythm events below are keyed by their integer
    // code.
    for (auto [state, blocks] : a.tally.blocksPerState) states[py::str(std::string(zq::motionStateName(state)))] = static_cast<double>(blocks) * zq::kBlockSeconds;
    s["time_per_state"] = states;
    py::dict events;
    for (auto [code, beats] : a.tally.eventsSeen) events[py::int_(code)] = beats;
    s["rhythm_events"] = events;
    // The key is left out altogether when the clinical layer did not run, so callers test for its
    // presence rather than for None.
    if (a.clinical) s["clinical"] = clinicalCountsDict(*a.clinical);
    return s;
}

// Takes the Analysis as an rvalue because it empties it: each column's storage passes to a numpy
// array without a copy.
py::dict analysisDict(Analysis&& a) {
    py::dict d;
    // Must stay ahead of the moves below: the summary's "results" is the length of heartRate,
    // which would read 0 once that vector had been handed to toArray.
    d["summary"] = summaryDict(a);
    d["recordTime"] = toArray(std::move(a.recordTime));
    d["mets"] = toArray(std::move(a.mets));
    d["heartRate"] = toArray(std::move(a.heartRate));
    d["stepFrequence"] = toArray(std::move(a.stepFrequence));
    d["totalStep"] = toArray(std::move(a.totalStep));
    d["motionState"] = toArray(std::move(a.motionState));
    d["rhythm"] = toArray(std::move(a.rhythm));
    d["rrInterval"] = toArray(std::move(a.rrInterval));
    d["battery"] = toArray(std::move(a.battery));
    d["turnCount"] = toArray(std::move(a.turnCount));
    d["totalEnergy"] = toArray(std::move(a.totalEnergy));
    d["time_s"] = toArray(std::move(a.time));
    return d;
}

// analyze() without the interpreter lock, and the seconds the C++ analysis took.
std::pair<py::dict, double> analyzeReleased(const py::object& source, const py::object& heightArg,
                                            const py::object& weightArg, const py::object& ageArg,
                                            const std::string& beats = "engine") {
    // Argument checks and the copy of the input all happen before the lock is released, since they
    // read Python objects and may raise Python errors.
    if (beats != "engine" && beats != "clinical")
        throw py::value_error("beats must be \"engine\" or \"clinical\", not \"" + beats + "\"");
    const BodyProfile profile = profileArguments(heightArg, weightArg, ageArg);
    RecordSource src = recordSource(source);
    Analysis a;
    double seconds = 0;
    {
        // The clock starts after the release and is read before the block ends, so waiting to get
        // the lock back does not count in the seconds returned.
        py::gil_scoped_release release;
        const auto t0 = std::chrono::steady_clock::now();
        a = analyze(src, profile, beats == "clinical");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return {analysisDict(std::move(a)), seconds};
}

py::tuple analyzeTimed(const py::object& source, const py::object& height, const py::object& weight,
                       const py::object& age) {
    // Leaves beats at its default, so the timing covers the engine pipeline without the clinical
    // layer.
    auto [result, seconds] = analyzeReleased(source, height, weight, age);
    return py::make_tuple(std::move(result), seconds);
}

py::dict analyzeRecord(const py::object& source, const py::object& height, const py::object& weight,
                       const py::object& age, const std::string& beats) {
    return analyzeReleased(source, height, weight, age, beats).first;
}

// Returns the kit's enum or raises ValueError, which lets detect and importRecord refuse a wrong
// name before any heavy work starts.
zq::interop::ResamplerKind resamplerKind(const std::string& name) {
    if (name == "ecg") return zq::interop::ResamplerKind::Ecg;
    if (name == "hq") return zq::interop::ResamplerKind::Exact;
    throw py::value_error("resampler must be \"ecg\" or \"hq\", not \"" + name + "\"");
}

py::dict detect(const py::object& samples, double fs, const std::string& unitsName, const std::string& resamplerName,
                const std::string& beatsName) {
    if (beatsName != "engine" && beatsName != "clinical")
        throw py::value_error("beats must be \"engine\" or \"clinical\", not \"" + beatsName + "\"");
    const zq::interop::ResamplerKind resampler = resamplerKind(resamplerName);
    SampleUnits units;
    // Each branch either sets units or throws, so it is never read uninitialised. The comparison
    // is exact: "mv" is refused.
    if (unitsName == "mV")
        units = SampleUnits::Millivolts;
    else if (unitsName == "converter")
        units = SampleUnits::Converter;
    else
        throw py::value_error("units must be \"mV\" or \"converter\", not \"" + unitsName + "\"");
    // A complex lead would lose its imaginary part in the cast below: refuse it.
    if (py::isinstance<py::array>(samples) || py::isinstance<py::list>(samples) || py::isinstance<py::tuple>(samples)) {
        // A list or tuple has no dtype of its own, so numpy is asked which one it would choose:
        // [1, 2j] becomes a complex array and is refused. Other kinds of object go straight to the
        // cast.
        const py::array asArray = py::module_::import("numpy").attr("asarray")(samples);
        if (asArray.dtype().kind() == 'c') throw py::value_error("samples must be real numbers, not complex ones");
    }
    // Integers, float32 and strided arrays are converted to contiguous doubles here. When
    // conversion fails, ensure clears the Python error and returns an empty handle, which the next
    // line turns into a ValueError.
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(samples);
    if (!arr) throw py::value_error("samples must be a one-dimensional array of numbers");
    // A bare number converts to an array of zero dimensions and is caught here too, as is a
    // two-dimensional array of several leads.
    if (arr.ndim() != 1)
        throw py::value_error("samples must be one-dimensional (one lead), not " + std::to_string(arr.ndim()) +
                              "-dimensional");
    // A copy is needed even when arr shares the caller's memory: another Python thread could write
    // to that array while the engine runs without the lock.
    std::vector<double> values(arr.data(), arr.data() + arr.size());
    // Called with the lock still held, and its dict is returned as it is, so the keys set below
    // apply to the engine's beats only.
    if (beatsName == "clinical") return clinicalBeats(values, fs, units, resampler);
    Beats b;
    {
        // Only C++ values are used inside this block: the sample copy, the rate and the two enums.
        // The dict is built after the closing brace, when the lock is held again.
        py::gil_scoped_release release;
        b = detectBeats(values, fs, units, resampler);
    }
    py::dict d;
    d["position"] = toArray(std::move(b.position));
    d["end_sample"] = toArray(std::move(b.endSample));
    d["rr_ms"] = toArray(std::move(b.rrMs));
    d["heart_rate"] = toArray(std::move(b.heartRate));
    d["r_amplitude"] = toArray(std::move(b.rAmplitude));
    d["qrs_width"] = toArray(std::move(b.qrsWidth));
    d["beat_class"] = toArray(std::move(b.beatClass));
    d["event"] = toArray(std::move(b.event));
    d["mit_code"] = toArray(std::move(b.mitCode));
    // Echoes the caller's rate, the one that position and end_sample refer to; samples_200hz is
    // instead the length of the resampled series.
    d["fs"] = fs;
    d["samples_200hz"] = b.samples200;
    return d;
}

py::dict readBlocks(const py::object& source) {
    RecordSource src = recordSource(source);
    DecodedBlocks b;
    {
        py::gil_scoped_release release;
        b = readRecord(src);
    }
    // Read before the moves below: blocks() is the size of the battery vector, which is itself
    // handed over to numpy further down.
    const auto n = static_cast<py::ssize_t>(b.blocks());
    py::dict d;
    // Each block fills one row of 64, so n blocks need exactly 64 * n values in the flat vector.
    d["ecg"] = toArray(std::move(b.ecg), {n, 64});
    d["ecg_words"] = toArray(std::move(b.ecgWords), {n, 64});
    // Row-major, 16 * 6 = 96 words a block: motion[1, 2, 3] is word 96 + 12 + 3 = 111 of the flat
    // vector, the accelerometer's x in the third sample of the second block.
    d["motion"] = toArray(std::move(b.motion), {n, 16, 6});
    d["battery"] = toArray(std::move(b.battery));
    d["frames"] = b.frames;
    d["skipped_bytes"] = b.skippedBytes;
    return d;
}

py::dict importRecord(const py::object& record, const py::object& signalArg, const std::string& resamplerName) {
    // The arguments are checked in turn, signal, resampler, then path, so a call with several
    // wrong ones reports the first of these and no file is opened.
    const std::size_t signal = signalArgument(signalArg);
    const zq::interop::ResamplerKind resampler = resamplerKind(resamplerName);
    const std::string path = recordPath(record);
    ImportedRecord r;
    {
        py::gil_scoped_release release;
        r = importWfdb(path, signal, resampler);
    }
    py::dict d;
    // py::bytes makes its own copy, since a bytes object cannot adopt a vector's storage; the
    // converter values on the next line are handed over without one.
    d["bytes"] = py::bytes(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    d["converter"] = toArray(std::move(r.converter));
    d["source_rate"] = r.sourceRate;
    d["source_length"] = r.sourceLength;
    d["frames"] = r.frames;
    return d;
}

py::dict readLead(const py::object& record, const py::object& signalArg) {
    const std::size_t signal = signalArgument(signalArg);
    const std::string path = recordPath(record);
    WfdbLead lead;
    {
        py::gil_scoped_release release;
        lead = readWfdb(path, signal);
    }
    py::dict d;
    d["fs"] = lead.fs;
    // Only the samples are moved out. The other fields are small and copied, so their order around
    // this line does not matter.
    d["millivolts"] = toArray(std::move(lead.millivolts));
    d["units"] = lead.units;
    d["description"] = lead.description;
    d["signals"] = lead.signals;
    return d;
}

py::dict readAnn(const py::object& record, const std::string& annotator) {
    const std::string path = recordPath(record);
    Annotations a;
    {
        py::gil_scoped_release release;
        a = readAnnotations(path, annotator);
    }
    py::dict d;
    d["sample"] = toArray(std::move(a.sample));
    d["code"] = toArray(std::move(a.code));
    d["subtype"] = toArray(std::move(a.subtype));
    d["channel"] = toArray(std::move(a.channel));
    d["num"] = toArray(std::move(a.num));
    // The texts differ in length, so they become a Python list of str instead of a numpy array.
    // Its entry i belongs to entry i of the other columns.
    d["aux"] = py::cast(a.aux);
    return d;
}

py::tuple simulateSession(const std::string& scenario, std::uint64_t seed, double heartRate, double pvc,
                          double battery, double turnEvery) {
    // Filled by position, so the order must match the fields of SimulateOptions. The last four are
    // all doubles: swapping two of them, or reordering the struct, would still compile and give a
    // wrong session.
    SimulateOptions o{scenario, seed, heartRate, pvc, battery, turnEvery};
    std::vector<std::uint8_t> bytes;
    std::string truth;
    {
        py::gil_scoped_release release;
        auto [b, t] = simulate(o);
        bytes = std::move(b);
        // The truth leaves the block as text because Python objects cannot be built without the
        // lock. json.loads then turns it into an ordinary dict once the lock is held again.
        truth = t.dump();
    }
    py::bytes data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    bytes = {};
    return py::make_tuple(std::move(data), py::module_::import("json").attr("loads")(truth));
}

// The kit's failures as Python's: files that cannot be opened or read are OSError, everything
// the kit refuses as input is ValueError.
void translateErrors(std::exception_ptr p) {
    // An exception that matches neither handler leaves this function again, and pybind11 hands it
    // to its other translators. That is how std::invalid_argument, which many of the kit's checks
    // throw, becomes ValueError through pybind11's built-in mapping.
    try {
        if (p) std::rethrow_exception(p);
    } catch (const KitOsError& e) {
        // Called with an errno and a message, OSError picks the subclass itself: ENOENT gives a
        // FileNotFoundError. That is why the error is raised below with the object's own type and
        // not with PyExc_OSError.
        py::object err = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_OSError, "is", e.error(), e.what()));
        if (!err) return;  // the call set its own error
        // The two-argument call leaves filename unset, so it is added afterwards; Python callers
        // can then read it from the exception as they do after a failed open().
        PyObject_SetAttrString(err.ptr(), "filename", py::str(e.file()).ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    } catch (const zq::interop::WfdbError& e) {
        // The reader names a file it cannot open or read that way; anything else is the record.
        const std::string m = e.what();
        // The choice rests on the wording of the message: "100.dat: cannot open" becomes OSError,
        // any other text ValueError. Rewording these two phrases in the reader would change the
        // exception type Python sees.
        const bool io = m.find(": cannot open") != std::string::npos || m.find(": read error") != std::string::npos;
        PyErr_SetString(io ? PyExc_OSError : PyExc_ValueError, e.what());
    }
}

}  // namespace

void defineRhythm(py::module_& m);  // Rhythm.cpp

// Runs when Python first imports the extension, with the lock held. The attributes and default
// arguments set here are converted to Python objects at that moment, so they reflect the kit's
// constants at import and not at each call.
PYBIND11_MODULE(_core, m) {
    m.doc() = "The ZQ ECG kit's engines (C++ extension of the zqecg package).";
    m.attr("__version__") = ZQ_VERSION;
    // pybind11 keeps such translators in one list for the extensions that share its internals, not
    // for this module alone. translateErrors therefore handles just the kit's own two types and
    // lets everything else pass.
    py::register_exception_translator(translateErrors);

    // The names of the motion state and rhythm event codes, as the tool, the report and the EDF+
    // annotations show them.
    py::dict names;
    // Built from pointer and length, so a name need not end in a null character. Keys are the
    // integer codes found in the motionState column, which lets Python look names up directly.
    for (const auto& s : zq::kMotionStateNames) names[py::int_(s.code)] = py::str(s.name.data(), s.name.size());
    m.attr("MOTION_STATES") = names;
    py::dict events;
    for (const auto& e : zq::kRhythmEventNames) events[py::int_(e.code)] = py::str(e.name.data(), e.name.size());
    m.attr("RHYTHM_EVENTS") = events;
    py::dict profile;
    // The same constants serve as default arguments of analyze below, so the published profile and
    // the one actually used cannot drift apart.
    profile["height"] = zq::kDefaultBodyProfile.height;
    profile["weight"] = zq::kDefaultBodyProfile.weight;
    profile["age"] = zq::kDefaultBodyProfile.age;
    m.attr("DEFAULT_PROFILE") = profile;
    // What a wearer can be: (lowest, highest) of each, as the tool's --height, --weight, --age.
    py::dict limits;
    limits["height"] = py::make_tuple(zq::kHeightLimit.lowest, zq::kHeightLimit.highest);
    limits["weight"] = py::make_tuple(zq::kWeightLimit.lowest, zq::kWeightLimit.highest);
    limits["age"] = py::make_tuple(zq::kAgeLimit.lowest, zq::kAgeLimit.highest);
    m.attr("PROFILE_LIMITS") = limits;

    // The profile may be given by position, but beats only by keyword. height, weight and age
    // reach the function as raw objects, which is what lets wholeArgument take 170.0 and word its
    // own errors.
    m.def("analyze", &analyzeRecord, py::arg("source"), py::arg("height") = zq::kDefaultBodyProfile.height,
          py::arg("weight") = zq::kDefaultBodyProfile.weight, py::arg("age") = zq::kDefaultBodyProfile.age,
          py::kw_only(), py::arg("beats") = "engine",
          R"(Replay a record file through the kit's whole pipeline, as `zqecg analyze` does.

source: the record file's path (str or os.PathLike) or its bytes.
height, weight, age: the wearer's profile (cm, kg, years; by default DEFAULT_PROFILE, the kit's one
default profile).

Returns a dict with one numpy array per ZQResult field (recordTime, mets, heartRate,
stepFrequence, totalStep, motionState, rhythm, rrInterval, battery, turnCount, totalEnergy),
one entry per result (about every 0.32 s), "time_s" (seconds of stream at the end of each
result's block) and "summary" (duration_s, frames, skipped_bytes, skipped_at, results, hr_count (results
with a heart rate), hr_min, hr_avg, hr_max, steps, energy_kcal, time_per_state, rhythm_events).
beats="clinical" also runs the clinical layer (the results are the same) and adds summary["clinical"]:
beats by class (N, S, V, F, Q), veb_burden and sveb_burden (%), v_couplets, v_runs, s_couplets,
s_runs, coverage, seconds by quality level.

Raises OSError when the file cannot be read, ValueError for a profile out of range, an unknown
beats, or input that is not a record file.)");
    m.def("_analyze_timed", &analyzeTimed, py::arg("source"), py::arg("height") = zq::kDefaultBodyProfile.height,
          py::arg("weight") = zq::kDefaultBodyProfile.weight, py::arg("age") = zq::kDefaultBodyProfile.age, "analyze(), and the seconds the C++ analysis took (for the benchmarks).");
    // fs has no default: a bare list of samples does not tell its rate, and the positions returned
    // are counted at that rate.
    m.def("detect_beats", &detect, py::arg("samples"), py::arg("fs"), py::arg("units") = "mV",
          py::arg("resampler") = "ecg", py::arg("beats") = "engine",
          R"(Run the kit's ECG engine (QRS detection, beat classes, rhythm events) over one lead.

samples: one-dimensional array, millivolts (units="mV") or converter values (units="converter").
fs: its sampling frequency in Hz (50 Hz to 1 MHz). The lead is resampled to the recorder's
200 Hz and scaled as `zqecg import-wfdb` does (converter values at 200 Hz go in unchanged).
resampler: "ecg" (the kit's filter, flat 0-40 Hz) or "hq" (soxr at high quality), as
`import-wfdb --resampler`.

Returns a dict of arrays, one entry per beat in R-wave order: position (R wave, a sample index at
the input's rate), end_sample (the sample in which the engine reported it), rr_ms, heart_rate,
r_amplitude, qrs_width, beat_class, event (rhythm event code), mit_code (the MIT annotation code
eval-qrs writes: 1 N, 5 V, 8 A); plus fs and samples_200hz.

beats="clinical": the clinical layer's beats instead (see the README, "Beat analysis beyond the
engine"): one entry per engine detection, position (the R peak on the lead), engine_position,
beat_class (a string, one letter a detection: N S V F Q, or X for an artefact the false-beat guard
dropped), mit_code (1 N, 8 A, 5 V, 6 F, 13 Q, 0 artefact), confidence, quality (0 good, 1 noisy,
2 unreadable); "seconds" (level, bSQI, kSQI, pSQI, basSQI per second), "minutes" and "summary"
(beats by class, veb_burden and sveb_burden in %, v_couplets, v_runs, s_couplets, s_runs, coverage,
seconds by level), "runs" (class, start_s, end_s, beats of each run of three or more).

Raises ValueError for a rate out of range, samples that are not finite, or an unknown beats.)");
    m.def("read_record", &readBlocks, py::arg("source"),
          R"(Decode a record file into its processing blocks, as `zqecg frames` does.

Returns a dict: ecg (blocks x 64 converter values), ecg_words (blocks x 64 raw words), motion
(blocks x 16 samples x 6 words: gyroscope x, y, z then accelerometer x, y, z, the device's axes),
battery (level after the frame that completed each block), frames, skipped_bytes.)");
    // signal arrives as a raw object and counts from 0, so the default is the record's first lead.
    m.def("import_wfdb", &importRecord, py::arg("record"), py::arg("signal") = 0, py::arg("resampler") = "ecg",
          R"(Import one lead of a PhysioNet (WFDB) record as `zqecg import-wfdb` does.

record: path without extension (e.g. ".../mitdb/100"). resampler: "ecg" or "hq", as
`import-wfdb --resampler`.
Returns a dict: bytes (the record file), converter (200 Hz converter values), source_rate,
source_length, frames. Raises OSError when a file cannot be read, ValueError for a bad record.)");
    m.def("read_wfdb", &readLead, py::arg("record"), py::arg("signal") = 0,
          R"(One lead of a WFDB record in millivolts at its own rate.

Returns a dict: fs, millivolts, units, description, signals (the record's number of signals).)");
    m.def("read_annotations", &readAnn, py::arg("record"), py::arg("annotator") = "atr",
          R"(The annotations of a WFDB record (RECORD.ANNOTATOR, MIT format).

Returns a dict: sample, code, subtype, channel, num (arrays) and aux (list of str).)");
    // Adds hrv and af_episodes to this same module object, so both share the error translator
    // registered above.
    defineRhythm(m);
    m.def("simulate", &simulateSession, py::arg("scenario") = "stand:60", py::arg("seed") = 1, py::kw_only(),
          py::arg("heart_rate") = 64.0, py::arg("pvc") = 0.01, py::arg("battery") = 100.0, py::arg("turn_every") = 0.0,
          R"(Simulate a recorder session, as `zqecg simulate --scenario` does.

scenario: segments ACTIVITY:SECONDS[@STEPS_PER_MIN] (stand, sit, lie, walk, run), e.g.
"stand:60,walk:120@100". seed: same seed, same stream. heart_rate: resting rate (30-200 bpm);
pvc: chance of a premature ventricular beat (0-0.5); battery: first level (1-255);
turn_every: metres between corridor turns on foot (0: none).

Returns (bytes, truth): the record file and its ground truth (the truth JSON as a dict).)");
    m.def(
        "central_backends",
        [] {
            // Declared outside the inner block so that the answer outlives it: the vector is
            // filled without the lock and turned into dicts only once the lock is back.
            std::vector<zq::CentralBackendInfo> all;
            {
                py::gil_scoped_release unlocked;  // asks the system bus
                all = zq::centralBackends();
            }
            py::list out;
            for (const auto& b : all)
                out.append(py::dict(py::arg("name") = b.name, py::arg("real") = b.real, py::arg("built") = b.built,
                                    py::arg("available") = b.available, py::arg("detail") = b.detail));
            return out;
        },
        R"(The kit's Bluetooth central backends, the real one first, as the kit chooses them.

Returns a list of dicts: name ("bluez", "simulated"), real (talks to real recorders), built (this
build has it), available (it can run here now) and detail (what it runs on, or what is missing and
what to do). The simulator is never chosen in place of a real recorder.)");
}
