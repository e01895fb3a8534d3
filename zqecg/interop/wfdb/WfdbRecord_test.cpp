/*
 * Checks the reading of ECG records that consist of a text header and binary signal files. Header
 * text is parsed on its own first, then bytes in memory are decoded under a parsed header, and
 * finally records written to a scratch directory are streamed. The in-memory decoder is checked
 * against small inputs packed by hand, and then serves as the yardstick for the streaming reader:
 * both get the same bytes and must agree however the reads are cut. Three tests also read
 * reference recordings; the rest bring their own input.
 */
#include "zqecg/interop/wfdb/WfdbRecord.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "zqecg/platform/LogCapture.h"

namespace zq::interop {
namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement and a reader
// opened next sees the whole file. Opening truncates, which lets a test write the same header name
// again with other content. Binary mode keeps sample bytes that happen to equal a newline as they
// are.
void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(WfdbHeader, ArrhythmiaRecordWithCrLf) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    const auto h = readWfdbHeader(data / "mitdb/100").value();
    EXPECT_EQ(h.recordName, "100");
    EXPECT_EQ(h.samplingFrequency, 360.0);
    EXPECT_EQ(h.sampleCount, 650000);
    // An assertion, not an expectation: the lines below index the signals and must not run on a
    // shorter list.
    ASSERT_EQ(h.signals.size(), 2u);
    EXPECT_EQ(h.signals[0].fileName, "100.dat");
    EXPECT_EQ(h.signals[0].format, 212);
    EXPECT_EQ(h.signals[0].gain, 200.0);
    EXPECT_EQ(h.signals[0].baseline, 1024);  // defaults to the ADC zero
    EXPECT_EQ(h.signals[0].initialValue, 995);
    EXPECT_EQ(h.signals[0].description, "MLII");
    EXPECT_EQ(h.signals[1].description, "V5");
}

TEST(WfdbHeader, GainWithBaseline) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    const auto h = readWfdbHeader(data / "nstdb/118e00").value();
    ASSERT_EQ(h.signals.size(), 2u);
    EXPECT_EQ(h.signals[0].format, 16);
    EXPECT_EQ(h.signals[0].gain, 200.0);
    // Here the baseline does not follow the ADC zero, which is 0: a baseline given with the gain
    // takes the place of that default.
    EXPECT_EQ(h.signals[0].baseline, 1024);
    EXPECT_EQ(h.signals[0].adcZero, 0);
}

// The line starting with # is passed over. In 250/5(0) only the 250 ahead of the slash is the
// sampling frequency; on the signal line +6 is the byte offset and 0/uV is a gain of 0 with its
// unit. The fields after the gain are left out, so there is no checksum to compare.
TEST(WfdbHeader, FieldsAndDefaults) {
    const auto h = parseWfdbHeader("# comment\nrec 1 250/5(0) 10\nrec.dat 16+6 0/uV\n", "t.hea");
    EXPECT_EQ(h.samplingFrequency, 250.0);
    EXPECT_EQ(h.sampleCount, 10);
    EXPECT_EQ(h.signals[0].byteOffset, 6);
    EXPECT_EQ(h.signals[0].gain, 200.0);  // 0 = uncalibrated
    EXPECT_EQ(h.signals[0].units, "uV");
    EXPECT_FALSE(h.signals[0].hasChecksum);
}

TEST(WfdbHeader, MalformedHeadersAreClearErrors) {
    // A recording's length is judged in time, not in samples: 650000 samples at 0.01 Hz last 65
    // million seconds, about two years, and are refused, while the same count at 360 Hz is a
    // matter of 30 minutes.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "t.hea: no record line"},
        {"# only a comment\n", "no record line"},
        {"rec\n", "t.hea:1: record line has no signal count"},
        {"rec two 360\n", "t.hea:1: bad signal count \"two\""},
        {"rec 0\n", "t.hea:1: signal count 0 out of range"},
        {"rec 1 -360\n", "t.hea:1: sampling frequency out of range"},
        {"rec 1 360 -5\n", "t.hea:1: negative sample count"},
        {"rec/2 1 360\n", "multi-segment records are not supported"},
        {"rec 2 360 100\nrec.dat 212\n", "t.hea:2: header declares 2 signals but lists 1"},
        {"rec 1 360 100\nrec.dat 212\nrec.dat 212\n", "t.hea:3: more signal lines than the 1 declared"},
        {"rec 1 360\nrec.dat 311\n", "t.hea:2: unsupported signal format 311"},
        {"rec 1 360\nrec.dat\n", "t.hea:2: signal line has no format"},
        {"rec 1 360\nrec.dat 212x4\n", "t.hea:2: more than one sample per frame is not supported"},
        {"rec 1 360\nrec.dat 212 abc\n", "t.hea:2: bad gain \"abc\""},
        {"rec 1 360\nrec.dat 212 200(12\n", "t.hea:2: bad gain \"200(12\""},
        {"rec 1 360\r\n\r\nrec.dat 212 200 eleven\r\n", "t.hea:3: bad ADC resolution \"eleven\""},
        // Numbers beyond what a recording can be.
        {"rec 1 360\nrec.dat 212 200(-2147483648)\n", "t.hea:2: baseline \"-2147483648\" out of range"},
        {"rec 1 360\nrec.dat 212 200(99999999999999999999)\n", "t.hea:2: baseline \"99999999999999999999\" out of range"},
        {"rec 1 360\nrec.dat 212 200(x1)\n", "t.hea:2: bad baseline \"x1\""},
        {"rec 1 360\nrec.dat 212 1e30\n", "t.hea:2: gain \"1e30\" out of range"},
        {"rec 1 360\nrec.dat 212 1e-9\n", "t.hea:2: gain \"1e-9\" out of range"},
        {"rec 1 360\nrec.dat 212 200 99\n", "t.hea:2: ADC resolution 99 out of range"},
        {"rec 1 360\nrec.dat 212 200 12 -2147483648\n", "t.hea:2: ADC zero \"-2147483648\" out of range"},
        {"rec 1 360\nrec.dat 212 200 12 0 99999999\n", "t.hea:2: initial value \"99999999\" out of range"},
        {"rec 1 2e6\n", "t.hea:1: sampling frequency out of range"},
        {"rec 1 nan\n", "t.hea:1: sampling frequency out of range"},
        {"rec 1 0.01 650000\n", "t.hea:1: sample count 650000 at 0.01 Hz is longer than a recording can be"},
        {"rec 1 360 900000000000\n", "is longer than a recording can be"},
        {"rec 5000 360\n", "t.hea:1: signal count 5000 out of range"},
        // Signal files stay in the record's directory.
        {"rec 1 360\n../rec.dat 212\n", "t.hea:2: signal file \"../rec.dat\" is not a file name in the record's directory"},
        {"rec 1 360\n/dev/zero 16\n", "signal file \"/dev/zero\" is not a file name"},
        {"rec 1 360\nsub/rec.dat 16\n", "signal file \"sub/rec.dat\" is not a file name"},
        {"rec 1 360\nsub\\rec.dat 16\n", "is not a file name"},
        {"rec 1 360\n.. 16\n", "signal file \"..\" is not a file name"},
    };
    for (const auto& c : cases) {
        // Only WfdbError is caught. An exception of another type leaves the loop and fails the
        // test, so the cases also fix the type a caller has to catch.
        try {
            parseWfdbHeader(c.text, "t.hea");
            // Does not end the test, so one header accepted by mistake leaves the later cases to
            // be tried.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const WfdbError& e) {
            // A substring is enough, which lets a case quote just the part of the message it is
            // about.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(WfdbSignals, Format212PacksTwelveBitPairs) {
    const auto h = parseWfdbHeader("r 2 360 2\nr.dat 212\nr.dat 212\n", "r.hea");
    // Samples (interleaved): 0x123, -1 (0xFFF), 0x7FF, -2048.
    const std::uint8_t data[] = {0x23, 0xF1, 0xFF, 0xFF, 0x87, 0x00};
    // The middle byte of each three carries the top four bits of both samples, the first one's in
    // its low half. From 23 F1 FF come 0x123 and 0xFFF, which is -1 in twelve signed bits; from FF
    // 87 00 come 0x7FF and 0x800, which is -2048. Samples alternate between the signals, so the
    // first of each pair goes to signal 0.
    const auto s = decodeWfdbSignals(h, 0, 2, data, "r.dat");
    EXPECT_EQ(s[0], (std::vector<int>{0x123, 0x7FF}));
    EXPECT_EQ(s[1], (std::vector<int>{-1, -2048}));
}

TEST(WfdbSignals, Format16AndOffset) {
    const auto h = parseWfdbHeader("r 1 360 3\nr.dat 16+2\n", "r.hea");
    const std::uint8_t data[] = {0xAA, 0xBB, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80};
    // The offset of 2 skips AA BB. The rest is low byte first: 01 00 is 1, FF FF is -1 and 00 80
    // is -32768, the lowest 16-bit value.
    EXPECT_EQ(decodeWfdbSignals(h, 0, 1, data, "r.dat")[0], (std::vector<int>{1, -1, -32768}));
}

TEST(WfdbSignals, TruncatedDataAndBadChecksumAreClearErrors) {
    // After the format come gain 200, resolution 12, ADC zero 0, initial value 0 and checksum 3.
    const auto h = parseWfdbHeader("r 1 360 4\nr.dat 16 200 12 0 0 3\n", "r.hea");
    const std::uint8_t data[] = {1, 0, 1, 0, 1, 0, 0, 0};  // checksum 3: fine
    // The samples 1, 1, 1 and 0 add up to the stated 3. The first one is 1 although the header
    // gives 0 as the initial value, so decoding does not insist on that field.
    EXPECT_EQ(decodeWfdbSignals(h, 0, 1, data, "r.dat")[0].size(), 4u);
    try {
        // Seven bytes hold three whole samples and half of a fourth, and the message counts only
        // the whole ones.
        decodeWfdbSignals(h, 0, 1, std::span(data, 7), "r.dat");
        ADD_FAILURE();
    } catch (const WfdbError& e) {
        EXPECT_STREQ(e.what(), "r.dat: truncated: the header states 4 samples per signal, the file holds 3");
    }
    const std::uint8_t bad[] = {1, 0, 1, 0, 1, 0, 1, 0};
    // These samples add up to 4 against a checksum of 3.
    EXPECT_THROW(decodeWfdbSignals(h, 0, 1, bad, "r.dat"), WfdbError);
    // A header asking for far more than the data holds fails before allocating anything.
    const auto huge = parseWfdbHeader("r 1 360 900000000\nr.dat 16\n", "r.hea");
    // At 360 Hz this count lasts about 29 days, which the parser lets through, so it is the
    // decoder that has to compare it with the eight bytes at hand.
    EXPECT_THROW(decodeWfdbSignals(huge, 0, 1, data, "r.dat"), WfdbError);
}

// Three 212 signals in one file (pairs straddle frames) and a 16 file beside it: reading a frame
// at a time or all at once gives what the in-memory decoder gives, with the checksums checked.
TEST(WfdbSignalReader, StreamsInPiecesAsTheWholeFileDecodes) {
    zq::test::ScratchDir dir;
    std::string a, b;
    std::vector<int> v212, v16;
    for (int i = 0; i < 3 * 7; i += 2) {  // 21 samples of 212: 10 pairs and a last single one
        // Both formulas stay within -2048 to 2047, the range of twelve signed bits.
        const int x = (i * 97) % 4096 - 2048, y = (i * 53 + 11) % 4096 - 2048;
        v212.push_back(x);
        if (i + 1 < 21) v212.push_back(y);
        a += static_cast<char>(x & 0xFF);
        // The low half takes bits 8 to 11 of x and the high half those of y; y >> 4 puts them in
        // place. For i = 0, x is -2048 (0x800) and y is -2037 (0x80B), which gives the bytes 00 88
        // 0B. The last sample has no partner and takes two bytes, with the high half left 0.
        a += static_cast<char>(((x >> 8) & 0x0F) | (i + 1 < 21 ? ((y >> 4) & 0xF0) : 0));
        if (i + 1 < 21) a += static_cast<char>(y & 0xFF);
    }
    for (int i = 0; i < 7; ++i) {
        // Runs from -3000 to 3000. The low byte is written first: -3000 is 0xF448 and becomes 48
        // F4.
        v16.push_back(i * 1000 - 3000);
        b += static_cast<char>((i * 1000 - 3000) & 0xFF);
        b += static_cast<char>(((i * 1000 - 3000) >> 8) & 0xFF);
    }
    int sum16 = 0;
    for (int v : v16) sum16 += v;
    // Only the 16-bit signal states a checksum. It is the sum of the samples cut to a signed
    // 16-bit number; here the seven values cancel out to 0.
    const std::string hea = "r 4 360 7\nr.dat 212\nr.dat 212\nr.dat 212\nq.dat 16 200 16 0 0 " +
                            std::to_string(static_cast<std::int16_t>(sum16)) + "\n";
    writeFile(dir / "r.hea", hea);
    writeFile(dir / "r.dat", a);
    writeFile(dir / "q.dat", b);
    const auto h = parseWfdbHeader(hea, "r.hea");
    // Covers the three signals that share r.dat. The samples of q.dat are not among these bytes,
    // so signal 3 is compared with v16 instead.
    const auto whole = decodeWfdbSignals(h, 0, 3, std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()), "r.dat");
    // One frame at a time, two with a short last read, exactly the record's seven, and more than
    // it holds.
    for (std::size_t piece : {1, 2, 7, 100}) {
        WfdbSignalReader reader(dir / "r");
        ASSERT_EQ(reader.length(), 7u);
        std::vector<int> frames(piece * 4);
        std::vector<std::vector<int>> got(4);
        // The count returned is in frames and 0 ends the loop. Only the first n frames of the
        // buffer belong to this read; what follows them may be left from the one before.
        while (const std::size_t n = reader.read(frames))
            for (std::size_t t = 0; t < n; ++t)
                for (std::size_t s = 0; s < 4; ++s) got[s].push_back(frames[t * 4 + s]);
        for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(got[s], whole[s]) << piece << " " << s;
        EXPECT_EQ(got[3], v16) << piece;
    }
    EXPECT_EQ(readWfdbRecord(dir / "r")->samples[1], whole[1]);
    // One signal at a time: its own samples, plain or through a table for the 212 ones.
    std::vector<float> table(4096);
    // One entry for each 12-bit value, found at v + 2048: -2048 is entry 0 and 2047 is entry 4095.
    for (int v = -2048; v < 2048; ++v) table[static_cast<std::size_t>(v + 2048)] = static_cast<float>(v) * 0.5f;
    for (std::size_t piece : {1, 3, 100})
        for (std::size_t s = 0; s < 4; ++s) {
            // Reading moves the reader on through the record, so each signal gets a fresh one that
            // starts at the first frame.
            WfdbSignalReader reader(dir / "r");
            std::vector<int> values(piece), got;
            while (const std::size_t n = reader.readSignal(s, values)) got.insert(got.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(got, s < 3 ? whole[s] : v16) << piece << " " << s;
            if (s == 3) continue;
            WfdbSignalReader tabled(dir / "r");
            std::vector<float> mv(piece), gotMv, wantMv;
            while (const std::size_t n = tabled.readSignal(s, mv, table)) gotMv.insert(gotMv.end(), mv.begin(), mv.begin() + static_cast<std::ptrdiff_t>(n));
            // Halves of integers this small are exact in a float, so no tolerance is needed.
            for (int v : whole[s]) wantMv.push_back(static_cast<float>(v) * 0.5f);
            EXPECT_EQ(gotMv, wantMv) << piece << " " << s;
        }
    {
        WfdbSignalReader reader(dir / "r");
        std::vector<float> mv(7);
        EXPECT_THROW(reader.readSignal(3, mv, table), WfdbError);  // a 16-bit signal
        // One entry short of the 4096 that twelve bits can address.
        EXPECT_THROW(reader.readSignal(0, mv, std::span(table).first(4095)), WfdbError);
        std::vector<int> values(7);
        // Signals count from 0, so with four of them index 4 is just past the end.
        EXPECT_THROW(reader.readSignal(4, values), WfdbError);
    }
    // A wrong checksum shows when the last frame has been read, whichever signal is read: the
    // checksums of the others are verified all the same.
    writeFile(dir / "r.hea", "r 4 360 7\nr.dat 212\nr.dat 212\nr.dat 212\nq.dat 16 200 16 0 0 12345\n");
    EXPECT_EQ(readWfdbRecord(dir / "r").status().code(), StatusCode::InvalidData);
    WfdbSignalReader reader(dir / "r");
    // Room for all seven frames, so the first call already reaches the end, where the sum of 0 in
    // q.dat meets the stated 12345.
    std::vector<float> mv(7);
    EXPECT_THROW(reader.readSignal(0, mv, table), WfdbError);
}

// Files longer than the reader's buffer, one and two signals per file in both formats, read in
// pieces that cut frames and 212 pairs at the buffer's end anywhere: every piece size gives the
// in-memory decoder's samples and the checksums match.
TEST(WfdbSignalReader, LongFilesInAnyPiecesDecodeAsAWhole) {
    zq::test::ScratchDir dir;
    constexpr int kFrames = 30001;  // odd: one-signal 212 files end with an unpaired sample
    for (int format : {212, 16})
        for (int signals : {1, 2}) {
            std::vector<int> values;
            // 7919 is odd, so the values pass through all 4096 codes before they repeat, and a
            // lost or shifted sample shows. The largest product, 60001 * 7919, is about 475
            // million and fits an int.
            for (int i = 0; i < kFrames * signals; ++i) values.push_back((i * 7919) % 4096 - 2048);
            std::string bytes;
            std::vector<int> sums(static_cast<std::size_t>(signals), 0);
            for (std::size_t i = 0; i < values.size(); ++i) {
                const int v = values[i];
                sums[i % static_cast<std::size_t>(signals)] += v;
                if (format == 16) {
                    bytes += static_cast<char>(v & 0xFF);
                    bytes += static_cast<char>((v >> 8) & 0xFF);
                } else if (i % 2 == 0) {
                    // A pair is written whole at its even sample, so an odd one adds no bytes. A
                    // missing partner counts as 0 and its own byte is left out.
                    const int w = i + 1 < values.size() ? values[i + 1] : 0;
                    bytes += static_cast<char>(v & 0xFF);
                    bytes += static_cast<char>(((v >> 8) & 0x0F) | ((w >> 4) & 0xF0));
                    if (i + 1 < values.size()) bytes += static_cast<char>(w & 0xFF);
                }
            }
            std::string hea = "r " + std::to_string(signals) + " 360 " + std::to_string(kFrames) + "\n";
            for (int s = 0; s < signals; ++s)
                hea += "r.dat " + std::to_string(format) + " 200 12 0 0 " +
                       std::to_string(static_cast<std::int16_t>(sums[static_cast<std::size_t>(s)])) + "\n";
            writeFile(dir / "r.hea", hea);
            writeFile(dir / "r.dat", bytes);
            const auto whole = decodeWfdbSignals(parseWfdbHeader(hea, "r.hea"), 0, static_cast<std::size_t>(signals),
                                                 std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                                 "r.dat");
            // 4095 does not divide the 30001 frames and leaves a last read of 1336; 40000 asks for
            // more than there is.
            for (std::size_t piece : {1, 4095, 8192, 40000}) {
                WfdbSignalReader reader(dir / "r");
                std::vector<int> frames(piece * static_cast<std::size_t>(signals));
                std::vector<std::vector<int>> got(static_cast<std::size_t>(signals));
                while (const std::size_t n = reader.read(frames))
                    for (std::size_t t = 0; t < n; ++t)
                        for (std::size_t s = 0; s < got.size(); ++s) got[s].push_back(frames[t * got.size() + s]);
                for (std::size_t s = 0; s < got.size(); ++s)
                    EXPECT_EQ(got[s], whole[s]) << format << " " << signals << " " << piece << " " << s;
                for (std::size_t s = 0; s < got.size(); ++s) {
                    WfdbSignalReader one(dir / "r");
                    std::vector<int> values(piece), column;
                    while (const std::size_t n = one.readSignal(s, values))
                        column.insert(column.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
                    EXPECT_EQ(column, whole[s]) << format << " " << signals << " " << piece << " " << s;
                }
            }
        }
}

// The header's sample count bounds the read: a longer file is read only that far (with a
// warning), a shorter one is an error before anything is read, and a name that is not a regular
// file (a device behind a link) is refused.
TEST(WfdbSignalReader, ReadsOnlyAsFarAsTheHeaderSays) {
    zq::test::ScratchDir dir;
    // The length is given because the bytes contain zeros, at the first of which a plain C string
    // would end.
    writeFile(dir / "r.dat", std::string("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00", 12));
    writeFile(dir / "r.hea", "r 1 360 4\nr.dat 16\n");
    {
        LogCapture log;
        const auto rec = readWfdbRecord(dir / "r").value();
        EXPECT_EQ(rec.samples[0], (std::vector<int>{1, 2, 3, 4}));
        EXPECT_TRUE(log.contains("holds 6 samples per signal, the header states 4", spdlog::level::warn));
    }
    // With no count in the header the length comes from the file: 12 bytes are 6 samples.
    writeFile(dir / "r.hea", "r 1 360\nr.dat 16\n");  // no count: the whole file
    EXPECT_EQ(readWfdbRecord(dir / "r")->length(), 6u);
    writeFile(dir / "r.hea", "r 1 360 9\nr.dat 16\n");
    try {
        WfdbSignalReader reader(dir / "r");
        // The constructor itself has to throw, as nine samples would need 18 bytes.
        ADD_FAILURE();
    } catch (const WfdbError& e) {
        EXPECT_NE(std::string(e.what()).find("r.dat: truncated: the header states 9 samples per signal, the file holds 6"),
                  std::string::npos) << e.what();
    }
    // The name z.dat passes the header's check on file names, so the refusal must come from
    // looking at what the name leads to. /dev/zero never ends: it would satisfy a stated count,
    // and without one there would be no end to read to.
    std::filesystem::create_symlink("/dev/zero", dir / "z.dat");
    for (const char* hea : {"z 1 360 1000\nz.dat 16\n", "z 1 360\nz.dat 16\n"}) {
        writeFile(dir / "z.hea", hea);
        const auto rec = readWfdbRecord(dir / "z");
        ASSERT_FALSE(rec.ok()) << hea;
        EXPECT_NE(rec.status().message().find("z.dat: not a regular file"), std::string::npos) << rec.status().message();
    }
    writeFile(dir / "m.hea", "m 1 360 4\nmissing.dat 16\n");
    EXPECT_THROW(WfdbSignalReader(dir / "m"), WfdbError);
}

TEST(WfdbRecord, ReadsBothDatabasesAndTheirChecksums) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    const auto mit = readWfdbRecord(data / "mitdb/100").value();
    EXPECT_EQ(mit.length(), 650000u);
    EXPECT_EQ(mit.samples[0][0], 995);  // the header's initial value
    // (995 - 1024) / 200 comes to -0.145.
    EXPECT_NEAR(mit.physical(0, 0), (995 - 1024) / 200.0, 1e-12);
    const auto mv = mit.millivolts(0);
    EXPECT_EQ(mv.size(), 650000u);

    const auto nst = readWfdbRecord(data / "nstdb/118e00").value();  // format 16
    EXPECT_EQ(nst.length(), 650000u);
    EXPECT_EQ(nst.samples[0][0], nst.header.signals[0].initialValue);
    // The record has signals 0 and 1 only.
    EXPECT_THROW(nst.millivolts(2), WfdbError);
}

TEST(WfdbRecord, MissingFilesAreClearErrors) {
    zq::test::ScratchDir dir;
    // A file that cannot be opened is the system's refusal, not a bad record.
    const auto rec = readWfdbRecord(dir / "999");
    ASSERT_FALSE(rec.ok());
    // Io, where a wrong checksum gives InvalidData: a caller can tell a file it could not open
    // from one with bad content.
    EXPECT_EQ(rec.status().code(), StatusCode::Io);
    EXPECT_EQ(rec.status().sysError(), ENOENT);
    EXPECT_NE(rec.status().message().find("999.hea: cannot open"), std::string::npos) << rec.status().message();
}

}  // namespace
}  // namespace zq::interop
