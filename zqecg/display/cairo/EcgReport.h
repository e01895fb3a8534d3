#pragma once
// The printable report of a record: A4 landscape pages a doctor can read. The first page holds
// the record's header (name, start, recorder, lead, filters, speed and gain), the heart rate
// (minimum, mean and maximum with their times, and its trend over the whole record), the count
// of each rhythm event and the list of events with their times. The pages after it hold ECG
// strips on true millimetre paper (10 s per row at 25 mm/s), each with a 1 mV x 200 ms
// calibration pulse, elapsed-time marks and markers at the beats that raised events: by
// default the strips that show the record (its start, the slowest and fastest heart rate and
// the first few of each kind of event); with fullDisclosure every row of the record.
//
// The record file is streamed (read twice: once for the analysis, once for the strips), so
// memory stays flat for a record of any length.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "zqecg/display/EcgStrip.h"
#include "zqecg/display/RecordFrames.h"

namespace zq {

// What the analysis found: one entry per beat.
struct ReportBeat {
    double seconds = 0;  // time of the beat's R peak from the record's start
    int heartRate = 0;   // engine heart rate after the beat, 0 while none
    int event = 0;       // rhythm event code of the beat
    int beatClass = 1;   // the engine's beat class (1..5)
    // The consistency of the atrial activity before the beat (clinical/AtrialActivity.h), for the
    // AF detector; NaN where unknown.
    double atrial = std::numeric_limits<double>::quiet_NaN();
};

// Runs frames through the kit's pipeline (default profile, no user defaults touched) and lists
// the beats, a frame at a time.
class ReportAnalysis {
public:
    ReportAnalysis();
    ~ReportAnalysis();
    ReportAnalysis(const ReportAnalysis&) = delete;
    ReportAnalysis& operator=(const ReportAnalysis&) = delete;
    void add(const DeviceFrame& frame);
    const std::vector<ReportBeat>& beats() const { return beats_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<ReportBeat> beats_;
};

// The same over frames in memory.
std::vector<ReportBeat> analyseRecordBeats(std::span<const DeviceFrame> frames);

struct ReportOptions {
    std::string title;              // e.g. the file name
    double recordStartSeconds = 0;  // seconds since 1970 of the first frame
    std::string recorder;           // the recorder's device number; empty: not known
    double speed = 25;              // mm/s
    double gain = 10;               // mm/mV
    double startSeconds = 0;        // the reported stretch's start
    double seconds = 0;             // its length; 0: to the record's end
    bool fullDisclosure = false;    // every row of the stretch, not only the chosen strips
    Language language = Language::English;
    // Called once the analysis is done, with the number of pages about to be written.
    std::function<void(int pages)> onPlan;
    // Called as the work goes on, with the part done (0 to 1).
    std::function<void(double done)> onProgress;
};

// Writes the report of the record file (whole or not at all). Throws std::invalid_argument for
// a stretch outside the record (the message says what the record holds) and
// std::runtime_error with the reason for what cannot be read or written. Returns the number
// of pages.
int writeEcgReport(const std::filesystem::path& pdf, const std::filesystem::path& record, const ReportOptions& options);

}  // namespace zq
