#pragma once
// Atrial-fibrillation episodes and their scoring as the ANSI/AAMI EC57 episode comparison
// (WFDB's `epicmp -A`) defines it.
//
// An episode is a time span [start, end) in samples. Rhythm labels at rhythm changes (MIT
// rhythm annotations: "(AFIB", "(AFL", "(N", ...) become episodes: AF runs from a label of
// atrial fibrillation or flutter to the next label of another rhythm, or to the end of the record.
//
// Scoring over [from, to) (episodes are clipped to it; by default from 5:00 to the end):
// - a reference episode is detected (episode sensitivity) when the test episodes overlap at
//   least half of it, or when it overlaps at least half of one test episode; a test episode is a
//   true positive (episode positive predictivity) by the same rule with the roles exchanged;
// - duration sensitivity = overlap time / reference AF time, duration positive predictivity =
//   overlap time / test AF time.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zq::clinical {

struct Episode {
    std::int64_t start = 0, end = 0;  // samples, end exclusive
    std::int64_t length() const { return end - start; }
};

// A rhythm label at a sample (the text after the MIT rhythm annotation's "(", e.g. "AFIB").
struct RhythmLabel {
    std::int64_t sample = 0;
    std::string rhythm;
};

// True for the rhythms scored as AF: atrial fibrillation and atrial flutter.
bool isAfRhythm(const std::string& rhythm);
// AF episodes of labels in time order; the last one open runs to recordEnd.
std::vector<Episode> afEpisodesOf(std::span<const RhythmLabel> labels, std::int64_t recordEnd);
// Labels for episodes (sorted, not overlapping): "N" at `first` (the record's first beat) unless
// an episode starts there, then "AFIB" at each start and "N" at each end before recordEnd.
std::vector<RhythmLabel> labelsOf(std::span<const Episode> episodes, std::int64_t first, std::int64_t recordEnd);

struct EpisodeScore {
    // Counts: reference episodes detected / all, test episodes confirmed / all.
    int refDetected = 0, refTotal = 0, testConfirmed = 0, testTotal = 0;
    std::int64_t overlap = 0, refDuration = 0, testDuration = 0;  // samples
    EpisodeScore& operator+=(const EpisodeScore& o);
    // Percentages, nullopt where the denominator is 0.
    std::optional<double> episodeSe() const;
    std::optional<double> episodePp() const;
    std::optional<double> durationSe() const;
    std::optional<double> durationPp() const;
};

EpisodeScore scoreEpisodes(std::span<const Episode> reference, std::span<const Episode> test, std::int64_t from,
                           std::int64_t to);

// AF burden (share of [from, to) in episodes) and the longest episode (samples) within it.
double afBurden(std::span<const Episode> episodes, std::int64_t from, std::int64_t to);
std::int64_t longestEpisode(std::span<const Episode> episodes);

}  // namespace zq::clinical
