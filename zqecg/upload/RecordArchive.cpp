#include "zqecg/upload/RecordArchive.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "zqecg/platform/AtomicFile.h"

namespace zq {
namespace {

// zlib's default level, as the archive is described. Deflate is almost all of an archive's cost
// (about 90 % of it on one core, where the default level manages about 16 MB/s; the CRC, the
// reads and the writes are the rest), so the record is compressed in blocks on up to eight
// threads: about 75 MiB/s for a 100 MB record on a busy 16-core machine.
constexpr int kArchiveLevel = Z_DEFAULT_COMPRESSION;
constexpr unsigned kMaxWorkers = 8;
constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
constexpr std::size_t kWindowBytes = std::size_t(1) << MAX_WBITS;  // deflate's reach back

struct CompressedBlock {
    std::vector<unsigned char> bytes;
    std::size_t inputBytes = 0;
    uLong crc = 0;
    bool ok = false;
};

// One block of the record as a piece of the entry's single raw deflate stream: primed with
// the 32 KiB before it (so matches reach back across the boundary as in one stream) and ended
// by a sync flush, or by the end of the stream for the last block, so the pieces simply
// follow one another. The pieces depend only on the bytes, never on how many threads ran.
// data holds dictionaryBytes of what came before, then the block.
CompressedBlock compressBlock(const std::vector<unsigned char>& data, std::size_t dictionaryBytes, bool last) {
    CompressedBlock c;
    const unsigned char* in = data.data() + dictionaryBytes;
    c.inputBytes = data.size() - dictionaryBytes;
    c.crc = crc32_z(0, in, c.inputBytes);
    z_stream z{};
    if (deflateInit2(&z, kArchiveLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return c;
    if (dictionaryBytes == 0 || deflateSetDictionary(&z, data.data(), static_cast<uInt>(dictionaryBytes)) == Z_OK) {
        // Room for the worst case (stored blocks) and the sync marker: one call does it all.
        c.bytes.resize(deflateBound(&z, c.inputBytes) + 16);
        z.next_in = const_cast<unsigned char*>(in);
        z.avail_in = static_cast<uInt>(c.inputBytes);
        z.next_out = c.bytes.data();
        z.avail_out = static_cast<uInt>(c.bytes.size());
        const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        c.ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0 && z.avail_out > 0;
        c.bytes.resize(c.bytes.size() - z.avail_out);
    }
    deflateEnd(&z);
    return c;
}

unsigned workerCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxWorkers);
}

}  // namespace

Status writeRecordArchive(const std::filesystem::path& record, const std::filesystem::path& zipPath,
                          const std::string& entryName, const LocalTime& localTime) {
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(record, ec);
    if (ec) return Status::ioError("cannot read the record file's time: " + ec.message(), ec.value());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(record.c_str(), "rb"), &std::fclose);
    if (!in) return Status::ioError(std::string("cannot open the record file: ") + std::strerror(errno), errno);

    AtomicFileOptions options;
    options.tag = ".part-";
    options.writtenByName = true;  // minizip writes it
    options.sync = false;          // uploaded next, and made again from the record when lost
    AtomicFile partial(zipPath, options);
    if (const auto& f = partial.failure())
        return Status::ioError("cannot create the archive " + zipPath.string() + ": " + f->reason(), f->error);
    zipFile zf = zipOpen64(partial.temporaryPath().c_str(), APPEND_STATUS_CREATE);
    if (!zf) return Status::ioError("cannot create the archive " + partial.temporaryPath().string(), 0);

    zip_fileinfo info{};
    const std::tm tm = localTime(mtime);
    info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);

    std::optional<std::string> failure;
    const auto size = std::filesystem::file_size(record, ec);
    const int zip64 = (!ec && size >= 0xffffffffULL) ? 1 : 0;
    // raw: the entry's deflate stream comes from compressBlock; minizip writes the headers
    // (the level only sets their compression flags) and takes the CRC and size at the end.
    if (zipOpenNewFileInZip2_64(zf, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                kArchiveLevel, /*raw=*/1, zip64) != ZIP_OK) {
        failure = "cannot add the entry to the archive";
    } else {
        const unsigned workers = workerCount();
        // Blocks being compressed, oldest first; one more than there are workers, so memory
        // stays bounded (about 14 MiB with four) whatever the record's length.
        std::deque<std::future<CompressedBlock>> running;
        std::uint64_t total = 0;
        uLong crc = crc32_z(0, nullptr, 0);
        const auto writeOldest = [&] {
            CompressedBlock c = running.front().get();
            running.pop_front();
            if (failure) return;
            if (!c.ok) {
                failure = "cannot compress the record";
            } else if (zipWriteInFileInZip(zf, c.bytes.data(), static_cast<unsigned>(c.bytes.size())) != ZIP_OK) {
                failure = "cannot write the archive (disk full?)";
            } else {
                crc = static_cast<uLong>(crc32_combine64(crc, c.crc, static_cast<z_off64_t>(c.inputBytes)));
                total += c.inputBytes;
            }
        };
        std::vector<unsigned char> window;  // the last 32 KiB read, the next block's dictionary
        for (bool last = false; !last && !failure;) {
            std::vector<unsigned char> block(window.size() + kBlockBytes);
            std::copy(window.begin(), window.end(), block.begin());
            const std::size_t n = std::fread(block.data() + window.size(), 1, kBlockBytes, in.get());
            if (n < kBlockBytes) {
                if (std::ferror(in.get())) {
                    failure = std::string("cannot read the record file: ") + std::strerror(errno);
                    break;
                }
                last = true;
            }
            block.resize(window.size() + n);
            const std::size_t keep = std::min(kWindowBytes, block.size());
            window.assign(block.end() - static_cast<std::ptrdiff_t>(keep), block.end());
            const std::size_t dictionary = block.size() - n;
            auto data = std::make_shared<const std::vector<unsigned char>>(std::move(block));
            const auto job = [data, dictionary, last] { return compressBlock(*data, dictionary, last); };
            std::future<CompressedBlock> f;
            if (workers > 1) {
                try {
                    f = std::async(std::launch::async, job);
                } catch (const std::system_error&) {
                    // No thread to be had: compressed here when its turn comes.
                }
            }
            if (!f.valid()) f = std::async(std::launch::deferred, job);
            running.push_back(std::move(f));
            if (running.size() > workers) writeOldest();
        }
        while (!running.empty()) writeOldest();
        if (zipCloseFileInZipRaw64(zf, total, crc) != ZIP_OK && !failure) failure = "cannot finish the archive's entry";
    }
    if (zipClose(zf, nullptr) != ZIP_OK && !failure) failure = "cannot close the archive";
    if (failure) return Status::ioError(*failure, 0);  // the temporary goes with partial
    if (!partial.commit().ok())
        return Status::ioError("cannot put the archive in place: " + partial.failure()->reason(), partial.failure()->error);
    return {};
}

}  // namespace zq
