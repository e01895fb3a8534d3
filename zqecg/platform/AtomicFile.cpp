/*
 * Writes a file under a temporary name beside its target and renames it over the target on commit.
 * Bytes collect in buffer_, flush() hands them to writeOut(), finish() adds the sync and the
 * close, and commit() calls finish() before the rename. A step that fails goes through fail(),
 * which keeps the first error, closes the descriptor and removes the temporary, so later writes
 * and commits return that same status. The destructor and the move assignment look at committed_
 * to tell a file to keep from one to remove.
 */
#include "zqecg/platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zq {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// A bare name such as "out.txt" has no parent path; "." keeps the temporary in the target's
// directory, where rename() can replace the target in one step.
std::filesystem::path directoryOf(const std::filesystem::path& p) {
    return p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
}

}  // namespace

const char* AtomicFile::Failure::stepName() const {
    switch (step) {
        case Step::Create: return "create";
        case Step::Write: return "write";
        case Step::Sync: return "sync";
        case Step::Close: return "close";
        case Step::Rename: return "rename";
    }
    return "write";
}

std::string AtomicFile::Failure::reason() const { return std::strerror(error ? error : EIO); }

AtomicFileOptions AtomicFileOptions::forOutput() {
    AtomicFileOptions o;
    o.tag = ".partial-";
    o.mode = AtomicFile::newFileMode();
    o.writeNonRegularInPlace = true;
    return o;
}

mode_t AtomicFile::newFileMode() {
    // The initialiser of a static runs once, even with several threads calling; the umask is zero
    // between the two calls. A umask of 022 gives 0666 & ~022 = 0644.
    static const mode_t mode = [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

Status AtomicFile::syncDirectory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (ok) return {};
    return Status::ioError(directory.string() + ": cannot sync: " + std::strerror(error ? error : EIO), error);
}

AtomicFile::AtomicFile(std::filesystem::path target, Options options)
    : target_(std::move(target)), options_(std::move(options)) {
    struct stat st{};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        fail(Step::Create, EISDIR).ignore();
        return;
    }
    if (exists && !S_ISREG(st.st_mode) && options_.writeNonRegularInPlace) {
        // A device, a pipe or a socket: nothing to rename over.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) fail(Step::Create, errno).ignore();
        // Set even when the open failed, since status() words its message by it: "cannot open"
        // here, "cannot create" for a temporary.
        inPlace_ = true;
        return;
    }
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + std::string.
    std::string hidden = ".";
    // For "out.txt" and the default tag the pattern is ".out.txt.tmp-XXXXXX"; mkostemp() replaces
    // the X's within name itself.
    hidden += target_.filename().string();
    hidden += options_.tag;
    hidden += "XXXXXX";
    std::string name = (directoryOf(target_) / hidden).string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        fail(Step::Create, errno).ignore();
        return;
    }
    // Recorded before fchmod(), so that a failure there lets discard() remove the file.
    temporary_ = std::move(name);
    const mode_t mode = options_.mode                                ? *options_.mode
                        : (options_.keepTargetMode && exists)        ? (st.st_mode & 07777)
                                                                     : newFileMode();
    if (::fchmod(fd_, mode) != 0) fail(Step::Create, errno).ignore();
}

AtomicFile::~AtomicFile() {
    if (committed_)
        closeDescriptor();
    else
        discard();
}

// The source is left with no descriptor, no temporary and committed_ set, so its destructor
// touches nothing of the file now owned here.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      options_(std::move(other.options_)),
      fd_(std::exchange(other.fd_, -1)),
      inPlace_(other.inPlace_),
      finished_(other.finished_),
      committed_(std::exchange(other.committed_, true)),
      failure_(other.failure_),
      buffer_(std::move(other.buffer_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this == &other) return *this;
    // The file held so far is dropped first; once the members are overwritten, nothing would close
    // its descriptor or remove its temporary.
    if (committed_)
        closeDescriptor();
    else
        discard();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    options_ = std::move(other.options_);
    fd_ = std::exchange(other.fd_, -1);
    inPlace_ = other.inPlace_;
    finished_ = other.finished_;
    committed_ = std::exchange(other.committed_, true);
    failure_ = other.failure_;
    buffer_ = std::move(other.buffer_);
    return *this;
}

Status AtomicFile::fail(Step step, int error) {
    if (!failure_) failure_ = Failure{step, error};
    discard();
    return status();
}

Status AtomicFile::status() const {
    if (!failure_) return {};
    const Failure& f = *failure_;
    const std::string target = target_.string();
    switch (f.step) {
        case Step::Create:
            if (f.error == EISDIR) return Status::ioError(target + ": is a directory", f.error);
            return Status::ioError(target + (inPlace_ ? ": cannot open: " : ": cannot create: ") + f.reason(), f.error);
        case Step::Rename: return Status::ioError(target + ": cannot put in place: " + f.reason(), f.error);
        case Step::Write:
        case Step::Sync:
        case Step::Close: break;
    }
    return Status::ioError(target + ": write error: " + f.reason(), f.error);
}

void AtomicFile::closeDescriptor() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void AtomicFile::discard() noexcept {
    closeDescriptor();
    buffer_.clear();
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal (EINTR) is repeated.
Status AtomicFile::writeOut(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Step::Write, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Status AtomicFile::write(std::span<const std::uint8_t> bytes) {
    if (failure_) return status();
    // A write after finish() counts as a failure like the others: fail() also removes a temporary
    // that is not yet renamed.
    if (fd_ < 0 || finished_) return fail(Step::Write, EBADF);
    // With 5 bytes buffered, 200000 more exceed 65536: the 5 are flushed first to keep the order,
    // then the 200000 go straight out. With 40000 buffered and 40000 more, the flush empties the
    // buffer and the new bytes wait in it.
    if (buffer_.size() + bytes.size() > kBufferSize) {
        if (Status s = flush(); !s.ok()) return s;
        if (bytes.size() >= kBufferSize) return writeOut(bytes.data(), bytes.size());
    }
    if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Status AtomicFile::write(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Status AtomicFile::flush() {
    if (failure_) return status();
    if (fd_ < 0) return fail(Step::Write, EBADF);
    if (Status s = writeOut(buffer_.data(), buffer_.size()); !s.ok()) return s;
    buffer_.clear();
    return {};
}

Status AtomicFile::finish() {
    if (failure_) return status();
    if (finished_) return {};
    if (Status s = flush(); !s.ok()) return s;
    if (!inPlace_ && options_.sync && ::fsync(fd_) != 0) return fail(Step::Sync, errno);
    if (!options_.keepDescriptorOpen || inPlace_) {
        // fd_ is cleared before close(), because fail() calls closeDescriptor() and must not close
        // the same number a second time.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail(Step::Close, errno);
    }
    finished_ = true;
    return {};
}

Status AtomicFile::commit() {
    if (failure_) return status();
    if (committed_) return {};
    if (Status s = finish(); !s.ok()) return s;
    if (!inPlace_) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(Step::Rename, errno);
        // A write after the commit still reaches discard() through fail(); with temporary_ empty
        // there is nothing to unlink.
        temporary_.clear();
    }
    committed_ = true;
    return {};
}

}  // namespace zq
