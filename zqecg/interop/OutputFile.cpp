#include "zqecg/interop/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq::interop {

namespace fs = std::filesystem;

OutputFile::OutputFile(fs::path target) : target_(std::move(target)) {
    std::error_code ec;
    const auto st = fs::status(target_, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
        if (fs::is_directory(st)) throw std::runtime_error(target_.string() + ": is a directory");
        file_ = std::fopen(target_.c_str(), "wb");
        if (!file_) fail("cannot open");
        return;
    }
    const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    std::string name = (dir / ("." + target_.filename().string() + ".partial-XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) fail("cannot create");
    // mkstemp makes it 0600; a finished output gets the usual mode (0666 less the umask).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    temporary_ = name;
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        const int e = errno;
        ::close(fd);
        errno = e;
        fail("cannot create");
    }
}

OutputFile::~OutputFile() {
    if (file_) std::fclose(file_);
    if (!temporary_.empty()) {
        std::error_code ec;
        fs::remove(temporary_, ec);
    }
}

void OutputFile::fail(const char* what) {
    const std::string reason = errno ? std::strerror(errno) : "unknown error";
    throw std::runtime_error(target_.string() + ": " + what + ": " + reason);
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (!file_) throw std::runtime_error(target_.string() + ": written after it was closed");
    if (bytes.empty()) return;
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail("write error");
}

void OutputFile::write(std::string_view text) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void OutputFile::commit() {
    if (!file_) throw std::runtime_error(target_.string() + ": committed twice");
    errno = 0;
    if (std::fflush(file_) != 0 || std::ferror(file_)) fail("write error");
    if (!temporary_.empty() && ::fsync(::fileno(file_)) != 0) fail("write error");
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) fail("write error");
    if (temporary_.empty()) return;
    std::error_code ec;
    fs::rename(temporary_, target_, ec);
    if (ec) throw std::runtime_error(target_.string() + ": cannot put in place: " + ec.message());
    temporary_.clear();
}

void checkedWrite(std::FILE* stream, std::string_view text, const char* name) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size())
        throw std::runtime_error(std::string(name) + ": write error: " + (errno ? std::strerror(errno) : "unknown error"));
}

void checkedFlush(std::FILE* stream, const char* name) {
    errno = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream))
        throw std::runtime_error(std::string(name) + ": write error: " + (errno ? std::strerror(errno) : "unknown error"));
}

}  // namespace zq::interop
