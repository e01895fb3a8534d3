/*
 * Drives ZqFileManager through whole recordings in a scratch directory and checks the record
 * files, the hand-over to the uploader, the loss counters and the log. A recording runs from
 * setFileName, or the default name taken from the clock, through writeData, which appends to
 * NAME.bin in the documents directory, to endRecord, which passes a record with stored data to the
 * uploader. The fixture supplies a fixed clock and an uploader that keeps what it was given, so
 * names and hand-overs can be compared exactly. Failures are provoked with real file system means:
 * blocked paths, permissions, a file-size limit and a second manager on the same directories.
 */
#include "zqecg/storage/ZqFileManager.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "tests/support/TestSupport.h"
#include "zqecg/platform/LogCapture.h"
#include "zqecg/storage/RecordName.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using test::fileBytes;

// The fill byte tells notifications apart in the stored file, so a lost, doubled or reordered one
// shows up in a byte comparison.
Bytes notification(std::uint8_t fill, std::size_t n = 64) { return Bytes(n, fill); }

struct Upload {
    fs::path path;
    std::string name;
    // Read inside the upload call, not afterwards, so it proves that the data was already in the
    // file when the uploader was told of it.
    Bytes contentAtHandOver;
};

struct RecordingUploader : RecordUploader {
    std::vector<Upload> uploads;
    void uploadObjectAsyncWithFilePath(const fs::path& p, const std::string& name) override {
        uploads.push_back({p, name, fileBytes(p)});
    }
};

// The order of the members matters: dirs is built from dir, and fm from dirs and clock.
// Destruction runs the other way, so the manager is gone before its scratch directory.
struct FileManagerTest : ::testing::Test {
    test::ScratchDir dir;
    std::shared_ptr<AppDirectories> dirs = std::make_shared<AppDirectories>(
        AppDirectoriesOptions{"zqecg", dir / "Documents", dir / "tmp", dir / "Preferences"});
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
    std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>();
    ZqFileManager fm{dirs, clock};

    void SetUp() override { fm.setUploader(uploader); }
    fs::path docs() const { return dir / "Documents"; }
};

TEST_F(FileManagerTest, DefaultNameIsTheLocalTimeWithTheCalendarYear) {
    // 2024-12-30 is in ISO week 1 of 2025: a week-based year would name it 2025.
    LogCapture logs;
    clock->set(Clock::TimePoint(std::chrono::seconds(1735553096)));  // 2024-12-30 10:04:56 UTC
    clock->setUtcOffset(std::chrono::hours(1));
    EXPECT_EQ(fm.getCurrentTimes(), "20241230110456");
    EXPECT_TRUE(logs.contains("currentTimeString =  20241230110456"));
    EXPECT_EQ(fm.fileName(), "20241230110456");
    // Five seconds later the clock reads 11:05:01, so a name taken afresh would end in 110501 and
    // the next check would fail.
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(fm.fileName(), "20241230110456");  // taken once, then kept
    fm.writeData(notification(1));
    EXPECT_TRUE(fs::exists(docs() / "20241230110456.bin"));
}

TEST_F(FileManagerTest, EachNotificationIsInTheFileWhenWriteReturnsAndRecordingsAppend) {
    fm.setFileName("walk");
    fm.writeData(notification(1));
    // Compared while the recording is still open: bytes held back in a buffer until endRecord
    // would be missing here.
    EXPECT_EQ(fileBytes(docs() / "walk.bin"), notification(1));
    fm.writeData(notification(2, 45));  // stored unchanged, whatever its length
    // 64 + 45 = 109 bytes; nothing is padded to the 64 bytes of the other notifications.
    EXPECT_EQ(fileBytes(docs() / "walk.bin").size(), 109u);
    fm.endRecord();
    ASSERT_EQ(uploader->uploads.size(), 1u);
    EXPECT_EQ(uploader->uploads[0].path, docs() / "walk.bin");
    EXPECT_EQ(uploader->uploads[0].name, "walk");
    EXPECT_EQ(uploader->uploads[0].contentAtHandOver.size(), 109u);

    // The same name again continues the file; the name is kept from one recording to the next.
    fm.writeData(notification(3));
    fm.endRecord();
    // The expected file holds both recordings in order: 64 + 45 + 64 = 173 bytes.
    Bytes want = notification(1);
    for (auto& b : {notification(2, 45), notification(3)}) want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(fileBytes(docs() / "walk.bin"), want);
    EXPECT_EQ(fm.fileName(), "walk");
    EXPECT_EQ(uploader->uploads.size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((docs() / "walk.bin").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode; what remains must be read and write for
    // the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileManagerTest, EmptyRecordingLeavesAnEmptyFileAndUploadsNothing) {
    fm.setFileName("quiet");
    // No writeData comes before this, so the record ends without a single notification, yet its
    // file must exist.
    fm.endRecord();
    EXPECT_TRUE(uploader->uploads.empty());
    ASSERT_TRUE(fs::exists(docs() / "quiet.bin"));
    EXPECT_EQ(fs::file_size(docs() / "quiet.bin"), 0u);
}

TEST_F(FileManagerTest, RecordNamesThatAreNotSafeFileNamesAreRefused) {
    // The NUL case needs the explicit length 3, because a plain literal would end at the NUL and
    // become the valid name "a". The last name is one byte too long: 252 + 4 for ".bin" = 256.
    const std::string names[] = {"", ".", "..", "../outside", "a/b", "a\\b", std::string("a\0b", 3),
                                 "line\nbreak", "tab\t", std::string("del\x7f"), std::string(252, 'x')};
    for (const std::string& name : names) {
        // A new capture for each name, so the message has to come from this name and not from an
        // earlier one.
        LogCapture logs;
        fm.setFileName(name);
        EXPECT_EQ(checkRecordName(name).code(), StatusCode::InvalidArgument) << name;
        EXPECT_TRUE(logs.contains("record name is refused", spdlog::level::err)) << name;
        // Writing and ending after a refused name must do no harm: there is no open file, no path
        // and, as checked after the loop, no upload.
        fm.writeData(notification(1));
        EXPECT_EQ(fm.statusOriFileWrite(), nullptr) << name;
        EXPECT_FALSE(fm.recordFilePath()) << name;
        fm.endRecord();
    }
    EXPECT_TRUE(uploader->uploads.empty());
    // Either outcome is accepted: the directory was never made, or it was made and holds nothing.
    EXPECT_TRUE(!fs::exists(docs()) || fs::is_empty(docs()));
    // This is where "../outside" would have landed, one level above the documents directory.
    EXPECT_FALSE(fs::exists(dir / "outside.bin"));
    // Names with blanks, dots inside and other scripts are fine.
    for (const char* ok : {"a b", "run.2", "心电-1", "...x"}) EXPECT_TRUE(checkRecordName(ok).ok()) << ok;
    EXPECT_TRUE(checkRecordName(std::string(251, 'x')).ok());  // NAME.bin of 255 bytes is a file name
}

TEST_F(FileManagerTest, UnusableDocumentsDirectoryIsLoggedAndTheSessionGoesOn) {
    // A file where the documents directory should be (unwritable for root too); then, for other
    // users, a directory without write permission.
    { std::ofstream(docs()) << "in the way"; }
    LogCapture logs;
    fm.setFileName("r");
    for (int i = 0; i < 5; ++i) fm.writeData(notification(static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(logs.contains("cannot open it", spdlog::level::err));
    EXPECT_EQ(fm.lostNotifications(), 5u);
    // Counts the matching log entries, as contains() only tells whether there is at least one;
    // each comparison adds 0 or 1.
    const auto errors = [&] {
        std::size_t n = 0;
        for (const auto& e : logs.entries()) n += e.message.find("cannot open it") != std::string::npos;
        return n;
    };
    EXPECT_EQ(errors(), 1u);  // once, not per notification
    // Usable again: the next notification is stored.
    fs::remove(docs());
    // No new setFileName is needed: after a failed open the same record tries again at a later
    // notification. The five lost ones stay lost and are reported in total by endRecord.
    fm.writeData(notification(9));
    EXPECT_EQ(fileBytes(docs() / "r.bin"), notification(9));
    fm.endRecord();
    EXPECT_TRUE(logs.contains("5 notifications of this record could not be stored", spdlog::level::err));

    if (::geteuid() == 0) return;  // permissions do not stop root
    // Read and search without write permission: the directory can be looked into, but s.bin cannot
    // be created in it.
    fs::permissions(docs(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    fm.setFileName("s");
    fm.writeData(notification(1));
    // Restored at once, since entries of a directory without write permission cannot be deleted by
    // its owner either.
    fs::permissions(docs(), fs::perms::owner_all, fs::perm_options::replace);
    // One, not six: the count starts again with the new record.
    EXPECT_EQ(fm.lostNotifications(), 1u);
    EXPECT_FALSE(fs::exists(docs() / "s.bin"));
}

TEST_F(FileManagerTest, FullDiskCutsNoNotificationInHalf) {
    // A file-size limit in the middle of a notification: the write fails (SIGXFSZ ignored, as a
    // host must), the partial notification is cut off, the session goes on.
    fm.setFileName("full");
    fm.writeData(notification(1));
    fm.writeData(notification(2));
    struct sigaction ignore {}, old {};
    // By default SIGXFSZ ends the process; when it is ignored, the write past the limit returns an
    // error that the manager can handle.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    rlimit small = saved;
    // 158 bytes: two notifications fill 128, and the third has room for just 30 of its 64 bytes.
    small.rlim_cur = 64 * 2 + 30;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture logs;
    for (int i = 0; i < 4; ++i) fm.writeData(notification(static_cast<std::uint8_t>(3 + i)));
    // Read while the limit still holds, to see the state directly after the failed writes: 128
    // bytes, not 158.
    const Bytes atLimit = fileBytes(docs() / "full.bin");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(atLimit.size(), 128u);
    EXPECT_TRUE(logs.contains("cannot write", spdlog::level::err));
    EXPECT_EQ(fm.lostNotifications(), 4u);
    // With the limit lifted, the same record goes on at byte 128, so notification 7 directly
    // follows notification 2 and the four lost ones leave no gap.
    fm.writeData(notification(7));
    fm.endRecord();
    EXPECT_TRUE(logs.contains("4 notifications of this record could not be stored"));
    Bytes want = notification(1);
    for (auto& b : {notification(2), notification(7)}) want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(fileBytes(docs() / "full.bin"), want);
}

TEST_F(FileManagerTest, OnlyARegularFileIsAppendedTo) {
    // Whatever stands in the record's place that is not a regular file is refused, and a FIFO
    // without a reader does not block the open.
    fs::create_directories(docs());
    { std::ofstream(dir / "target") << "keep"; }
    struct Case {
        const char* name;
        // Puts the obstacle at the record's path. It returns void because ASSERT_EQ, used for the
        // FIFO, compiles only in functions without a return value.
        std::function<void(const fs::path&)> make;
        // Words that storeProblem() must contain, so that the reason given fits the obstacle
        // found.
        const char* kind;
    };
    const Case cases[] = {
        {"link", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); }, "a symbolic link"},
        {"dir", [](const fs::path& p) { fs::create_directory(p); }, "a directory"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
    };
    for (const Case& c : cases) {
        const fs::path p = docs() / (std::string(c.name) + ".bin");
        c.make(p);
        LogCapture logs;
        fm.setFileName(c.name);
        fm.writeData(notification(1));
        fm.writeData(notification(2));
        EXPECT_TRUE(logs.contains("cannot open it", spdlog::level::err)) << c.name;
        ASSERT_TRUE(fm.storeProblem()) << c.name;
        EXPECT_NE(fm.storeProblem()->find(c.kind), std::string::npos) << *fm.storeProblem();
        fm.endRecord();
        // Read after endRecord: both notifications count as lost, although the failure was one and
        // the same.
        EXPECT_EQ(fm.recordTally().lostNotifications, 2u) << c.name;
        EXPECT_EQ(fm.recordTally().storedNotifications, 0u) << c.name;
    }
    EXPECT_TRUE(uploader->uploads.empty());
    EXPECT_EQ(fs::file_size(dir / "target"), 4u);
}

TEST_F(FileManagerTest, SecondWriterOfARecordIsRefusedUntilTheFirstEnds) {
    // Shares the directories with fm, so both managers resolve "shared" to the same file.
    ZqFileManager other{dirs, clock};
    other.setUploader(uploader);
    fm.setFileName("shared");
    fm.writeData(notification(1));
    LogCapture logs;
    other.setFileName("shared");
    EXPECT_EQ(other.statusOriFileWrite(), nullptr);
    for (int i = 0; i < 3; ++i) other.writeData(notification(9));
    // The refused attempts of the other manager must not disturb the first writer, whose second
    // notification still goes in.
    fm.writeData(notification(2));
    EXPECT_TRUE(logs.contains("another recording is writing this record file", spdlog::level::err));
    ASSERT_TRUE(other.storeProblem());
    EXPECT_NE(other.storeProblem()->find("another recording"), std::string::npos);
    EXPECT_EQ(other.lostNotifications(), 3u);

    // The first one ends: the refused recording still does not mix into that record...
    fm.endRecord();
    // The file is free now, but the refusal holds until the record ends. This differs from a
    // failed open, after which a later notification may be stored. It is the fourth loss, after
    // the three above.
    other.writeData(notification(9));
    Bytes want = notification(1);
    for (auto& b : {notification(2)}) want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(fileBytes(docs() / "shared.bin"), want);
    other.endRecord();
    EXPECT_EQ(other.recordTally().lostNotifications, 4u);
    EXPECT_EQ(uploader->uploads.size(), 1u);  // the refused record hands nothing on
    // ...but a new record of that name may continue the file.
    other.setFileName("shared");
    other.writeData(notification(3));
    other.endRecord();
    EXPECT_EQ(fs::file_size(docs() / "shared.bin"), 3u * 64);
    EXPECT_EQ(uploader->uploads.size(), 2u);
}

TEST_F(FileManagerTest, RecordTallyOutlivesTheRecordUntilTheNextBegins) {
    fm.setFileName("tally");
    fm.writeData(notification(1));
    fm.writeData(notification(2, 45));
    fm.writeData(notification(3, 128));
    fm.endRecord();
    auto t = fm.recordTally();
    EXPECT_EQ(t.storedNotifications, 3u);
    // Traced by notification: 64 bytes give one frame, 45 give none and 128 give two. The sum
    // equals the number of notifications only by chance.
    EXPECT_EQ(t.storedFrames, 3u);  // 64 + 128 bytes of frames; the 45-byte one is none
    EXPECT_EQ(t.lostNotifications, 0u);
    // The next record (same name, no new setFileName) starts its own tally at its first write.
    fm.writeData(notification(4));
    t = fm.recordTally();
    EXPECT_EQ(t.storedNotifications, 1u);
    EXPECT_EQ(t.storedFrames, 1u);
    // Naming a record clears the tally at once, before anything is written.
    fm.setFileName("tally2");
    EXPECT_EQ(fm.recordTally().storedNotifications, 0u);
}

TEST_F(FileManagerTest, UploaderMayCallBackIntoTheManager) {
    // Calls the manager from inside the hand-over, which endRecord makes on the same thread. If
    // endRecord held a non-recursive lock that fileName() or setFileName() also takes, this test
    // would hang.
    struct Reentrant : RecordUploader {
        ZqFileManager* fm = nullptr;
        std::string seen;
        void uploadObjectAsyncWithFilePath(const fs::path&, const std::string&) override {
            seen = fm->fileName();
            fm->setFileName("next");
        }
    };
    auto r = std::make_shared<Reentrant>();
    r->fm = &fm;
    fm.setUploader(r);
    fm.setFileName("first");
    fm.writeData(notification(1));
    fm.endRecord();
    EXPECT_EQ(r->seen, "first");
    // The name set during the callback must survive the rest of endRecord.
    EXPECT_EQ(fm.fileName(), "next");
    EXPECT_EQ(fs::file_size(docs() / "first.bin"), 64u);
}

}  // namespace
}  // namespace zq
