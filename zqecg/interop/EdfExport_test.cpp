/*
 * Checks the EDF+ export by simulating a recording, exporting it and reading the file back with
 * EDFlib. Samples are compared with the raw simulated frames, so decoding, scaling and signal
 * order are tested together. Two short tests cover a failing open and the event labels.
 */
#include "zqecg/interop/EdfExport.h"

#include <edflib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq::interop {
namespace {

// Joins the frames without separators, which is the layout exportEdf expects of a record file.
std::vector<std::uint8_t> flatten(const std::vector<sim::Frame>& frames) {
    std::vector<std::uint8_t> bytes;
    for (const auto& f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
    return bytes;
}

TEST(EdfExport, ReadsBackSamplesStartAndAnnotations) {
    sim::RecorderOptions o;
    o.ecg.seed = 3;
    o.ecg.heartRate = 80;
    o.ecg.pvcProbability = 0.15;  // premature beats give rhythm events
    // The three patterns repeat with different periods, so a swapped axis or a shifted sample
    // shows up in the comparison.
    o.motion = [](std::int64_t i) {
        sim::MotionWords m;
        m.accX = sim::accelerometerWord(512 + static_cast<int>(i % 7));
        m.accY = sim::accelerometerWord(-static_cast<int>(i % 5));
        m.gyroX = static_cast<std::int16_t>(i * 3 % 2000 - 1000);
        return m;
    };
    // The half second at the end makes the length a fraction of a record, so that the input does
    // not end on a record boundary.
    auto frames = sim::RecorderSimulator(o).frames(60.5);
    auto bytes = flatten(frames);
    auto path = std::filesystem::temp_directory_path() / "zq_edf_export_test.edf";
    std::tm tm{};
    // Year 126 and month 11 mean December 2026. With tm_isdst at -1, mktime works out daylight
    // saving itself; exportEdf converts back with localtime_r in the same time zone, so the clock
    // time checked below is the one set here.
    tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 18, tm.tm_hour = 9, tm.tm_min = 30, tm.tm_sec = 5, tm.tm_isdst = -1;
    EdfExportOptions options;
    options.startTime = std::mktime(&tm);
    EdfExportSummary summary = exportEdf(bytes, path, options);
    EXPECT_GT(summary.annotations, 1);

    edf_hdr_struct hdr{};
    // Reading all annotations at open is what fills annotations_in_file and lets
    // edf_get_annotation work further down.
    ASSERT_EQ(edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0);
    EXPECT_EQ(hdr.filetype, EDFLIB_FILETYPE_EDFPLUS);
    ASSERT_EQ(hdr.edfsignals, 7);
    EXPECT_EQ(hdr.startdate_year, 2026);
    EXPECT_EQ(hdr.startdate_month, 12);
    EXPECT_EQ(hdr.startdate_day, 18);
    EXPECT_EQ(hdr.starttime_hour, 9);
    EXPECT_EQ(hdr.starttime_minute, 30);
    EXPECT_EQ(hdr.starttime_second, 5);
    // Only the first two characters are compared, so padding after the unit does not matter.
    EXPECT_EQ(std::string(hdr.signalparam[0].physdimension).substr(0, 2), "mV");
    EXPECT_EQ(hdr.signalparam[0].smp_in_datarecord, 200);
    EXPECT_EQ(hdr.signalparam[1].smp_in_datarecord, 50);
    EXPECT_EQ(hdr.datarecords_in_file, summary.dataRecords);

    // The decoder passes on every sample of the blocks it cut: compare with the frames.
    std::int64_t n = summary.ecgSamples;
    // At least 55 of the 60.5 seconds must come through. Without this bound, an export of almost
    // nothing would pass the loops below.
    ASSERT_GT(n, 55 * 200);
    std::vector<double> ecg(static_cast<std::size_t>(n)), accX(static_cast<std::size_t>(n / 4)),
        gyroX(static_cast<std::size_t>(n / 4));
    ASSERT_EQ(edfread_physical_samples(hdr.handle, 0, static_cast<int>(n), ecg.data()), n);
    ASSERT_EQ(edfread_physical_samples(hdr.handle, 1, static_cast<int>(n / 4), accX.data()), n / 4);
    // Signal 4 is the X axis of the gyroscope, after the ECG and three accelerometer axes. Motion
    // runs at a quarter of the ECG rate, hence n / 4.
    ASSERT_EQ(edfread_physical_samples(hdr.handle, 4, static_cast<int>(n / 4), gyroX.data()), n / 4);
    for (std::int64_t i = 0; i < n; ++i) {
        // A frame carries 12 ECG samples from byte 4 on. Sample 25 is therefore number 1 of frame
        // 2, at byte 6.
        const auto& f = frames[static_cast<std::size_t>(i / 12)];
        std::int16_t raw = readInt16LE(f.data() + 4 + 2 * (i % 12));
        ASSERT_NEAR(ecg[static_cast<std::size_t>(i)], raw / kRawUnitsPerMillivolt, 1e-3) << i;
    }
    for (std::int64_t i = 0; i < n / 4; ++i) {
        const auto& f = frames[static_cast<std::size_t>(i / 3)];
        // Three motion samples of 12 bytes follow the ECG from byte 28. Motion sample 7 is number
        // 1 of frame 2, at byte 40, with gyroscope X first and accelerometer X six bytes later.
        const std::uint8_t* m = f.data() + 28 + 12 * (i % 3);
        ASSERT_NEAR(accX[static_cast<std::size_t>(i)], motionCount(readInt16LE(m + 6)) / 512.0, 1e-3) << i;
        ASSERT_NEAR(gyroX[static_cast<std::size_t>(i)], readInt16LE(m) * 0.0175, 1e-2) << i;
    }

    bool motionNote = false, eventNote = false;
    for (long long k = 0; k < hdr.annotations_in_file; ++k) {
        edf_annotation_struct a{};
        ASSERT_EQ(edf_get_annotation(hdr.handle, static_cast<int>(k), &a), 0);
        std::string text = a.annotation;
        motionNote |= text.rfind("motion: ", 0) == 0;
        eventNote |= text.rfind("event ", 0) == 0;
        EXPECT_GE(a.onset, 0);
        // EDFlib gives onset and file_duration in the same unit when reading, so they compare
        // directly.
        EXPECT_LE(a.onset, hdr.file_duration);
    }
    EXPECT_TRUE(motionNote);
    EXPECT_TRUE(eventNote);
    edfclose_file(hdr.handle);
    std::filesystem::remove(path);
}

TEST(EdfExport, UnwritablePathIsAClearError) {
    // The input is empty, so the exception can only come from creating the file, before any
    // decoding.
    EXPECT_THROW(exportEdf({}, "/nonexistent-dir/x.edf"), EdfError);
}

TEST(EdfExport, EventLabels) {
    // The three codes take the three paths of eventLabel: the table, a separately named code and a
    // code without a name.
    EXPECT_EQ(eventLabel(6), "event 6: isolated class-3 beat");
    EXPECT_EQ(eventLabel(16), "event 16: slow rate");
    EXPECT_EQ(eventLabel(13), "event 13");
}

}  // namespace
}  // namespace zq::interop
