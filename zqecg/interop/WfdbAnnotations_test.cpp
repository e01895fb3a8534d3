/*
 * Checks the annotation code against a real record and against bytes built in memory. The record's
 * beat totals exercise reading and beat classification together, the round trip sends chosen edge
 * cases through the encoder and then the parser, and the short byte arrays check how damaged input
 * is reported. The first test needs the shared data directory; the others need no files.
 */
#include "zqecg/interop/WfdbAnnotations.h"

#include <gtest/gtest.h>

#include <string>

#include "zqecg/interop/WfdbRecord.h"

namespace zq::interop {
namespace {

const std::string kData = ZQ_SHARED_DATA_DIR;

TEST(WfdbAnnotations, ReferenceBeatsOfRecord100) {
    const auto anns = readWfdbAnnotations(kData + "/mitdb/100", "atr");
    int beats = 0, normal = 0, apc = 0, pvc = 0;
    std::int64_t last = -1;
    for (const auto& a : anns) {
        // Equal sample numbers are allowed; only a step backwards fails.
        EXPECT_GE(a.sample, last);
        last = a.sample;
        if (!isBeatAnnotation(a.code)) continue;
        ++beats;
        normal += a.code == 1;
        apc += a.code == 8;
        pvc += a.code == 5;
    }
    // The three kinds counted add up to the total, 2239 + 33 + 1 = 2273, so this record has no
    // beats of another code.
    EXPECT_EQ(beats, 2273);
    EXPECT_EQ(normal, 2239);
    EXPECT_EQ(apc, 33);
    EXPECT_EQ(pvc, 1);
    EXPECT_LT(last, 650000);
    // The rhythm annotation at the start carries its text.
    EXPECT_EQ(anns.front().code, 28);
    // The parser keeps every byte the AUX length covers, so comparing just the first two tolerates
    // anything after the rhythm text, such as a closing NUL.
    EXPECT_EQ(anns.front().aux.substr(0, 2), std::string("(N"));
}

TEST(WfdbAnnotations, BeatCodes) {
    for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 25, 30, 34, 35, 38, 41}) EXPECT_TRUE(isBeatAnnotation(code)) << code;
    for (int code : {0, 14, 16, 18, 22, 27, 28, 37, 39, 40}) EXPECT_FALSE(isBeatAnnotation(code)) << code;
}

TEST(WfdbAnnotations, WriteAndReadBack) {
    // Fields not set below keep their defaults, so the first three annotations also check that
    // channel, subtype and num read back as 0.
    std::vector<WfdbAnnotation> in(4);
    in[0].sample = 5;
    in[0].code = 1;
    in[1].sample = 5 + 1023;  // fits ten bits exactly
    in[1].code = 5;
    in[2].sample = 5 + 1023 + 1024;  // needs a SKIP
    in[2].code = 1;
    // Three bytes, so the encoder must add a padding byte and the parser must skip it before the
    // next annotation.
    in[2].aux = "odd";
    in[3].sample = 700000000;
    in[3].code = 28;
    // First change from 0 for channel and num, which makes the encoder emit CHN and NUM words.
    in[3].channel = 1;
    in[3].subtype = 2;
    in[3].num = 3;
    const auto bytes = encodeWfdbAnnotations(in);
    const auto out = parseWfdbAnnotations(bytes, "mem");
    // Stops the test on a size mismatch, before the loop indexes out beyond its end.
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].sample, in[i].sample) << i;
        EXPECT_EQ(out[i].code, in[i].code) << i;
        EXPECT_EQ(out[i].aux, in[i].aux) << i;
        EXPECT_EQ(out[i].channel, in[i].channel) << i;
        EXPECT_EQ(out[i].subtype, in[i].subtype) << i;
        EXPECT_EQ(out[i].num, in[i].num) << i;
    }
    // The file ends with the zero word.
    EXPECT_EQ(bytes[bytes.size() - 1], 0);
    EXPECT_EQ(bytes[bytes.size() - 2], 0);
}

TEST(WfdbAnnotations, TruncatedFilesAreClearErrors) {
    // The first two bytes are a complete SKIP word; the single byte left cannot supply the high
    // word of the interval.
    const std::uint8_t skipCut[] = {0x00, 59 << 2, 0x00};  // SKIP without its interval
    EXPECT_THROW(parseWfdbAnnotations(skipCut, "a.atr"), WfdbError);
    // The first word is a beat at sample 5, the second an AUX of length 9. With padding it needs
    // 10 bytes from offset 4, hence the byte 4 expected in the message.
    const std::uint8_t auxCut[] = {0x05, 0x04, 0x09, 63 << 2, 'a', 'b'};  // AUX of 9 bytes, 2 present
    try {
        parseWfdbAnnotations(auxCut, "a.atr");
        // Reached only if the parser returns normally, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const WfdbError& e) {
        EXPECT_NE(std::string(e.what()).find("a.atr: byte 4: truncated aux field"), std::string::npos) << e.what();
    }
    const std::uint8_t noEnd[] = {0x05, 0x04};  // one beat, no terminating word: accepted
    EXPECT_EQ(parseWfdbAnnotations(noEnd, "a.atr").size(), 1u);
}

}  // namespace
}  // namespace zq::interop
