#pragma once
// Heart-rate variability of an NN interval series (see RrSeries.h), with the definitions of the
// Task Force of the ESC and NASPE (1996) where it gives one:
//
// - mean_nn_ms, sdnn_ms: mean and sample standard deviation (n - 1) of the NN intervals.
// - rmssd_ms, sdsd_ms: root mean square and sample standard deviation of the differences of
//   consecutive NN intervals that share a beat; pnn50, pnn20: percent of those differences whose
//   magnitude exceeds 50 and 20 ms (by more than 1 ns, so that the rounding of beat times
//   never counts a difference of exactly 50 ms, 18 samples at 360 Hz).
// - mean_hr: 60 000 / mean_nn_ms.
// - tri_index: NN count / the count of the fullest bin of the NN histogram, bins of 1/128 s
//   (7.8125 ms) counted from 0 ms.
// - vlf, lf, hf (ms²): the Lomb-Scargle spectrum of the mean-removed NN series at its beat times
//   (no interpolation, no splicing across gaps), scaled to a one-sided density in ms²/Hz
//   (2 P(f) T / N, T the span of the series, N its count, so a sine of amplitude A ms gives
//   A²/2), summed over a grid of step 1 / (4 T_w) Hz (T_w the window length) in the bands VLF
//   0.0033-0.04 Hz, LF 0.04-0.15 Hz, HF 0.15-0.40 Hz; total_power = vlf + lf + hf; lf_hf = lf / hf.
// - sd1_ms, sd2_ms: Poincaré plot of the pairs of consecutive NN intervals that share a beat:
//   sample standard deviations of (y - x)/√2 and (y + x)/√2.
// - nn_count; kept: NN intervals / all intervals between consecutive beats (not across a gap).
//
// Figures that need more intervals than there are (fewer than 2 NN intervals, no successive
// difference, no power in HF) are NaN.
#include <span>
#include <string>
#include <vector>

#include "zqecg/clinical/RrSeries.h"

namespace zq::clinical {

struct HrvBands {
    static constexpr double kVlfLow = 0.0033, kLfLow = 0.04, kHfLow = 0.15, kHfHigh = 0.40;
};

struct HrvFigures {
    double startS = 0, endS = 0;
    bool wholeRecord = false;
    int window = -1;  // index of the window; -1 on the record's row
    double meanNn = 0, sdnn = 0, rmssd = 0, sdsd = 0, pnn50 = 0, pnn20 = 0, meanHr = 0, triIndex = 0;
    double vlf = 0, lf = 0, hf = 0, lfHf = 0, totalPower = 0, sd1 = 0, sd2 = 0;
    int nnCount = 0;
    double kept = 0;
};

// The figures' names, in output order (the same in every format and in Python), and their values.
std::vector<std::string> hrvFigureNames();
std::vector<double> hrvFigureValues(const HrvFigures& f);

// Time-domain and Poincaré figures of a series (frequency figures left as they are).
void hrvTimeDomain(std::span<const NnInterval> nn, HrvFigures& out);
// Frequency figures of a series; gridSeconds sets the frequency step 1 / (4 gridSeconds).
void hrvFrequencyDomain(std::span<const NnInterval> nn, double gridSeconds, HrvFigures& out);

// Figures per window of `windowSeconds` from time 0 (only complete windows: an interval belongs
// to the window of its second beat) and, last, the record's row over every NN interval. The
// record's spectral figures are the mean of the complete windows' figures (the usual practice
// for long recordings, whose one spectrum would mix non-stationary stretches), or the spectrum
// of the whole series when the record holds no complete window. recordSeconds bounds the last
// window (0: the last beat's time).
std::vector<HrvFigures> hrvAnalysis(std::span<const RhythmBeat> beats, double windowSeconds, double recordSeconds = 0);

}  // namespace zq::clinical
