#pragma once
// The printable report of a record: A4 landscape pages with rows of ECG strips on true
// millimetre paper (10 s per row at 25 mm/s), each with its time axis and calibration mark,
// and above each row the heart rate and the rhythm events the kit's analysis found in it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zqecg/display/RecordFrames.h"

namespace zq {

// What the analysis found: one entry per beat.
struct ReportBeat {
    double seconds = 0;  // time of the beat's R peak from the record's start
    int heartRate = 0;   // engine heart rate after the beat, 0 while none
    int event = 0;       // rhythm event code of the beat
};

// Runs the record's frames through the kit's pipeline (default profile, no user defaults
// touched) and lists its beats.
std::vector<ReportBeat> analyseRecordBeats(std::span<const DeviceFrame> frames);

struct ReportOptions {
    std::string title;              // e.g. the file name
    double recordStartSeconds = 0;  // seconds since 1970 of the first frame
    double speed = 25;              // mm/s
    double gain = 10;               // mm/mV
    double startSeconds = 0;        // first row's start
    double seconds = 0;             // 0: to the record's end
};

// Writes the report (whole or not at all). Throws std::runtime_error / std::invalid_argument
// with the reason. Returns the number of pages.
int writeEcgReport(const std::filesystem::path& pdf, std::vector<FrameEcg> frames, const std::vector<ReportBeat>& beats,
                   const ReportOptions& options);

// The short name of an event code ("premature beat", ...).
std::string rhythmEventName(int code);

}  // namespace zq
