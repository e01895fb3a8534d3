#include "zqecg/storage/RecordFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "zqecg/pipeline/Conversions.h"

namespace zq {
namespace {

constexpr std::uint64_t F = kDeviceFrameBytes;
constexpr std::size_t kReadPiece = 1024 * kDeviceFrameBytes;  // 64 KiB
// A phase other than the current one is taken only when this many frames in a row fit.
constexpr int kRunFrames = 6;
// Battery bytes of one recorder within a few frames, and across a short disturbance, differ by
// no more than this.
constexpr int kBatteryTolerance = 2;
// Past this distance from where the disturbance began, the battery byte before it no longer
// has to match (the recorder may have been away and come back with another level).
constexpr std::uint64_t kBatteryGuideBytes = 64 * F;
// At most this much of a disturbance is held to decide it exactly; beyond, its frames are
// settled one by one as the current phase would take them.
constexpr std::uint64_t kHoldBytes = 1024 * F;

// A quarter of g in motion counts (512 per g), squared.
constexpr long long kMinAccSquared = 128 * 128;

// The converter takes 12-bit samples: a recorder's ECG word is -2048..2047.
constexpr int kEcgMin = -2048;
constexpr int kEcgMax = 2047;

}  // namespace

// GCC 12 at -O3 warns of an overlapping __builtin_memcpy inside std::string's operator+ (code
// inlined from <string>): a known false positive of that compiler, silenced for this function only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string describe(const RecordReadReport& r) {
    std::string s = std::to_string(r.frames) + " frames";
    if (r.clean()) return s;
    s += "; skipped " + std::to_string(r.skippedBytes) + " bytes in " + std::to_string(r.stretchCount) +
         (r.stretchCount == 1 ? " stretch" : " stretches") + ":";
    for (const SkippedStretch& st : r.stretches) {
        s += " " + std::to_string(st.length) + (st.trailing ? " trailing" : "") + " at " + std::to_string(st.offset);
        if (&st != &r.stretches.back()) s += ",";
    }
    if (r.stretchCount > r.stretches.size()) s += ", ...";
    return s;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

NotARecordFile::NotARecordFile(const std::string& name, std::uint64_t bytes)
    : std::runtime_error((name.empty() ? "" : name + ": ") + "not a record file: no whole frame in " +
                         std::to_string(bytes) + " bytes"),
      bytes_(bytes) {}

RecordFileReader::RecordFileReader(const std::filesystem::path& path) : name_(path.string()) {
    // Without blocking: opening a FIFO must not wait for a writer. Only a regular file is read
    // (a device such as /dev/zero never ends).
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open record file " + name_ + ": " + std::strerror(errno));
    struct stat st{};
    const int statError = ::fstat(fd_, &st) == 0 ? 0 : errno;
    if (statError != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot open record file " + name_ + ": " +
                                 (statError != 0 ? std::strerror(statError) : "not a regular file"));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    source_ = [this](std::uint8_t* buf, std::size_t n) -> std::size_t {
        for (;;) {
            const ssize_t got = ::read(fd_, buf, n);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) throw std::runtime_error("cannot read record file " + name_ + ": " + std::strerror(errno));
        }
    };
}

RecordFileReader::RecordFileReader(std::istream& in, std::string name) : in_(&in), name_(std::move(name)) {}

RecordFileReader::RecordFileReader(ByteSource source, std::string name)
    : source_(std::move(source)), name_(std::move(name)) {}

RecordFileReader::~RecordFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t RecordFileReader::read(std::uint8_t* buf, std::size_t n) {
    if (source_) {
        std::size_t total = 0;
        while (total < n) {
            const std::size_t got = source_(buf + total, n - total);
            if (got == 0) break;
            total += got;
        }
        return total;
    }
    in_->read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
    const auto got = static_cast<std::size_t>(in_->gcount());
    if (in_->bad()) throw std::runtime_error("cannot read record file " + name_ + ": " + std::strerror(errno));
    return got;
}

RecordReadReport RecordFileReader::forEachFrame(const std::filesystem::path& path,
                                                const std::function<void(std::span<const std::uint8_t>)>& fn) {
    RecordFileReader reader(path);
    DeviceFrame frame;
    while (reader.next(frame)) fn(frame);
    return reader.report();
}

bool RecordFileReader::next(DeviceFrame& frame) {
    if (readyHead_ == ready_.size()) {
        ready_.clear();  // keeps its capacity: no allocation per frame
        readyHead_ = 0;
    }
    while (readyHead_ == ready_.size() && !done_) advance();
    if (readyHead_ == ready_.size()) {
        if (report_.frames == 0 && report_.bytesRead > 0) throw NotARecordFile(name_, report_.bytesRead);
        return false;
    }
    lastOffset_ = ready_[readyHead_++];
    std::memcpy(frame.data(), at(lastOffset_), F);
    ++report_.frames;
    return true;
}

std::size_t RecordFileReader::ensure(std::uint64_t offset, std::size_t n) {
    while (!eof_ && offset + n > base_ + buf_.size()) {
        // Keep what is still undecided or not yet returned; drop the rest when it is worth it.
        std::uint64_t keep = readyHead_ == ready_.size() ? pos_ : std::min(pos_, ready_[readyHead_]);
        keep = std::min(keep, offset);
        if (keep > base_ && keep - base_ >= buf_.size() / 2) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(keep - base_));
            base_ = keep;
        }
        const std::size_t old = buf_.size();
        buf_.resize(old + kReadPiece);
        const std::size_t got = read(buf_.data() + old, kReadPiece);
        buf_.resize(old + got);
        report_.bytesRead += got;
        if (got < kReadPiece) eof_ = true;
    }
    const std::uint64_t end = base_ + buf_.size();
    if (offset >= end) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, end - offset));
}

bool RecordFileReader::ecgInRange(std::uint64_t offset) const {
    const std::uint8_t* p = at(offset) + kFrameHeaderBytes;
    for (std::size_t i = 0; i < kFrameEcgBytes; i += 2) {
        const int v = readInt16LE(p + i);
        if (v < kEcgMin || v > kEcgMax) return false;
    }
    return true;
}

// The accelerometer of at least one of the frame's motion samples feels something between a
// quarter of g and its full range, as a worn recorder does; or the frame carries no motion at
// all (all words zero, as records made from ECG alone have).
bool RecordFileReader::motionPlausible(std::uint64_t offset) const {
    const std::uint8_t* m = at(offset) + kFrameHeaderBytes + kFrameEcgBytes;
    bool allZero = true;
    for (std::size_t i = 0; i < kFrameMotionBytes; ++i) allZero = allZero && m[i] == 0;
    if (allZero) return true;
    for (std::size_t s = 0; s < kFrameMotionBytes; s += kMotionSampleBytes) {
        long long sum = 0;
        for (std::size_t w = 3; w < 6; ++w) {
            const long long c = motionCount(readInt16LE(m + s + 2 * w));
            sum += c * c;
        }
        if (sum >= kMinAccSquared) return true;
    }
    return false;
}

bool RecordFileReader::good(std::uint64_t offset, int ref) const {
    return ecgInRange(offset) && std::abs(battery(offset) - ref) <= kBatteryTolerance;
}

// A frame at the current phase that cannot be the recorder's on both counts (on its ECG alone
// where no battery level is known).
bool RecordFileReader::foreign(std::uint64_t offset, std::optional<int> ref) const {
    return !ecgInRange(offset) && (!ref || std::abs(battery(offset) - *ref) > kBatteryTolerance);
}

// How many frames from q, up to kRunFrames, fit with a steady battery byte near ref; complete
// when all kRunFrames do (or all the file still holds).
RecordFileReader::Run RecordFileReader::offPhaseRun(std::uint64_t q, std::optional<int> ref) {
    const std::size_t avail = ensure(q, kRunFrames * F);
    const int n = static_cast<int>(avail / F);
    if (n == 0) return {};
    const int b0 = battery(q);
    if (ref && std::abs(b0 - *ref) > kBatteryTolerance) return {};
    int k = 0, moving = 0;
    while (k < n && good(q + static_cast<std::uint64_t>(k) * F, b0)) {
        moving += motionPlausible(q + static_cast<std::uint64_t>(k) * F) ? 1 : 0;
        ++k;
    }
    // Without a battery level to go by, the accelerometer has to agree for most of the run too
    // (a short free fall is allowed).
    while (!ref && k > 0 && 2 * moving < k) {
        --k;
        moving -= motionPlausible(q + static_cast<std::uint64_t>(k) * F) ? 1 : 0;
    }
    // Where the file ends within the run, the run has to end with it.
    const bool toTheEnd = eof_ && avail % F == 0;
    return {k, k == n && (n == kRunFrames || toTheEnd)};
}

// The current phase still fits from q, only at another battery level.
bool RecordFileReader::inPhaseRun(std::uint64_t q) {
    const std::size_t avail = ensure(q, kRunFrames * F);
    const int n = static_cast<int>(avail / F);
    if (n < 2 || (n < kRunFrames && !eof_)) return false;
    const int b0 = battery(q);
    int moving = 0;
    for (int k = 0; k < n; ++k) {
        if (!good(q + static_cast<std::uint64_t>(k) * F, b0)) return false;
        moving += motionPlausible(q + static_cast<std::uint64_t>(k) * F) ? 1 : 0;
    }
    return 2 * moving >= n;
}

void RecordFileReader::skip(std::uint64_t offset, std::uint64_t length, bool trailing) {
    if (length == 0) return;
    report_.skippedBytes += length;
    auto shortNotification = [](const SkippedStretch& st) {
        return !st.trailing && st.length == RecordReadReport::kShortNotificationBytes ? 1u : 0u;
    };
    if (report_.stretchCount > 0 && lastStretch_.offset + lastStretch_.length == offset) {
        report_.shortNotifications -= shortNotification(lastStretch_);
        lastStretch_.length += length;
        lastStretch_.trailing = trailing;
        report_.shortNotifications += shortNotification(lastStretch_);
        if (report_.stretchCount == report_.stretches.size()) report_.stretches.back() = lastStretch_;
        return;
    }
    ++report_.stretchCount;
    lastStretch_ = {offset, length, trailing};
    report_.shortNotifications += shortNotification(lastStretch_);
    if (report_.stretches.size() < RecordReadReport::kMaxKeptStretches) report_.stretches.push_back(lastStretch_);
}

void RecordFileReader::advance() {
    const std::size_t avail = ensure(pos_, 2 * F);
    if (avail < F) {
        skip(pos_, avail, true);
        pos_ += avail;
        done_ = true;
        return;
    }
    // The usual case: this frame and the next (if the file holds one) are in step.
    const int ref = batteryRef_ ? *batteryRef_ : battery(pos_);
    if (good(pos_, ref) && (avail < 2 * F || good(pos_ + F, ref))) {
        batteryRef_ = battery(pos_);
        emit(pos_);
        pos_ += F;
        return;
    }
    search();
}

// Something does not fit at pos_ or just after it: find where whole frames resume.
void RecordFileReader::search() {
    // The current phase holds, at another battery level.
    if (inPhaseRun(pos_)) {
        batteryRef_ = battery(pos_);
        emit(pos_);
        pos_ += F;
        return;
    }
    std::optional<int> ref = batteryRef_;
    std::uint64_t q = pos_ + 1;
    for (;;) {
        if (ensure(q, F) < F) {
            resolveAtEnd(ref);
            return;
        }
        if ((q - pos_) % F == 0) {
            if ((ref && good(q, *ref)) || inPhaseRun(q)) {
                resolveInPhase(q, ref);
                return;
            }
        } else if (const Run run = offPhaseRun(q, ref); run.complete) {
            resolveOffPhase(q, ref);
            return;
        } else if (run.frames > 0 && !insidePiece(q)) {
            // Whole frames that break off again at once (another disturbance follows): keep
            // them in mind; which of overlapping finds stand is decided when frames resume.
            pieces_.push_back({q, static_cast<std::uint64_t>(run.frames), battery(q)});
            if (pieces_.size() == kMaxPieces) {
                // Disturbance after disturbance: settle what was found so far and go on from there.
                const Piece last = pieces_.back();
                takePieces(last.offset + last.frames * F, ref, last.battery);
                batteryRef_ = last.battery;
                return;
            }
        }
        ++q;
        const std::uint64_t anchor = pieces_.empty() ? pos_ : pieces_.back().offset + pieces_.back().frames * F;
        if (ref && !pieces_.empty() && q > anchor && q - anchor > kBatteryGuideBytes) {
            const Piece last = pieces_.back();
            takePieces(anchor, ref, last.battery);
            batteryRef_ = last.battery;
            return;
        }
        if (ref && pieces_.empty() && q - pos_ > kBatteryGuideBytes) {
            ref.reset();  // look again, without the old battery level
            pieces_.clear();
            q = pos_ + 1;
        } else if (q - pos_ > kHoldBytes) {
            // Too long to hold: deep in a disturbance, only a frame that fits stays.
            if (batteryRef_ && good(pos_, *batteryRef_)) emit(pos_);
            else skip(pos_, F);
            pos_ += F;
            while (!pieces_.empty() && pieces_.front().offset < pos_) pieces_.erase(pieces_.begin());
        }
    }
}

// The current phase resumes at q: the odd frames before it stay, unless they cannot be the
// recorder's at all.
void RecordFileReader::resolveInPhase(std::uint64_t q, std::optional<int> ref) {
    if (takePieces(q, ref, battery(q))) return;
    for (; pos_ < q; pos_ += F) {
        if (foreign(pos_, ref)) skip(pos_, F);
        else emit(pos_);
    }
}

// Whole frames resume at q, in another phase: frames in step before the disturbance stay,
// everything from the disturbance to q is skipped.
void RecordFileReader::resolveOffPhase(std::uint64_t q, std::optional<int> ref) {
    if (takePieces(q, ref, battery(q))) {
        batteryRef_ = battery(q);
        return;
    }
    const int lead = ref ? *ref : batteryRef_ ? *batteryRef_ : battery(q);
    while (pos_ + F <= q && good(pos_, lead)) {
        emit(pos_);
        pos_ += F;
    }
    skip(pos_, q - pos_);
    pos_ = q;
    batteryRef_ = battery(q);
}

// q is a later frame of a piece already kept (the same phase).
bool RecordFileReader::insidePiece(std::uint64_t q) const {
    for (const Piece& p : pieces_)
        if (q > p.offset && q < p.offset + p.frames * F && (q - p.offset) % F == 0) return true;
    return false;
}

// Frames between pos_ and q found in pieces between disturbances: the frames in step before
// the first disturbance, then each piece, skipping what lies between. False without pieces.
bool RecordFileReader::takePieces(std::uint64_t q, std::optional<int> ref, int resumeBattery) {
    // A piece ends before q (its last frame may have been one cut short, completed by bytes
    // of the frame at q) and is at the battery level where frames resume.
    for (Piece& p : pieces_)
        if (p.offset + p.frames * F > q) p.frames = p.offset < q ? (q - p.offset) / F : 0;
    std::erase_if(pieces_, [&](const Piece& p) {
        return p.frames == 0 || std::abs(p.battery - resumeBattery) > kBatteryTolerance;
    });
    // Frames still in step before the disturbance come first. A single frame found over them is
    // a false find; a longer piece wins over the in-step frames it overlaps (the last of those
    // was a frame cut short, completed by the bytes after it).
    const int lead = ref ? *ref : batteryRef_ ? *batteryRef_ : resumeBattery;
    std::uint64_t inStep = pos_;
    while (inStep + F <= q && good(inStep, lead)) inStep += F;
    std::erase_if(pieces_, [&](const Piece& p) { return p.offset < inStep && p.frames < 2; });
    if (!pieces_.empty() && pieces_.front().offset < inStep)
        inStep = pos_ + (pieces_.front().offset - pos_) / F * F;
    // Of two overlapping finds the longer stands (a false one breaks off at once); of two as
    // long, the one whose battery byte is nearer the level where frames resume (the recorder's
    // frames share it; a false find reads some other byte there, often a small motion word of a
    // frame in free fall), then the later (the earlier began inside the foreign bytes).
    for (std::size_t i = 1; i < pieces_.size();) {
        Piece& a = pieces_[i - 1];
        const Piece& b = pieces_[i];
        if (a.offset + a.frames * F <= b.offset) {
            ++i;
            continue;
        }
        const int da = std::abs(a.battery - resumeBattery), db = std::abs(b.battery - resumeBattery);
        if (b.frames > a.frames || (b.frames == a.frames && db <= da)) a = b;
        pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (pieces_.empty()) return false;
    for (; pos_ < inStep; pos_ += F) emit(pos_);
    for (const Piece& p : pieces_) {
        skip(pos_, p.offset - pos_);
        for (pos_ = p.offset; pos_ < p.offset + p.frames * F; pos_ += F) emit(pos_);
    }
    pieces_.clear();
    skip(pos_, q - pos_);
    pos_ = q;
    return true;
}

// No resumption before the end: the current phase is taken up to its last frame in step; odd
// frames before that one stay as between any frames in step, and what follows it never came
// into step again (foreign bytes appended to the record) and is skipped to the end.
void RecordFileReader::resolveAtEnd(std::optional<int> ref) {
    if (!pieces_.empty()) {
        const Piece last = pieces_.back();
        if (takePieces(last.offset + last.frames * F, ref, last.battery)) batteryRef_ = last.battery;
    }
    std::uint64_t inStepEnd = pos_;  // just past the last frame in step
    for (std::uint64_t o = pos_; ensure(o, F) == F; o += F)
        if (batteryRef_ && good(o, *batteryRef_)) inStepEnd = o + F;
    for (; pos_ < inStepEnd; pos_ += F) {
        if (foreign(pos_, batteryRef_)) skip(pos_, F);
        else emit(pos_);
    }
    for (std::size_t avail; (avail = ensure(pos_, kReadPiece)) > 0; pos_ += avail) skip(pos_, avail, true);
    done_ = true;
}

}  // namespace zq
