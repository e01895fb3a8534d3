/*
 * Reads a regular file through one descriptor, as raw pieces or as the frames of a record. next(),
 * readSome() and the frame readers built on it all move the same file position, so a second pass
 * needs rewind() first. Once the frames are used up, the reader's report tells what was skipped,
 * and warnSkipped() turns it into one line on standard error.
 */
#include "InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zq::tool {
namespace {
constexpr std::size_t kNotificationBytes = 64;
// 65536 bytes, a whole multiple of the frame size, so 1024 frames fill a piece exactly.
constexpr std::size_t kPiece = 1024 * kNotificationBytes;
}  // namespace

InputFile::InputFile(std::string path) : path_(std::move(path)), buffer_(kPiece) {
    // Opened without blocking (a FIFO would wait for a writer for ever), checked, then used:
    // only a regular file is read (a device such as /dev/zero never ends).
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
        // Kept before close(), which may change errno. The destructor does not run when a
        // constructor throws, so the descriptor is closed by hand.
        int e = errno;
        ::close(fd_);
        throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("cannot read " + path_ + (S_ISDIR(st.st_mode) ? ": it is a directory" : ": not a regular file"));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    id_ = {st.st_dev, st.st_ino};
    size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::span<const std::uint8_t> InputFile::next() {
    ssize_t got;
    do {
        got = ::read(fd_, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
    return {buffer_.data(), static_cast<std::size_t>(got)};
}

void InputFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("cannot read " + path_ + " again: " + std::strerror(errno));
}

std::size_t InputFile::readSome(std::uint8_t* buf, std::size_t n) {
    std::size_t total = 0;
    // read() may return less than asked, so only 0 counts as the end: with n = 64, reads of 40 and
    // 24 give 64, while 40 and then 0 give 40.
    while (total < n) {
        const ssize_t got = ::read(fd_, buf + total, n - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

RecordReadReport InputFile::forEachNotification(const std::function<void(std::span<const std::uint8_t>)>& fn) {
    RecordFileReader reader([this](std::uint8_t* buf, std::size_t n) { return readSome(buf, n); }, path_);
    // One frame is reused for each turn, so fn must copy the bytes it wants to keep after it
    // returns.
    DeviceFrame frame;
    while (reader.next(frame)) fn(frame);  // throws NotARecordFile, naming the path
    return reader.report();
}

// The reader keeps a reference to in, which must outlive this object.
RecordFramePieces::RecordFramePieces(InputFile& in)
    : reader_([&in](std::uint8_t* buf, std::size_t n) { return in.readSome(buf, n); }, in.path()) {
    piece_.reserve(kPiece);
}

std::span<const std::uint8_t> RecordFramePieces::next() {
    piece_.clear();
    DeviceFrame frame;
    while (piece_.size() < kPiece && reader_.next(frame)) piece_.insert(piece_.end(), frame.begin(), frame.end());
    return piece_;
}

void warnSkipped(const std::string& path, const RecordReadReport& report) {
    if (report.clean()) return;
    std::string where;
    for (const SkippedStretch& st : report.stretches)
        where += (where.empty() ? "" : ", ") + std::to_string(st.length) + (st.trailing ? " trailing" : "") +
                 " at " + std::to_string(st.offset);
    // The list may hold fewer stretches than were counted; the dots say so, as in "45 at 128, 10
    // at 640, ...".
    if (report.stretchCount > report.stretches.size()) where += ", ...";
    std::fprintf(stderr, "zqecg: %s: skipped %llu bytes that are not whole frames (bytes at offset: %s)\n",
                 path.c_str(), static_cast<unsigned long long>(report.skippedBytes), where.c_str());
}

}  // namespace zq::tool
