/*
 * Checks that header parsing, sample decoding and whole-record reading give the values and error
 * texts their callers rely on. The small cases pass header text and byte arrays straight to the
 * parser and decoder, and feed the parsed header into the decoder, so each expected number can be
 * worked out by hand. The larger cases read two real records from the shared data directory, one
 * per signal format. Failures are checked as WfdbError, mostly down to the message, because file
 * name and line number are part of the contract.
 */
#include "zqecg/interop/WfdbRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::interop {
namespace {

// A std::string rather than a literal, so that the tests can append record paths with +.
const std::string kData = ZQ_SHARED_DATA_DIR;

TEST(WfdbHeader, ArrhythmiaRecordWithCrLf) {
    const auto h = readWfdbHeader(kData + "/mitdb/100");
    EXPECT_EQ(h.recordName, "100");
    EXPECT_EQ(h.samplingFrequency, 360.0);
    EXPECT_EQ(h.sampleCount, 650000);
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
    const auto h = readWfdbHeader(kData + "/nstdb/118e00");
    ASSERT_EQ(h.signals.size(), 2u);
    EXPECT_EQ(h.signals[0].format, 16);
    EXPECT_EQ(h.signals[0].gain, 200.0);
    EXPECT_EQ(h.signals[0].baseline, 1024);
    EXPECT_EQ(h.signals[0].adcZero, 0);
}

TEST(WfdbHeader, FieldsAndDefaults) {
    // The frequency field carries a suffix, "/5(0)", which must not disturb the 250 before it. In
    // "16+6" the format ends at the plus sign and 6 is the byte offset of the first sample.
    const auto h = parseWfdbHeader("# comment\nrec 1 250/5(0) 10\nrec.dat 16+6 0/uV\n", "t.hea");
    EXPECT_EQ(h.samplingFrequency, 250.0);
    EXPECT_EQ(h.sampleCount, 10);
    EXPECT_EQ(h.signals[0].byteOffset, 6);
    EXPECT_EQ(h.signals[0].gain, 200.0);  // 0 = uncalibrated
    EXPECT_EQ(h.signals[0].units, "uV");
    EXPECT_FALSE(h.signals[0].hasChecksum);
}

TEST(WfdbHeader, MalformedHeadersAreClearErrors) {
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
    };
    // Each message is looked for as a substring, so a case may leave out the "t.hea:1:" prefix.
    // Line numbers count comment and blank lines too: in the last case the signal line is the
    // third, after an empty CR LF line.
    for (const auto& c : cases) {
        try {
            parseWfdbHeader(c.text, "t.hea");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const WfdbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(WfdbSignals, Format212PacksTwelveBitPairs) {
    const auto h = parseWfdbHeader("r 2 360 2\nr.dat 212\nr.dat 212\n", "r.hea");
    // Samples (interleaved): 0x123, -1 (0xFFF), 0x7FF, -2048.
    const std::uint8_t data[] = {0x23, 0xF1, 0xFF, 0xFF, 0x87, 0x00};
    // In each three bytes the middle one holds the top four bits of both samples, the low half for
    // the first. So 23 F1 FF gives 0x123 and 0xFFF, and FF 87 00 gives 0x7FF and 0x800, which sign
    // extension turns into -1 and -2048 for the second of each pair.
    const auto s = decodeWfdbSignals(h, 0, 2, data, "r.dat");
    EXPECT_EQ(s[0], (std::vector<int>{0x123, 0x7FF}));
    EXPECT_EQ(s[1], (std::vector<int>{-1, -2048}));
}

TEST(WfdbSignals, Format16AndOffset) {
    const auto h = parseWfdbHeader("r 1 360 3\nr.dat 16+2\n", "r.hea");
    // The offset skips AA BB. The rest is low byte first: 01 00 is 1, FF FF is -1 and 00 80 is
    // 0x8000, or -32768.
    const std::uint8_t data[] = {0xAA, 0xBB, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80};
    EXPECT_EQ(decodeWfdbSignals(h, 0, 1, data, "r.dat")[0], (std::vector<int>{1, -1, -32768}));
}

TEST(WfdbSignals, TruncatedDataAndBadChecksumAreClearErrors) {
    // After the format come gain 200, resolution 12, ADC zero 0, initial value 0 and checksum 3.
    // The data starts with 1, not 0, and still decodes, so the initial value is not enforced here.
    const auto h = parseWfdbHeader("r 1 360 4\nr.dat 16 200 12 0 0 3\n", "r.hea");
    const std::uint8_t data[] = {1, 0, 1, 0, 1, 0, 0, 0};  // checksum 3: fine
    EXPECT_EQ(decodeWfdbSignals(h, 0, 1, data, "r.dat")[0].size(), 4u);
    try {
        // Seven bytes are three whole samples and half of a fourth; the message counts whole
        // samples only.
        decodeWfdbSignals(h, 0, 1, std::span(data, 7), "r.dat");
        ADD_FAILURE();
    } catch (const WfdbError& e) {
        EXPECT_STREQ(e.what(), "r.dat: truncated: the header states 4 samples per signal, the file holds 3");
    }
    // These samples add up to 4 against the stated 3, while the length is right, so only the
    // checksum can fail.
    const std::uint8_t bad[] = {1, 0, 1, 0, 1, 0, 1, 0};
    EXPECT_THROW(decodeWfdbSignals(h, 0, 1, bad, "r.dat"), WfdbError);
    // A header asking for an absurd length fails before allocating anything.
    const auto huge = parseWfdbHeader("r 1 360 900000000000\nr.dat 16\n", "r.hea");
    EXPECT_THROW(decodeWfdbSignals(huge, 0, 1, data, "r.dat"), WfdbError);
}

TEST(WfdbRecord, ReadsBothDatabasesAndTheirChecksums) {
    const auto mit = readWfdbRecord(kData + "/mitdb/100");
    EXPECT_EQ(mit.length(), 650000u);
    EXPECT_EQ(mit.samples[0][0], 995);  // the header's initial value
    // The baseline is taken off before the gain divides: (995 - 1024) / 200 = -0.145 mV.
    EXPECT_NEAR(mit.physical(0, 0), (995 - 1024) / 200.0, 1e-12);
    const auto mv = mit.millivolts(0);
    EXPECT_EQ(mv.size(), 650000u);

    const auto nst = readWfdbRecord(kData + "/nstdb/118e00");  // format 16
    EXPECT_EQ(nst.length(), 650000u);
    EXPECT_EQ(nst.samples[0][0], nst.header.signals[0].initialValue);
    // The record has two signals, so index 2 is one past the last and must throw instead of
    // reading beyond the vector.
    EXPECT_THROW(nst.millivolts(2), WfdbError);
}

TEST(WfdbRecord, MissingFilesAreClearErrors) {
    try {
        readWfdbRecord(kData + "/mitdb/999");
        ADD_FAILURE();
    } catch (const WfdbError& e) {
        EXPECT_NE(std::string(e.what()).find("999.hea: cannot open"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace zq::interop
