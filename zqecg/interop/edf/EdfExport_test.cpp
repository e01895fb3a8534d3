/*
 * Exports simulated recordings to scratch files and reads them back with EDFlib, so the result is
 * judged as another program would see it. The simulator supplies frames, which are flattened to
 * the byte stream of a record file and passed in whole or through a source that cuts them into
 * pieces. Expected samples are computed from the frames with offsets written out here,
 * independently of the exporter's constants. Other cases cover a live stream running beside an
 * export, and inputs or paths that must be refused with the right status.
 */
#include "zqecg/interop/edf/EdfExport.h"

#include <edflib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "zqecg/pipeline/Conversions.h"
#include "tests/support/TestSupport.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq::interop {
namespace {

// Joins the frames with nothing between them, which is the layout the exporter expects of a record
// file.
std::vector<std::uint8_t> flatten(const std::vector<Frame>& frames) {
    std::vector<std::uint8_t> bytes;
    for (const auto& f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
    return bytes;
}

// A fixed seed gives the same recording on each call. The motion values change from sample to
// sample, so a shifted or dropped one shows up: accX runs from 512 to 518 counts, just over 1 g,
// and gyroX climbs in steps of 3 from -1000 and wraps below 1000.
sim::RecorderOptions testRecorder() {
    sim::RecorderOptions o;
    o.ecg.seed = 3;
    o.ecg.heartRate = 80;
    o.ecg.pvcProbability = 0.15;  // premature beats give rhythm events
    o.motion = [](std::int64_t i) {
        MotionWords m;
        m.accX = accelerometerWord(512 + static_cast<int>(i % 7));
        m.accY = accelerometerWord(-static_cast<int>(i % 5));
        m.gyroX = static_cast<std::int16_t>(i * 3 % 2000 - 1000);
        return m;
    };
    return o;
}

// The file must have been opened with its annotations read, otherwise there is nothing to fetch.
// EDFlib fills one struct per index and returns 0 on success.
std::vector<edf_annotation_struct> annotationsOf(const edf_hdr_struct& hdr) {
    std::vector<edf_annotation_struct> all(static_cast<std::size_t>(hdr.annotations_in_file));
    for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(edf_get_annotation(hdr.handle, static_cast<int>(k), &all[k]), 0);
    return all;
}

// The export runs the engines in a context of its own: a stream in progress (here the facade's,
// on the default context) goes on exactly as it would without the export.
TEST(EdfExport, ExportDuringALiveStreamLeavesTheStreamAlone) {
    test::ScratchDir dir;
    // The live stream differs from the exported one in heart rate and premature beats, so engine
    // state leaking from one to the other would have something to change.
    sim::RecorderOptions live = testRecorder();
    live.ecg.heartRate = 58;
    live.ecg.pvcProbability = 0;
    const auto liveFrames = sim::RecorderSimulator(live).frames(90);
    const auto other = flatten(sim::RecorderSimulator(testRecorder()).frames(40));

    // Plays the live frames through a new processor and returns one text line per result. The two
    // calls differ only in whether an export happens in the middle.
    auto run = [&](bool exportHalfway) {
        std::vector<std::string> trace;
        ZqBleProcessor p(std::make_shared<ZqBleQueues>(), &EngineContext::defaultContext());
        // A new store for each run, so the second does not start from values the first one saved.
        p.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
        p.setProfileSource([] { return ProfileTexts{"190", "90", "30"}; });
        auto delegate = std::make_shared<ZqBleDelegate>();
        delegate->fetchCalResult = [&](const ZQResult& r) {
            char buf[128];
            // %a prints floating-point values in hexadecimal without rounding, so even a
            // difference in the last bit makes the traces unequal.
            std::snprintf(buf, sizeof buf, "%d %d %a %a %d", r.heartRate, r.rrInterval, r.mets, r.totalEnergy,
                          r.motionState);
            trace.push_back(buf);
        };
        p.setDelegate(delegate);
        for (std::size_t i = 0; i < liveFrames.size(); ++i) {
            // The export runs to its end between two live frames, when the processor is in
            // mid-stream and holds state that could be disturbed.
            if (exportHalfway && i == liveFrames.size() / 2) {
                EXPECT_TRUE(exportEdf(other, dir / "other.edf").ok());
            }
            p.processBleData(liveFrames[i]);
        }
        return trace;
    };
    const auto alone = run(false);
    // Two empty traces would also be equal, so the comparison below counts only if results really
    // arrived.
    ASSERT_GT(alone.size(), 200u);
    EXPECT_EQ(run(true), alone);
}

TEST(EdfExport, ReadsBackStartAndAnnotations) {
    test::ScratchDir dir;
    auto frames = sim::RecorderSimulator(testRecorder()).frames(60.5);
    auto path = dir / "x.edf";
    std::tm tm{};
    // Year 126 is 2026 and month 11 is December. With tm_isdst at -1, mktime works out daylight
    // saving itself; the exporter goes back through localtime_r, so the same clock time is
    // expected in the file whatever the time zone.
    tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 18, tm.tm_hour = 9, tm.tm_min = 30, tm.tm_sec = 5, tm.tm_isdst = -1;
    EdfExportOptions options;
    options.startTime = std::mktime(&tm);
    EdfExportSummary summary = exportEdf(flatten(frames), path, options).value();
    // The padding mark is counted too, so a count of one would not show that the pipeline wrote
    // anything.
    EXPECT_GT(summary.annotations, 1);

    edf_hdr_struct hdr{};
    ASSERT_EQ(edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0);
    EXPECT_EQ(hdr.filetype, EDFLIB_FILETYPE_EDFPLUS);
    // EDFlib leaves the annotation channel out of this count.
    ASSERT_EQ(hdr.edfsignals, 7);
    EXPECT_EQ(hdr.startdate_year, 2026);
    EXPECT_EQ(hdr.startdate_month, 12);
    EXPECT_EQ(hdr.startdate_day, 18);
    EXPECT_EQ(hdr.starttime_hour, 9);
    EXPECT_EQ(hdr.starttime_minute, 30);
    EXPECT_EQ(hdr.starttime_second, 5);
    // EDF header fields are padded with spaces to a fixed width, hence the comparison of the first
    // two characters only.
    EXPECT_EQ(std::string(hdr.signalparam[0].physdimension).substr(0, 2), "mV");
    EXPECT_EQ(hdr.signalparam[0].smp_in_datarecord, 200);
    EXPECT_EQ(hdr.signalparam[1].smp_in_datarecord, 50);
    EXPECT_EQ(hdr.datarecords_in_file, summary.dataRecords);

    bool motionNote = false, eventNote = false;
    for (const auto& a : annotationsOf(hdr)) {
        std::string text = a.annotation;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        motionNote |= text.rfind("motion: ", 0) == 0;
        eventNote |= text.rfind("event ", 0) == 0;
        EXPECT_GE(a.onset, 0);
        EXPECT_LE(a.onset, hdr.file_duration);
    }
    EXPECT_TRUE(motionNote);
    EXPECT_TRUE(eventNote);
    edfclose_file(hdr.handle);
}

// Every sample of every whole frame comes back, the tail included, whatever pieces the record
// is read in; the zeros that fill the last second are marked.
TEST(EdfExport, ExportsEverySampleAndMarksThePadding) {
    struct Case {
        std::size_t frames;
        std::size_t pieceBytes;  // how the source hands the record over
        std::size_t cutBytes;    // a partial notification at the end
    };
    // The cases give 188 zeros of padding, none at all (600 samples are exactly 3 seconds), 104
    // and 92. Pieces of 64 and 4096 bytes end on frame borders, 100 bytes split frames, and 64 KiB
    // holds the last record in one piece. The 63 extra bytes are one short of a frame.
    const Case cases[] = {{1, 64, 0}, {50, 100, 0}, {1008, 4096, 10}, {1009, 64 * 1024, 63}};
    // A frame lasts 0.06 s, 12 samples at 200 Hz. The extra 0.01 s is less than a frame and keeps
    // the request clear of the border; the assertion below guards the iterator arithmetic in the
    // loop.
    const auto all = sim::RecorderSimulator(testRecorder()).frames(1009 * 0.06 + 0.01);
    ASSERT_GE(all.size(), 1009u);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames");
        test::ScratchDir dir;
        const std::vector<Frame> frames(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.frames));
        auto bytes = flatten(frames);
        bytes.insert(bytes.end(), c.cutBytes, 0x55);
        std::size_t off = 0;
        RecordSource source = [&]() -> std::span<const std::uint8_t> {
            // At the end n becomes 0, and the empty piece tells the exporter to stop.
            std::size_t n = std::min(c.pieceBytes, bytes.size() - off);
            std::span<const std::uint8_t> piece(bytes.data() + off, n);
            off += n;
            return piece;
        };
        auto path = dir / "x.edf";
        EdfExportSummary summary = exportEdf(source, path).value();

        const std::int64_t n = static_cast<std::int64_t>(c.frames) * 12, nm = n / 4;
        EXPECT_EQ(summary.ecgSamples, n);
        EXPECT_EQ(summary.motionSamples, nm);
        // Rounds up to whole seconds: 12108 samples give (12108 + 199) / 200 = 61 records, and 61
        // * 200 - 12108 = 92 zeros.
        EXPECT_EQ(summary.dataRecords, (n + 199) / 200);
        EXPECT_EQ(summary.paddingSamples, summary.dataRecords * 200 - n);
        EXPECT_EQ(summary.trailingBytes, static_cast<std::int64_t>(c.cutBytes));

        edf_hdr_struct hdr{};
        ASSERT_EQ(edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0);
        ASSERT_EQ(hdr.datarecords_in_file, summary.dataRecords);
        const std::int64_t total = hdr.datarecords_in_file * 200;
        std::vector<double> ecg(static_cast<std::size_t>(total)), accX(static_cast<std::size_t>(total / 4)),
            gyroZ(static_cast<std::size_t>(total / 4));
        ASSERT_EQ(edfread_physical_samples(hdr.handle, 0, static_cast<int>(total), ecg.data()), total);
        ASSERT_EQ(edfread_physical_samples(hdr.handle, 1, static_cast<int>(total / 4), accX.data()), total / 4);
        ASSERT_EQ(edfread_physical_samples(hdr.handle, 6, static_cast<int>(total / 4), gyroZ.data()), total / 4);
        for (std::int64_t i = 0; i < total; ++i) {
            double expected = 0;
            // Skips the 4 header bytes, then 2 bytes per sample: sample 13 is the second of frame
            // 1, at byte 6. Past n the expected value stays 0, which checks the padding as well.
            if (i < n) expected = readInt16LE(frames[static_cast<std::size_t>(i / 12)].data() + 4 + 2 * (i % 12)) / kRawUnitsPerMillivolt;
            ASSERT_NEAR(ecg[static_cast<std::size_t>(i)], expected, 1e-3) << i;
        }
        for (std::int64_t i = 0; i < total / 4; ++i) {
            double ax = 0, gz = 0;
            if (i < nm) {
                // Motion data starts at byte 28, after 4 header and 24 ECG bytes, with 12 bytes
                // per sample. Sample 4 is therefore in frame 1 at byte 40, its gyro Z at 44 and
                // its accelerometer X at 46.
                const std::uint8_t* m = frames[static_cast<std::size_t>(i / 3)].data() + 28 + 12 * (i % 3);
                ax = motionCount(readInt16LE(m + 6)) / 512.0;
                gz = readInt16LE(m + 4) * 0.0175;
            }
            // The tolerances are smaller than one count, 1/512 g (about 0.00195) and 0.0175 deg/s,
            // so an error of a single count fails.
            ASSERT_NEAR(accX[static_cast<std::size_t>(i)], ax, 1e-3) << i;
            ASSERT_NEAR(gyroZ[static_cast<std::size_t>(i)], gz, 1e-2) << i;
        }

        std::vector<edf_annotation_struct> padding;
        for (const auto& a : annotationsOf(hdr))
            if (std::string(a.annotation) == "padding") padding.push_back(a);
        if (summary.paddingSamples == 0) {
            EXPECT_TRUE(padding.empty());
        } else {
            ASSERT_EQ(padding.size(), 1u);
            // Reader units: 100 ns.
            EXPECT_EQ(padding[0].onset, n * EDFLIB_TIME_DIMENSION / 200);
            EXPECT_EQ(padding[0].duration_l, summary.paddingSamples * EDFLIB_TIME_DIMENSION / 200);
        }
        edfclose_file(hdr.handle);
    }
}

TEST(EdfExport, StartOutsideEdfDatesIsRefusedBeforeTheFileIsCreated) {
    test::ScratchDir dir;
    auto bytes = flatten(sim::RecorderSimulator(testRecorder()).frames(2));
    // The nearest years outside the range on either side. A date in June keeps time zones from
    // moving it into a neighbouring year.
    for (int year : {1984, 2085}) {
        std::tm tm{};
        tm.tm_year = year - 1900, tm.tm_mon = 5, tm.tm_mday = 1, tm.tm_hour = 12, tm.tm_isdst = -1;
        EdfExportOptions options;
        options.startTime = std::mktime(&tm);
        EXPECT_EQ(exportEdf(bytes, dir / "x.edf", options).status().code(), StatusCode::InvalidArgument) << year;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.edf")) << year;
    }
}

TEST(EdfExport, UnwritablePathIsAClearError) {
    // The input is empty as well, yet the expected error is about the path, because the file is
    // opened before the source is first read.
    const auto exported = exportEdf(std::span<const std::uint8_t>{}, "/nonexistent-dir/x.edf");
    EXPECT_EQ(exported.status().code(), StatusCode::Io);
    EXPECT_NE(exported.status().message().find("cannot create EDF file /nonexistent-dir/x.edf"), std::string::npos)
        << exported.status().message();
}

TEST(EdfExport, InputWithoutAFrameIsNotCalledAFullDisk) {
    test::ScratchDir dir;
    // No bytes, part of a frame, and one byte less than a frame. The short inputs end up in the
    // carry buffer, so no sample is counted and the export stops before the finished file is
    // checked.
    for (std::size_t bytes : {0, 45, 63}) {
        const std::vector<std::uint8_t> notFrames(bytes, 0x5a);
        const auto exported = exportEdf(notFrames, dir / "x.edf");
        ASSERT_FALSE(exported.ok()) << bytes << " bytes exported";
        EXPECT_EQ(exported.status().code(), StatusCode::InvalidData);
        EXPECT_NE(exported.status().message().find("no whole frame"), std::string::npos) << exported.status().message();
        EXPECT_EQ(exported.status().message().find("disk"), std::string::npos) << exported.status().message();
    }
}

TEST(EdfExport, EventLabels) {
    // The names are the library's one table, as the tool and the report show them.
    EXPECT_EQ(eventLabel(6), "event 6: wide premature beat");
    EXPECT_EQ(eventLabel(15), "event 15: tachycardia");
    // Code 13 has no name in the table, so the label is the bare number.
    EXPECT_EQ(eventLabel(13), "event 13");
}

}  // namespace
}  // namespace zq::interop
