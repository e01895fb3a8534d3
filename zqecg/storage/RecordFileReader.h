#pragma once
// RecordFileReader: the one way the kit reads a record file back as device frames.
//
// A record file is the recorder's notification stream exactly as received: normally one 64-byte
// device frame after another, but a notification of another length (the recorder's 45-byte
// ones), a notification cut short by a crash before the same record was continued, or a stretch
// of foreign bytes puts every later frame out of step when the file is simply cut into 64-byte
// pieces. The reader cuts the file into 64-byte frames from its start and watches whether they
// can be the recorder's: ECG words within the converter's 12-bit range, a battery byte that
// stays where it was, and (where no battery level is known yet) an accelerometer that feels
// gravity. When frames stop fitting, it looks for the offset where whole frames resume (a run
// of frames that fit, or shorter pieces between disturbances close together), continues from
// there and reports the bytes it skipped and where. A file of whole frames reads exactly as
// cutting it into 64-byte pieces would: odd frames that stay in step are passed on unchanged
// (a frame that fails on ECG and battery both is foreign and dropped, and reported). An
// incomplete frame at the end is reported, not returned.
//
// In step: frames are in step once two in a row fit at the file's start, or a run of them fits
// after a disturbance; an odd frame is kept only between frames in step. Bytes after the last
// frame in step that never come into step again (foreign bytes appended to a record) are
// skipped to the end of the file, and a file in which no frames come into step at all is not
// a record file: next() throws NotARecordFile at its end (an empty file is an empty record).
//
// Limits: a realignment needs the frames after a disturbance; a notification cut short just
// before the file's last frame may cost that frame, and two disturbances less than a frame
// apart may cost the frame between them.
//
// Streaming: the file is read a piece at a time; memory stays bounded (about 64 KiB plus what
// a disturbance needs to be judged) whatever the file's length.
//
//   zq::RecordFileReader reader(path);
//   zq::DeviceFrame frame;
//   while (reader.next(frame)) processor.processBleData(frame);
//   if (!reader.report().clean()) log(describe(reader.report()));
//
// Threading: one reader belongs to one thread. Not copyable.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zqecg/pipeline/Frames.h"

namespace zq {

using DeviceFrame = std::array<std::uint8_t, kDeviceFrameBytes>;

// Bytes of the file that are not part of any frame returned.
struct SkippedStretch {
    std::uint64_t offset = 0;  // where they begin, bytes from the start of the file
    std::uint64_t length = 0;
    bool trailing = false;     // at the very end of the file: an incomplete frame, or bytes that never came into step
};

struct RecordReadReport {
    static constexpr std::size_t kMaxKeptStretches = 64;
    static constexpr std::uint64_t kShortNotificationBytes = 45;

    std::uint64_t bytesRead = 0;     // bytes of the file read so far
    std::uint64_t frames = 0;        // frames returned so far
    std::uint64_t skippedBytes = 0;  // all skipped bytes, trailing ones included
    std::uint64_t stretchCount = 0;  // all stretches, also those beyond the kept ones
    std::vector<SkippedStretch> stretches;  // the first kMaxKeptStretches, in file order
    // Of the stretches, those that are one of the recorder's own short (45-byte) notifications
    // between frames: part of a healthy record, not a disturbance.
    std::uint64_t shortNotifications = 0;

    bool clean() const { return skippedBytes == 0; }
    // Skipped bytes other than the short notifications: bytes really out of place.
    std::uint64_t strayBytes() const { return skippedBytes - shortNotifications * kShortNotificationBytes; }
};

// The file holds bytes but no stretch of the recorder's frames: "NAME: not a record file: no
// whole frame in N bytes" (NAME the file's path, or the name the reader was given).
class NotARecordFile : public std::runtime_error {
public:
    NotARecordFile(const std::string& name, std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_;
};

// One line for a person: "N frames; skipped 45 bytes at 6400, 13 trailing bytes at 64045".
std::string describe(const RecordReadReport& report);

class RecordFileReader {
public:
    // Reads the regular file at path (opened without blocking, so a FIFO or a device is refused
    // rather than waited on). Throws std::runtime_error with the reason when it cannot be opened
    // or is not a regular file.
    explicit RecordFileReader(const std::filesystem::path& path);
    // Reads from a stream the caller keeps alive while the reader is used; name is used in
    // error messages.
    explicit RecordFileReader(std::istream& in, std::string name = "record stream");
    // Reads from a source that fills buf with up to n bytes and returns how many (0 at the end;
    // it throws to report a read error).
    using ByteSource = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;
    explicit RecordFileReader(ByteSource source, std::string name = "record stream");
    ~RecordFileReader();
    RecordFileReader(const RecordFileReader&) = delete;
    RecordFileReader& operator=(const RecordFileReader&) = delete;

    // The next frame, in file order. False at the end of the file. Throws std::runtime_error
    // when reading fails, and NotARecordFile at the end of a file that held bytes but no frame.
    bool next(DeviceFrame& frame);
    // Offset in the file of the frame next() returned last.
    std::uint64_t frameOffset() const { return lastOffset_; }
    // What has been read and skipped so far (complete once next() returned false).
    const RecordReadReport& report() const { return report_; }

    // Reads the whole file, calling fn with each frame; returns the report.
    static RecordReadReport forEachFrame(const std::filesystem::path& path,
                                         const std::function<void(std::span<const std::uint8_t>)>& fn);

private:
    void advance();
    void search();
    void resolveInPhase(std::uint64_t q, std::optional<int> ref);
    void resolveOffPhase(std::uint64_t q, std::optional<int> ref);
    void resolveAtEnd(std::optional<int> ref);

    std::size_t ensure(std::uint64_t offset, std::size_t n);  // bytes available from offset, up to n
    const std::uint8_t* at(std::uint64_t offset) const { return buf_.data() + (offset - base_); }
    int battery(std::uint64_t offset) const { return *at(offset); }
    bool ecgInRange(std::uint64_t offset) const;
    bool good(std::uint64_t offset, int ref) const;
    bool foreign(std::uint64_t offset, std::optional<int> ref) const;
    struct Run {
        int frames = 0;
        bool complete = false;
    };
    struct Piece {
        std::uint64_t offset;
        std::uint64_t frames;
        int battery;
    };
    static constexpr std::size_t kMaxPieces = 64;
    Run offPhaseRun(std::uint64_t q, std::optional<int> ref);
    bool takePieces(std::uint64_t q, std::optional<int> ref, int resumeBattery);
    bool insidePiece(std::uint64_t q) const;
    bool motionPlausible(std::uint64_t offset) const;
    bool inPhaseRun(std::uint64_t q);
    void skip(std::uint64_t offset, std::uint64_t length, bool trailing = false);
    void emit(std::uint64_t offset) { ready_.push_back(offset); }

    std::size_t read(std::uint8_t* buf, std::size_t n);

    int fd_ = -1;  // the file opened by path, owned
    std::istream* in_ = nullptr;
    ByteSource source_;
    std::string name_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t base_ = 0;  // file offset of buf_[0]
    bool eof_ = false;

    std::uint64_t pos_ = 0;             // start of the next undecided frame, current phase
    std::optional<int> batteryRef_;     // battery byte of the last frame in step
    std::vector<std::uint64_t> ready_;  // offsets of decided frames; those from readyHead_ not yet returned
    std::size_t readyHead_ = 0;
    std::vector<Piece> pieces_;         // whole frames seen between disturbances, in file order
    bool done_ = false;
    std::uint64_t lastOffset_ = 0;
    SkippedStretch lastStretch_;  // the latest stretch, kept or not
    RecordReadReport report_;
};

}  // namespace zq
