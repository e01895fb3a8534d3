#pragma once
// detect_beats(..., beats="clinical"): the clinical layer's beats, seconds and summary as numpy
// arrays and dicts.
#include <pybind11/pybind11.h>

#include <vector>

#include "Kit.h"
#include "zqecg/clinical/BeatSummary.h"

namespace zq::py {

// Computes without the interpreter lock (in an engine context of its own), builds the result
// with it. Throws std::invalid_argument as detectBeats does.
// A clinical summary (beats by class, burden, couplets, runs, coverage) as a dict.
pybind11::dict clinicalCountsDict(const clinical::BeatCounts& counts);

pybind11::dict clinicalBeats(const std::vector<double>& samples, double fs, SampleUnits units,
                             interop::ResamplerKind resampler);

}  // namespace zq::py
