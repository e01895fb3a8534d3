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
constexpr std::size_t kPiece = 1024 * kNotificationBytes;
}  // namespace

InputFile::InputFile(std::string path) : path_(std::move(path)), buffer_(kPiece) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
        int e = errno;
        ::close(fd_);
        throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(e));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("cannot read " + path_ + ": it is a directory");
    }
    id_ = {st.st_dev, st.st_ino};
    if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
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

std::uint64_t InputFile::forEachNotification(const std::function<void(std::span<const std::uint8_t>)>& fn) {
    std::uint8_t carry[kNotificationBytes];
    std::size_t carried = 0;
    std::uint64_t total = 0;
    for (auto piece = next(); !piece.empty(); piece = next()) {
        total += piece.size();
        // A read may end inside a notification: complete it from the next piece.
        if (carried) {
            std::size_t take = std::min(kNotificationBytes - carried, piece.size());
            std::memcpy(carry + carried, piece.data(), take);
            carried += take;
            piece = piece.subspan(take);
            if (carried < kNotificationBytes) continue;
            fn(std::span<const std::uint8_t>(carry, kNotificationBytes));
            carried = 0;
        }
        std::size_t whole = piece.size() / kNotificationBytes * kNotificationBytes;
        for (std::size_t off = 0; off < whole; off += kNotificationBytes) fn(piece.subspan(off, kNotificationBytes));
        carried = piece.size() - whole;
        std::memcpy(carry, piece.data() + whole, carried);
    }
    if (carried) fn(std::span<const std::uint8_t>(carry, carried));
    return total;
}

void warnTrailingBytes(const std::string& path, std::uint64_t size) {
    if (size % kNotificationBytes)
        std::fprintf(stderr, "zqecg: %s: %llu trailing bytes are not a whole notification\n", path.c_str(),
                     static_cast<unsigned long long>(size % kNotificationBytes));
}

}  // namespace zq::tool
