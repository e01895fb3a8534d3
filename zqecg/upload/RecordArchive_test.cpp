#include "zqecg/upload/RecordArchive.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <zlib.h>

#include <fstream>
#include <random>
#include <set>
#include <string>

#include "tests/support/TestSupport.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

struct ZipEntry {
    std::string name;
    std::string bytes;
    unsigned long method = 0;
    tm_unz time{};
};

// Every entry of the archive, as an independent reader sees it.
std::vector<ZipEntry> readZip(const fs::path& zip) {
    std::vector<ZipEntry> out;
    unzFile uf = unzOpen64(zip.c_str());
    if (!uf) return out;
    for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
        ZipEntry e;
        unz_file_info64 info{};
        char name[256] = {0};
        unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        e.name = name;
        e.method = info.compression_method;
        e.time = info.tmu_date;
        unzOpenCurrentFile(uf);
        char buf[8192];
        for (int n; (n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0;) e.bytes.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK) << "CRC of " << e.name;
        out.push_back(std::move(e));
    }
    unzClose(uf);
    return out;
}

std::tm fixedLocal(fs::file_time_type) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    tm.tm_sec = 8;  // zip times have two-second steps
    return tm;
}

TEST(RecordArchive, OneDeflatedEntryWithTheRecordByteForByte) {
    test::ScratchDir dir;
    std::string record(300'000, '\0');
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i % 64 < 8 ? rng() : i % 7);
    const fs::path src = dir / "20240305140708.bin";
    std::ofstream(src, std::ios::binary) << record;

    ASSERT_TRUE(writeRecordArchive(src, dir / "1a2b3c4d5e.zip", "1a2b3c4d5e", fixedLocal).ok());
    const auto entries = readZip(dir / "1a2b3c4d5e.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "1a2b3c4d5e");
    EXPECT_EQ(entries[0].method, static_cast<unsigned long>(Z_DEFLATED));
    EXPECT_TRUE(entries[0].bytes == record);
    EXPECT_EQ(entries[0].time.tm_year, 2024u);
    EXPECT_EQ(entries[0].time.tm_mon, 2u);
    EXPECT_EQ(entries[0].time.tm_mday, 5u);
    EXPECT_EQ(entries[0].time.tm_hour, 14u);
    EXPECT_EQ(entries[0].time.tm_min, 7u);
    EXPECT_EQ(entries[0].time.tm_sec, 8u);
    EXPECT_LT(fs::file_size(dir / "1a2b3c4d5e.zip"), record.size());
    std::set<std::string> names;  // no temporary left beside the archive
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"20240305140708.bin", "1a2b3c4d5e.zip"}));

    // An empty record still gives a whole archive with one empty entry.
    std::ofstream(dir / "empty.bin", std::ios::binary).flush();
    ASSERT_TRUE(writeRecordArchive(dir / "empty.bin", dir / "e.zip", "e", fixedLocal).ok());
    const auto empty = readZip(dir / "e.zip");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].bytes.empty());
}

// Records of several compression blocks (1 MiB each): a whole number of them, one more
// partly filled, and bytes that do not compress. Each gives the record back byte for byte
// with a correct CRC, and repeats that reach back across a block boundary are still found:
// the archive is no larger than one deflate stream of the whole record.
TEST(RecordArchive, LongRecordsUnzipIdenticallyAndCompressAsOneStream) {
    struct Case {
        const char* what;
        std::size_t bytes;
        bool random;
    } cases[] = {
        {"three whole blocks", std::size_t(3) << 20, false},
        {"five blocks and a part", (std::size_t(5) << 20) + 12345, false},
        {"incompressible", (std::size_t(5) << 19) + 7, true},
    };
    std::mt19937 rng(11);
    std::string pattern(20'000, '\0');  // repeats at a distance deflate reaches
    for (char& c : pattern) c = static_cast<char>(rng());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        std::string record(c.bytes, '\0');
        for (std::size_t i = 0; i < record.size(); ++i)
            record[i] = c.random ? static_cast<char>(rng()) : static_cast<char>(pattern[i % pattern.size()] ^ (i / 1'000'003));
        std::ofstream(dir / "r.bin", std::ios::binary) << record;
        ASSERT_TRUE(writeRecordArchive(dir / "r.bin", dir / "r.zip", "r", fixedLocal).ok());
        const auto entries = readZip(dir / "r.zip");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].bytes == record);

        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 3, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::vector<unsigned char> one(deflateBound(&z, record.size()));
        z.next_in = reinterpret_cast<unsigned char*>(record.data());
        z.avail_in = static_cast<uInt>(record.size());
        z.next_out = one.data();
        z.avail_out = static_cast<uInt>(one.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        const std::size_t oneStream = one.size() - z.avail_out;
        deflateEnd(&z);
        // Headers, central directory and a few bytes per block boundary on top.
        EXPECT_LE(fs::file_size(dir / "r.zip"), oneStream + 200 + 16 * (record.size() >> 20)) << oneStream;
    }
}

TEST(RecordArchive, FailuresLeaveNoArchive) {
    test::ScratchDir dir;
    EXPECT_EQ(writeRecordArchive(dir / "missing.bin", dir / "a.zip", "a", fixedLocal).code(), StatusCode::Io);
    EXPECT_FALSE(fs::exists(dir / "a.zip"));
    std::ofstream(dir / "r.bin", std::ios::binary) << "abc";
    EXPECT_EQ(writeRecordArchive(dir / "r.bin", dir / "no-such-dir" / "a.zip", "a", fixedLocal).code(), StatusCode::Io);
}

}  // namespace
}  // namespace zq
