/*
 * Takes an output from open through write or print to finish and commit, in one of five modes that
 * open picks from what the path names and who does the writing. Standard output goes through
 * stdio, three modes work through an AtomicFile, and LibraryCopy lets a library fill a temporary
 * file that finish copies to the target. Temporary files are entered in a table shared with the
 * signal handler and taken out once renamed or removed. commit calls finish itself, and the
 * destructor discards what was not committed. A failing step cleans up before it throws, so the
 * object is then done with.
 */
#include "CheckedOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "zqecg/interop/wfdb/WfdbRecord.h"

namespace zq::tool {
namespace {

// Temporary files of outputs not yet in place, removed when an interrupt ends the process
// (the handler may only use async-signal-safe calls: unlink on fixed buffers).
// Batch commands open outputs from several threads: a slot is claimed atomically (0 free,
// 2 being filled, 1 in use) and the handler only reads slots in use.
constexpr std::size_t kMaxPending = 64;
char g_pending[kMaxPending][4096];
std::atomic<int> g_pendingUsed[kMaxPending];
// An atomic built on a lock could hang the handler if the signal struck while the interrupted
// thread held that lock.
static_assert(std::atomic<int>::is_always_lock_free);

// Slots in state 2 are skipped because their name may be half copied. Restoring the default action
// and raising the signal again lets the process die of it, so the parent sees the true cause;
// otherwise the process would carry on after the handler.
extern "C" void removePendingAndDie(int sig) {
    for (std::size_t i = 0; i < kMaxPending; ++i)
        if (g_pendingUsed[i].load() == 1) ::unlink(g_pending[i]);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void registerPending(const std::filesystem::path& path) {
    // A function-local static, so the handlers are installed once, at the first registration, even
    // when several threads arrive together.
    static const bool installed = [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old{};
            sigaction(sig, nullptr, &old);
            if (old.sa_handler == SIG_IGN) continue;  // keep what a nohup or a shell chose
            std::signal(sig, removePendingAndDie);
        }
        return true;
    }();
    (void)installed;
    const std::string& s = path.native();
    // The name must fit with its terminator, so 4095 bytes is the longest. A longer path, or one
    // that finds all slots taken, is not registered: discard still removes it, but an interrupt
    // does not.
    if (s.size() >= sizeof g_pending[0]) return;
    for (std::size_t i = 0; i < kMaxPending; ++i) {
        int expected = 0;
        // Going from 0 to 2 in one atomic step keeps two threads out of the same slot. Only the
        // store of 1 after the copy shows the name to the handler.
        if (!g_pendingUsed[i].compare_exchange_strong(expected, 2)) continue;
        std::memcpy(g_pending[i], s.c_str(), s.size() + 1);
        g_pendingUsed[i].store(1);
        return;
    }
}

// Called after the file is renamed or unlinked. The other order would leave a moment in which an
// interrupt leaves the temporary file behind.
void unregisterPending(const std::filesystem::path& path) {
    for (std::size_t i = 0; i < kMaxPending; ++i)
        if (g_pendingUsed[i].load() == 1 && path.native() == g_pending[i]) g_pendingUsed[i].store(0);
}

bool isStdout(const std::string& path) { return path.empty() || path == "-"; }

// A new empty file from a mkstemp template; returns its descriptor.
int makeTemporary(std::filesystem::path& path, const std::filesystem::path& templ) {
    // mkstemp writes the chosen name over the X's, so it needs a copy it may change. path is set
    // only on success, which leaves the caller nothing to remove after a failure.
    std::string name = templ.string();
    int fd = ::mkstemp(name.data());
    if (fd >= 0) path = name;
    return fd;
}

}  // namespace

bool fileIdOf(const std::filesystem::path& path, FileId& id) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

std::vector<FileId> fileIdsOf(std::span<const std::filesystem::path> paths) {
    std::vector<FileId> ids;
    for (const auto& p : paths)
        if (FileId id; fileIdOf(p, id)) ids.push_back(id);
    return ids;
}

// For the record "data/100" with annotator "atr" and a header naming "100.dat", the candidates are
// data/100.hea, data/100.dat and data/100.atr: signal files are looked up beside the header.
// Signals that share a file add its identity more than once, which does no harm to a search.
std::vector<FileId> wfdbRecordInputs(const std::string& record, std::span<const std::string> annotators) {
    std::vector<std::filesystem::path> files{record + ".hea"};
    // A header that cannot be read: the record's own reading says what is wrong with it.
    if (const auto header = interop::readWfdbHeader(record); header.ok())
        for (const auto& s : header->signals)
            if (s.fileName != "-") files.push_back(std::filesystem::path(record).parent_path() / s.fileName);
    for (const auto& a : annotators) files.push_back(record + "." + a);
    return fileIdsOf(files);
}

std::vector<FileId> wfdbRecordInputs(std::span<const std::string> records, std::span<const std::string> annotators) {
    std::vector<FileId> inputs;
    for (const auto& r : records) {
        const auto ids = wfdbRecordInputs(r, annotators);
        inputs.insert(inputs.end(), ids.begin(), ids.end());
    }
    return inputs;
}

void refuseInput(const std::string& output, std::span<const FileId> inputs) {
    struct stat st{};
    // Standard output is identified through its descriptor, so a shell redirection onto an input
    // file is caught as well. An output that does not exist yet cannot be an input.
    const bool exists = isStdout(output) ? ::fstat(STDOUT_FILENO, &st) == 0 : ::stat(output.c_str(), &st) == 0;
    if (exists && std::find(inputs.begin(), inputs.end(), FileId{st.st_dev, st.st_ino}) != inputs.end())
        throw std::runtime_error((isStdout(output) ? std::string("standard output") : output) +
                                 " is an input of this command: refusing to write over it");
}

CheckedOutput::CheckedOutput(const std::string& path, std::span<const FileId> inputs) { open(path, inputs, false); }

CheckedOutput CheckedOutput::forLibrary(const std::string& path, std::span<const FileId> inputs) {
    CheckedOutput out;
    out.open(path, inputs, true);
    return out;
}

CheckedOutput::CheckedOutput(CheckedOutput&& o) noexcept
    : mode_(o.mode_),
      name_(std::move(o.name_)),
      target_(std::move(o.target_)),
      staging_(std::move(o.staging_)),
      file_(std::move(o.file_)),
      finished_(o.finished_),
      committed_(o.committed_) {
    // A moved-from optional still counts as holding a value, and a moved-from path has no
    // guaranteed content. Both are emptied so that the old object cannot touch the file the new
    // one now owns.
    o.file_.reset();
    o.staging_.clear();
    o.committed_ = true;  // nothing left for the moved-from value to remove
}

CheckedOutput::~CheckedOutput() {
    if (!committed_) discard();
}

void CheckedOutput::open(const std::string& path, std::span<const FileId> inputs, bool forLibrary) {
    if (isStdout(path)) {
        name_ = "standard output";
        struct stat st{};
        // Only a regular file is compared with the inputs, so a terminal serving as both input and
        // output is accepted.
        if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) refuseInput(path, inputs);
        mode_ = forLibrary ? Mode::LibraryCopy : Mode::Stdout;
    } else {
        name_ = path;
        struct stat st{};
        bool exists = ::stat(path.c_str(), &st) == 0;
        // ENOENT alone means a new file. Any other reason, such as a directory that may not be
        // searched, ends here with the system's message.
        if (!exists && errno != ENOENT)
            throw std::runtime_error("cannot create " + name_ + ": " + std::strerror(errno));
        if (exists) {
            refuseInput(path, inputs);
            if (S_ISDIR(st.st_mode)) throw std::runtime_error("cannot create " + name_ + ": it is a directory");
        }
        if (!exists || S_ISREG(st.st_mode)) {
            std::error_code ec;
            // Resolving links makes the rename replace the file a link points to: with out.csv
            // linking to data/out.csv, the latter is replaced and the link stays.
            target_ = exists ? std::filesystem::canonical(path, ec) : std::filesystem::path(path);
            if (ec) target_ = path;
            mode_ = forLibrary ? Mode::LibraryStaged : Mode::Staged;
        } else {
            // A device, a pipe or a socket: nothing to rename over.
            target_ = path;
            mode_ = forLibrary ? Mode::LibraryCopy : Mode::Direct;
        }
    }

    switch (mode_) {
        case Mode::Stdout: break;
        case Mode::Direct:
        case Mode::Staged:
        case Mode::LibraryStaged: {
            AtomicFileOptions o;
            o.keepTargetMode = true;
            o.writeNonRegularInPlace = mode_ == Mode::Direct;
            o.writtenByName = mode_ == Mode::LibraryStaged;
            file_.emplace(mode_ == Mode::Direct ? std::filesystem::path(path) : target_, o);
            if (const auto& f = file_->failure())
                throw std::runtime_error("cannot create " + name_ + ": " + f->reason());
            staging_ = file_->temporaryPath();
            if (!staging_.empty()) registerPending(staging_);
            break;
        }
        case Mode::LibraryCopy: {
            // The descriptor serves only to create the file under a unique name; it is closed at
            // once because the library opens the file by name.
            int fd = makeTemporary(staging_, std::filesystem::temp_directory_path() / "zqecg-XXXXXX");
            if (fd < 0) throw std::runtime_error("cannot create a temporary file for " + name_ + ": " + std::strerror(errno));
            registerPending(staging_);
            ::close(fd);
            break;
        }
    }
}

// error is passed by value, so the cleanup in discard cannot change the reason reported. A code of
// 0 is reported as EIO, as the message would otherwise speak of success.
void CheckedOutput::fail(const char* what, int error) {
    discard();
    committed_ = true;  // nothing more to do on this output
    throw std::runtime_error(std::string("cannot ") + what + " " + name_ + ": " + std::strerror(error ? error : EIO));
}

// Can be called repeatedly, since staging_ is cleared once its file is gone. LibraryCopy has no
// file_, so there the unlink does the whole work.
void CheckedOutput::discard() noexcept {
    if (file_) file_->discard();
    if (!staging_.empty()) {
        ::unlink(staging_.c_str());
        unregisterPending(staging_);
        staging_.clear();
    }
}

// The failure the file's last step reported, as this output's error.
void CheckedOutput::failFile() {
    const auto& f = file_->failure();
    fail("write", f ? f->error : EIO);
}

void CheckedOutput::write(const void* data, std::size_t size) {
    if (mode_ == Mode::Stdout) {
        if (size && std::fwrite(data, 1, size, stdout) != size) fail("write", errno);
        return;
    }
    // file_ is absent in LibraryCopy, where the library writes stagingPath() itself, and nothing
    // may be added after finish.
    if (!file_ || finished_) fail("write", EBADF);
    if (!file_->write(std::span(static_cast<const std::uint8_t*>(data), size)).ok()) failFile();
}

void CheckedOutput::print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    if (mode_ == Mode::Stdout) {
        const int rc = std::vfprintf(stdout, format, args);
        const int e = errno;
        va_end(args);
        if (rc < 0) fail("write", e);
        return;
    }
    std::array<char, 512> small;
    // The first vsnprintf uses up args, so the second pass for a long text needs its own copy. n
    // leaves out the terminator: 511 characters still fit the small buffer, while 512 take the
    // large one.
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small.data(), small.size(), format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        fail("write", errno);
    }
    if (static_cast<std::size_t>(n) < small.size()) {
        va_end(again);
        write(small.data(), static_cast<std::size_t>(n));
        return;
    }
    std::string large(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    write(large.data(), static_cast<std::size_t>(n));
}

// In the staged modes the target is still untouched afterwards and waits for commit. In
// LibraryCopy this step already copies the bytes into the target. finished_ is set only at the
// end, after every check has passed.
void CheckedOutput::finish() {
    if (finished_) return;
    switch (mode_) {
        case Mode::Stdout:
            if (std::fflush(stdout) != 0) fail("write", errno);
            if (std::ferror(stdout)) fail("write", EIO);
            break;
        case Mode::Direct:
        case Mode::Staged:
        case Mode::LibraryStaged:
            if (!file_->finish().ok()) failFile();
            break;
        case Mode::LibraryCopy: {
            std::FILE* in = std::fopen(staging_.c_str(), "rb");
            if (!in) fail("write", errno);
            // An empty target_ means standard output, as open sets it only for named paths.
            std::FILE* out = target_.empty() ? stdout : std::fopen(target_.c_str(), "wb");
            if (!out) {
                int e = errno;
                std::fclose(in);
                fail("create", e);
            }
            std::vector<char> buffer(1 << 16);
            int error = 0;
            for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
                if (std::fwrite(buffer.data(), 1, got, out) != got) {
                    error = errno ? errno : EIO;
                    break;
                }
            }
            // fread returns 0 at the end and on an error alike; only ferror tells them apart. From
            // here on each step keeps the first error found.
            if (!error && std::ferror(in)) error = EIO;
            std::fclose(in);
            if (!error && std::fflush(out) != 0) error = errno;
            if (!error && std::ferror(out)) error = EIO;
            // Standard output stays open because runTool flushes it later. fclose stands before
            // the test of error so that the stream is closed after a failure too.
            if (out != stdout && std::fclose(out) != 0 && !error) error = errno;
            if (error) fail("write", error);
            ::unlink(staging_.c_str());
            unregisterPending(staging_);
            staging_.clear();
            break;
        }
    }
    finished_ = true;
}

void CheckedOutput::commit() {
    if (committed_) return;
    finish();
    // Only the AtomicFile modes have something left to put in place; for the others finish has
    // done everything.
    if (file_) {
        if (!file_->commit().ok()) failFile();
        unregisterPending(staging_);
        staging_.clear();
    }
    committed_ = true;
}

void checkedWrite(std::FILE* stream, std::string_view text, const char* name) {
    // Cleared first so that an old errno is not reported as the reason. If it is still 0 after a
    // failure, the message says "unknown error".
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size())
        throw std::runtime_error(std::string(name) + ": write error: " + (errno ? std::strerror(errno) : "unknown error"));
}

void checkedFlush(std::FILE* stream, const char* name) {
    errno = 0;
    // ferror also reports a write that failed earlier; this flush may then succeed and leave errno
    // at 0.
    if (std::fflush(stream) != 0 || std::ferror(stream))
        throw std::runtime_error(std::string(name) + ": write error: " + (errno ? std::strerror(errno) : "unknown error"));
}

void refuseSameOutput(const std::string& a, const std::string& b, const char* aName, const char* bName) {
    bool same = false;
    if (isStdout(a) || isStdout(b)) {
        same = isStdout(a) && isStdout(b);
    } else {
        std::error_code ea, eb;
        // The paths are compared because outputs that do not exist yet have no inode: "out.csv"
        // and "./out.csv" come out equal. The identities below add what paths cannot show, such as
        // two hard links to one file.
        auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea).lexically_normal();
        auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb).lexically_normal();
        same = !ea && !eb && ca == cb;
        FileId ia, ib;
        if (fileIdOf(a, ia) && fileIdOf(b, ib)) same = same || ia == ib;
    }
    if (same) throw std::runtime_error(std::string(aName) + " and " + bName + " name the same file");
}

}  // namespace zq::tool
