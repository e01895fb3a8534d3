/*
 * Puts the exception messages and the order checks around AtomicFile, which does the actual
 * writing and replacing. The constructor opens, write may be called repeatedly, and one commit
 * ends the sequence; a failure at any of these steps becomes a std::runtime_error that starts with
 * the target path. Two free functions give plain C streams the same kind of error.
 */
#include "zqecg/interop/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zq::interop {

namespace {

AtomicFileOptions outputOptions() {
    AtomicFileOptions o;
    o.tag = ".partial-";
    o.mode = AtomicFile::newFileMode();  // what a finished output gets, whatever the old file had
    o.writeNonRegularInPlace = true;
    return o;
}

}  // namespace

// file_ is built from target_, not from the moved-from parameter, so target_ must stay declared
// first in the class.
OutputFile::OutputFile(std::filesystem::path target) : target_(std::move(target)), file_(target_, outputOptions()) {
    if (const auto& f = file_.failure()) {
        if (f->error == EISDIR) throw std::runtime_error(target_.string() + ": is a directory");
        throw std::runtime_error(target_.string() + ": " + (file_.inPlace() ? "cannot open" : "cannot create") + ": " +
                                 f->reason());
    }
}

OutputFile::~OutputFile() = default;

void OutputFile::fail() {
    // Needs a recorded failure, so call it only after a write or commit of file_ has returned
    // false.
    const AtomicFile::Failure f = *file_.failure();
    if (f.step == AtomicFile::Step::Rename) throw std::runtime_error(target_.string() + ": cannot put in place: " + f.reason());
    throw std::runtime_error(target_.string() + ": write error: " + f.reason());
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (file_.committed()) throw std::runtime_error(target_.string() + ": written after it was closed");
    if (!file_.write(bytes)) fail();
}

void OutputFile::write(std::string_view text) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void OutputFile::commit() {
    if (file_.committed()) throw std::runtime_error(target_.string() + ": committed twice");
    if (!file_.commit()) fail();
}

void checkedWrite(std::FILE* stream, std::string_view text, const char* name) {
    // Cleared first so that an older error is not reported as the reason for this one.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size())
        throw std::runtime_error(std::string(name) + ": write error: " + (errno ? std::strerror(errno) : "unknown error"));
}

void checkedFlush(std::FILE* stream, const char* name) {
    errno = 0;
    // ferror also catches an earlier failed write whose error is still set on the stream, even if
    // this flush succeeds. errno may then be 0, which gives "unknown error".
    if (std::fflush(stream) != 0 || std::ferror(stream))
        throw std::runtime_error(std::string(name) + ": write error: " + (errno ? std::strerror(errno) : "unknown error"));
}

}  // namespace zq::interop
