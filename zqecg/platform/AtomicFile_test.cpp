/*
 * Runs AtomicFile against the real file system: scratch directories for files that get replaced,
 * /dev/full and /dev/null for targets written in place. The failure cases share one parameterised
 * body: a case prepares a target, may disturb the writes or the target before commit(), and names
 * the step and errno expected. Leftover temporaries are found by listing the directory, hidden
 * names included, and not only by asking the object.
 */
#include "zqecg/platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/TestSupport.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with known text also shows
// that it exists.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Temporaries are the hidden files.
int temporariesIn(const fs::path& dir) {
    int n = 0;
    for (const auto& name : namesIn(dir)) n += name[0] == '.';
    return n;
}

TEST(AtomicFile, CommitReplacesTheTargetWholeWithTheModeAsked) {
    test::ScratchDir dir;
    const fs::path target = dir / "out.txt";
    // The unnamed stream is destroyed at the end of the statement, so the file is closed with its
    // text written out.
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0640);

    AtomicFileOptions keep;
    keep.keepTargetMode = true;
    AtomicFile f(target, keep);
    ASSERT_FALSE(f.failure());
    const std::string big(200'000, 'x');  // through the buffer and past it
    ASSERT_TRUE(f.write(std::string_view("head ")).ok());
    // The 5 bytes already buffered are flushed, then these 200000, more than the 65536-byte buffer
    // holds, are written directly.
    ASSERT_TRUE(f.write(big).ok());
    EXPECT_EQ(readAll(target), "old");  // nothing shows before the commit
    EXPECT_EQ(namesIn(dir.path()).size(), 2u);
    ASSERT_TRUE(f.commit().ok());
    EXPECT_EQ(readAll(target), "head " + big);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out.txt"}));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    AtomicFileOptions secret;
    secret.mode = 0600;
    AtomicFile g(target, secret);
    ASSERT_TRUE(g.write(std::string_view("new")).ok() && g.commit().ok());
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // finish(), called by commit(), has set finished_, so write() fails with EBADF.
    EXPECT_FALSE(g.write(std::string_view("more")).ok());  // after the commit
}

// Every failure leaves the target as it was and no temporary behind.
struct FailureCase {
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Prepares the case in dir and returns the target.
    std::function<fs::path(const fs::path& dir, AtomicFileOptions& options)> setUp;
    // What happens between creating and committing.
    std::function<void(AtomicFile& f, const fs::path& dir)> meanwhile;
    AtomicFile::Step step;
    int error;
};

// GoogleTest finds this function by argument-dependent lookup and prints the name instead of the
// struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class AtomicFileFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AtomicFileFailures, LeaveTheTargetAndNoTemporary) {
    const FailureCase& c = GetParam();
    test::ScratchDir dir;
    std::ofstream(dir / "t") << "old";
    AtomicFileOptions options;
    const fs::path target = c.setUp(dir.path(), options);
    {
        AtomicFile f(target, options);
        // Stays ok in the cases where the constructor already fails, which is why the comparison
        // with s below depends on it.
        Status committed;
        if (!f.failure()) {
            if (c.meanwhile) c.meanwhile(f, dir.path());
            committed = f.commit();
            EXPECT_FALSE(committed.ok());
        }
        ASSERT_TRUE(f.failure());
        EXPECT_EQ(f.failure()->step, c.step) << f.failure()->stepName();
        EXPECT_EQ(f.failure()->error, c.error) << f.failure()->reason();
        // The status names the target and what went wrong, as the callers show it.
        const Status s = f.status();
        EXPECT_EQ(s.code(), StatusCode::Io);
        EXPECT_EQ(s.sysError(), c.error);
        // EISDIR alone does not settle the text: at Create it reads "is a directory", while at
        // Rename it is the reason given after "cannot put in place".
        const std::string what = c.step == AtomicFile::Step::Create ? (c.error == EISDIR ? ": is a directory" : ": cannot create: ")
                                 : c.step == AtomicFile::Step::Rename ? ": cannot put in place: "
                                                                      : ": write error: ";
        EXPECT_EQ(s.message().rfind(target.string() + what, 0), 0u) << s.message();
        if (!committed.ok()) {
            EXPECT_EQ(committed, s);
        }
        EXPECT_TRUE(f.temporaryPath().empty());
        EXPECT_EQ(f.commit(), s);  // a failure stays
        EXPECT_EQ(temporariesIn(dir.path()), 0);  // removed at once, not only when destroyed
    }
    // Read after f is destroyed, so the effect of its destructor is covered as well.
    EXPECT_EQ(readAll(dir / "t"), "old");
}

// A file-size limit as low as this makes a longer write fail with EFBIG (SIGXFSZ ignored).
class FileSizeLimit {
public:
    // Writing past the limit raises SIGXFSZ, which ends the process by default; with the signal
    // ignored, write() returns EFBIG instead.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit low = saved_;
        // Only the soft limit is lowered, because a process without privileges can raise that one
        // back but not the hard limit.
        low.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

INSTANTIATE_TEST_SUITE_P(
    Platform, AtomicFileFailures,
    ::testing::Values(
        FailureCase{"MissingDirectory", [](const fs::path& d, AtomicFileOptions&) { return d / "no" / "t"; }, {},
                    AtomicFile::Step::Create, ENOENT},
        FailureCase{"TargetIsADirectory",
                    [](const fs::path& d, AtomicFileOptions&) {
                        fs::create_directory(d / "sub");
                        return d / "sub";
                    },
                    {}, AtomicFile::Step::Create, EISDIR},
        FailureCase{"FileSizeLimit", [](const fs::path& d, AtomicFileOptions&) { return d / "t"; },
                    [](AtomicFile& f, const fs::path&) {
                        FileSizeLimit limit(4096);
                        // 10000 bytes fit the 65536-byte buffer, so the limit is met only in
                        // flush(): the first system write takes 4096 bytes, and the next one, for
                        // the remaining 5904, fails with EFBIG.
                        EXPECT_TRUE(f.write(std::string(10'000, 'x')).ok());  // buffered
                        EXPECT_FALSE(f.flush().ok());
                    },
                    AtomicFile::Step::Write, EFBIG},
        FailureCase{"LargeWriteOverTheLimit", [](const fs::path& d, AtomicFileOptions&) { return d / "t"; },
                    [](AtomicFile& f, const fs::path&) {
                        FileSizeLimit limit(4096);
                        // 100000 bytes exceed the buffer, so write() itself meets the limit, again
                        // after 4096 bytes.
                        EXPECT_FALSE(f.write(std::string(100'000, 'x')).ok());  // straight to the file
                    },
                    AtomicFile::Step::Write, EFBIG},
        // The rename cannot replace what took the target's place meanwhile.
        FailureCase{"RenameRefused",
                    [](const fs::path& d, AtomicFileOptions&) { return d / "later"; },
                    [](AtomicFile& f, const fs::path& d) {
                        EXPECT_TRUE(f.write(std::string_view("new")).ok());
                        // The directory appears only now, so the constructor's check for one has
                        // passed, and renaming a file onto a directory gives EISDIR.
                        fs::create_directory(d / "later");
                        std::ofstream(d / "later" / "inside") << "x";
                    },
                    AtomicFile::Step::Rename, EISDIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AtomicFile, ANonRegularTargetIsWrittenInPlaceAndAFullDeviceFails) {
    AtomicFileOptions options;
    options.writeNonRegularInPlace = true;
    AtomicFile full("/dev/full", options);
    ASSERT_FALSE(full.failure());
    EXPECT_TRUE(full.inPlace());
    EXPECT_TRUE(full.temporaryPath().empty());
    EXPECT_EQ(full.writePath(), "/dev/full");
    // The four bytes only reach the buffer; the device refuses them when commit() flushes.
    EXPECT_TRUE(full.write(std::string_view("data")).ok());
    EXPECT_FALSE(full.commit().ok());
    ASSERT_TRUE(full.failure());
    EXPECT_EQ(full.failure()->step, AtomicFile::Step::Write);
    EXPECT_EQ(full.failure()->error, ENOSPC);
    EXPECT_EQ(full.status().message(), "/dev/full: write error: No space left on device");

    // In place, commit() skips both the sync and the rename, so the device itself stays where it
    // is.
    AtomicFile null("/dev/null", options);
    EXPECT_TRUE(null.write(std::string_view("data")).ok() && null.commit().ok());
}

TEST(AtomicFile, NotCommittedRemovesTheTemporaryAndAMoveKeepsIt) {
    test::ScratchDir dir;
    const fs::path target = dir / "t";
    {
        AtomicFile f(target);
        ASSERT_TRUE(f.write(std::string_view("abc")).ok());
        AtomicFile moved(std::move(f));  // the temporary now belongs to moved
        EXPECT_TRUE(f.temporaryPath().empty());
        ASSERT_TRUE(fs::exists(moved.temporaryPath()));
        EXPECT_EQ(moved.temporaryPath().filename().string().rfind(".t.tmp-", 0), 0u);
    }
    // The destructor of moved removed the file, as nothing was committed; f had nothing left to
    // remove.
    EXPECT_TRUE(namesIn(dir.path()).empty());

    // A library writing the temporary by name.
    AtomicFileOptions byName;
    byName.writtenByName = true;
    AtomicFile lib(target, byName);
    // The stream truncates the existing temporary rather than replacing it, so the descriptor in
    // lib still refers to the same file for the sync. It closes at the end of the statement,
    // before commit().
    std::ofstream(lib.temporaryPath(), std::ios::binary) << "drawn";
    ASSERT_TRUE(lib.commit().ok());
    EXPECT_EQ(readAll(target), "drawn");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"t"}));
}

}  // namespace
}  // namespace zq
