/*
 * Checks the annotation reader and encoder against each other, against hand-made byte sequences
 * and against a reference record. The round trip covers the interval limits and every field, the
 * truncation cases pin the message and byte offset of each error, and a source that trickles bytes
 * must give the same annotations as parsing in one go. The last test follows files on disk,
 * including failures to open, create and write, by the exact Status they return. Only the record
 * 100 test needs the reference data and is skipped without it.
 */
#include "zqecg/interop/wfdb/WfdbAnnotations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "tests/support/TestSupport.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"

namespace zq::interop {
namespace {

TEST(WfdbAnnotations, ReferenceBeatsOfRecord100) {
    ZQ_REFERENCE_DATA_OR_SKIP(data);
    const auto anns = readWfdbAnnotations(data / "mitdb/100", "atr").value();
    int beats = 0, normal = 0, apc = 0, pvc = 0;
    std::int64_t last = -1;
    for (const auto& a : anns) {
        // Equal samples are allowed: two annotations may share one.
        EXPECT_GE(a.sample, last);
        last = a.sample;
        if (!isBeatAnnotation(a.code)) continue;
        ++beats;
        normal += a.code == 1;
        apc += a.code == 8;
        pvc += a.code == 5;
    }
    // The three classes counted make up all the beats: 2239 + 33 + 1 = 2273.
    EXPECT_EQ(beats, 2273);
    EXPECT_EQ(normal, 2239);
    EXPECT_EQ(apc, 33);
    EXPECT_EQ(pvc, 1);
    EXPECT_LT(last, 650000);
    // The rhythm annotation at the start carries its text.
    EXPECT_EQ(anns.front().code, 28);
    // Only the start is compared, because the text in these files may end in a NUL.
    EXPECT_EQ(anns.front().aux.substr(0, 2), std::string("(N"));
}

TEST(WfdbAnnotations, BeatCodes) {
    for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 25, 30, 34, 35, 38, 41}) EXPECT_TRUE(isBeatAnnotation(code)) << code;
    for (int code : {0, 14, 16, 18, 22, 27, 28, 37, 39, 40}) EXPECT_FALSE(isBeatAnnotation(code)) << code;
}

TEST(WfdbAnnotations, WriteAndReadBack) {
    std::vector<WfdbAnnotation> in(4);
    in[0].sample = 5;
    in[0].code = 1;
    in[1].sample = 5 + 1023;  // fits ten bits exactly
    in[1].code = 5;
    in[2].sample = 5 + 1023 + 1024;  // needs a SKIP
    in[2].code = 1;
    // Three bytes, so the encoder has to pad and the reader has to drop the padding.
    in[2].aux = "odd";
    // The interval from sample 2052 is 699997948, which fills both SKIP words: 10681 * 65536 +
    // 7932.
    in[3].sample = 700000000;
    in[3].code = 28;
    // Set on the last annotation only, so the comparison also shows that the earlier ones still
    // read as 0.
    in[3].channel = 1;
    in[3].subtype = 2;
    in[3].num = 3;
    const auto bytes = encodeWfdbAnnotations(in);
    const auto out = parseWfdbAnnotations(bytes, "mem");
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
    // Bytes 05 04 are the word 0x0405: code 1, interval 5. A code shifted left by 2 is the high
    // byte of its word, so 09 with 63 << 2 announces nine bytes of aux, ten with padding, of which
    // two are there.
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {{}, "a.atr: byte 0: the file ends without its end word"},
        {{0x05, 0x04}, "a.atr: byte 2: the file ends without its end word"},  // one beat, cut at a word
        {{0x05, 0x04, 0x07}, "a.atr: byte 2: truncated annotation word"},     // cut mid-word
        {{0x00, 59 << 2, 0x00}, "a.atr: byte 2: truncated annotation word"},   // SKIP without its interval
        {{0x05, 0x04, 0x09, 63 << 2, 'a', 'b'}, "a.atr: byte 4: truncated aux field"},
        {{0x05, 0x00}, "a.atr: byte 2: annotation code 0 with a non-zero interval"},
    };
    for (const auto& c : cases) {
        try {
            parseWfdbAnnotations(c.bytes, "a.atr");
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const WfdbError& e) {
            // A substring match, as the end word message goes on after the part given here.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Every cut of a real file, at a word or inside one, is an error; the whole file is not.
    std::vector<WfdbAnnotation> anns(3);
    anns[0].sample = 10;
    anns[0].code = 1;
    // 4990 samples after the first, so a SKIP is written; with the odd aux and the channel change
    // the 22 bytes hold each kind of field a cut can fall into, except NUM and SUB.
    anns[1].sample = 5000;
    anns[1].code = 5;
    anns[1].aux = "abc";
    anns[2].sample = 5010;
    anns[2].code = 28;
    anns[2].channel = 1;
    const auto bytes = encodeWfdbAnnotations(anns);
    EXPECT_EQ(parseWfdbAnnotations(bytes, "a.atr").size(), 3u);
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_THROW(parseWfdbAnnotations(std::span(bytes).first(n), "a.atr"), WfdbError) << n;
}

TEST(WfdbAnnotations, StreamedAPieceAtATimeAsParsedWhole) {
    // Modifiers after their annotation and an aux field split across pieces: handed out whole.
    std::vector<WfdbAnnotation> in(300);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Steps of 700 fit the ten bits, so no SKIP is involved here.
        in[i].sample = static_cast<std::int64_t>(i * 700);
        in[i].code = i % 7 == 0 ? 28 : 1;
        // The number makes the text 5 to 7 bytes long, so both padded and unpadded aux fields
        // occur.
        if (i % 7 == 0) in[i].aux = "(AFL" + std::to_string(i);
        in[i].subtype = static_cast<int>(i % 3);
        in[i].num = static_cast<int>(i % 5);
    }
    const auto bytes = encodeWfdbAnnotations(in);
    const auto whole = parseWfdbAnnotations(bytes, "mem");
    std::size_t at = 0;
    WfdbAnnotationReader reader(
        [&](std::uint8_t* buf, std::size_t n) {
            // Three bytes at a time never line up with the two-byte words for long, so a single
            // word often needs two calls of the source.
            const std::size_t k = std::min({n, std::size_t{3}, bytes.size() - at});
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), k, buf);
            at += k;
            return k;
        },
        "pieces");
    std::size_t k = 0;
    for (WfdbAnnotation a; reader.next(a); ++k) {
        ASSERT_LT(k, whole.size());
        EXPECT_EQ(a.sample, whole[k].sample) << k;
        EXPECT_EQ(a.aux, whole[k].aux) << k;
        EXPECT_EQ(a.subtype, whole[k].subtype) << k;
        EXPECT_EQ(a.num, whole[k].num) << k;
    }
    // The loop alone would not notice a reader that stops early.
    EXPECT_EQ(k, in.size());

    // Only a regular file is opened: a FIFO is refused at once, not waited on.
    zq::test::ScratchDir dir;
    // Nobody opens the FIFO for writing, so a blocking open would hang the test here.
    ASSERT_EQ(::mkfifo((dir / "r.atr").c_str(), 0600), 0);
    EXPECT_THROW(WfdbAnnotationReader(dir / "r", "atr"), WfdbError);
}

TEST(WfdbAnnotations, WritesTheWholeFileOrNothing) {
    zq::test::ScratchDir dir;
    std::vector<WfdbAnnotation> anns(2);
    anns[0].sample = 10;
    anns[0].code = 1;
    anns[1].sample = 20;
    anns[1].code = 5;
    ASSERT_TRUE(writeWfdbAnnotations(dir / "r.zqrs", anns).ok());
    EXPECT_EQ(readWfdbAnnotations(dir / "r", "zqrs")->size(), 2u);
    const auto missing = readWfdbAnnotations(dir / "r", "atr");
    // Compares the whole Status, so the path, the reason and the errno all have to survive the way
    // from the exception to the Result.
    EXPECT_EQ(missing.status(), Status::ioError((dir / "r.atr").string() + ": cannot open: No such file or directory", ENOENT));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
    // On Linux this device can be opened but every write fails with ENOSPC, which reaches the
    // write error path without filling a disk.
    const Status full = writeWfdbAnnotations("/dev/full", anns);
    EXPECT_EQ(full.code(), StatusCode::Io);
    EXPECT_EQ(full.sysError(), ENOSPC);
    EXPECT_EQ(full.message(), "/dev/full: write error: No space left on device");
    // Here the failure comes earlier, when the file is created, and has its own message.
    const Status noDirectory = writeWfdbAnnotations(dir / "missing" / "r.zqrs", anns);
    EXPECT_EQ(noDirectory.message(), (dir / "missing" / "r.zqrs").string() + ": cannot create: No such file or directory");
}

}  // namespace
}  // namespace zq::interop
