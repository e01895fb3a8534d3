/*
 * Drives the store against real files in a scratch directory and judges it by the bytes on disk,
 * the directory listing, the file modes and the captured log, besides what the store returns.
 * Since open() hands back a store that is still alive, a test that wants to check the disk first
 * lets its shared_ptr go, by ending a scope or by reset(). Locking between processes is tested
 * with forked children held at a pipe until the parent lets them run. Log captures are set up
 * before the call whose message they look for.
 */
#include "zqecg/platform/JsonFileKeyValueStore.h"

#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/LogCapture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace zq {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class JsonFileKeyValueStoreTest : public ::testing::Test {
protected:
    // Members are initialised in this order and build on one another: dir comes from dirs, and
    // file from dir.
    std::shared_ptr<AppDirectories> dirs = AppDirectories::makeScratch("kvtest");
    fs::path dir = dirs->preferencesDirectory();
    fs::path file = dir / "defaults.json";

    // A file that cannot be opened gives an empty string, just like an empty file, so a missing
    // store shows up as text that does not parse.
    static std::string readAll(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Rewrites the file in place, unlike the store, which renames a new one over it. The temporary
    // stream is closed at the end of the statement, so the text is in the file on return.
    static void writeAll(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // What is in the store's directory besides the lock file, which stays there for good.
    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().ends_with(".lock") == false) out.push_back(e.path());
        // Directory iteration has no fixed order; sorting lets tests compare the result with a
        // literal list.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the
    // zeroed struct gives 0, which does not match 0600.
    static unsigned modeOf(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(JsonFileKeyValueStoreTest, WritesAtomicallyWithMode0600AndReloads) {
    // A looser file left by someone else is tightened by the first write, whatever the umask.
    writeAll(file, R"({"old":"1"})");
    ::chmod(file.c_str(), 0644);
    // With a mask of 0 nothing is filtered out, so a 0600 result can only come from the mode the
    // store asks for.
    const mode_t oldMask = ::umask(0);
    {
        // This scope holds the one reference to the store. After it the registry's weak pointer
        // has expired, and the open() further down has to read the file again.
        auto store = JsonFileKeyValueStore::open(file);
        EXPECT_EQ(store->objectForKey("old"), json("1"));
        store->setObject(json{{"startTime", "1700000000000"}, {"maxhr", "150"}}, "ZQLASTRECORDFILE");
        // The lone byte FF is replaced when the object is dumped to text, so the reloaded string
        // differs from this one after its valid start.
        store->setObject(json("caf\xC3\xA9 \xFF"), "badText");  // invalid UTF-8 must not throw
        store->removeObjectForKey("old");
        store->updateObject("count", [](std::optional<json>& v) { v = json("7"); });
        // Each change above has already been written, so nothing is pending and this returns true
        // without another write.
        EXPECT_TRUE(store->synchronize());
    }
    ::umask(oldMask);

    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.string() + ".lock"), 0600u);
    EXPECT_EQ(entries(), std::vector<fs::path>{file}) << "temporary files left behind";

    auto reloaded = JsonFileKeyValueStore::open(file);
    EXPECT_EQ(reloaded->objectForKey("ZQLASTRECORDFILE"),
              (json{{"startTime", "1700000000000"}, {"maxhr", "150"}}));
    EXPECT_EQ(reloaded->objectForKey("old"), std::nullopt);
    EXPECT_EQ(reloaded->objectForKey("count"), json("7"));
    ASSERT_TRUE(reloaded->objectForKey("badText"));
    // The accented letter takes two bytes in UTF-8, so the valid part is 3 + 2 = 5 bytes; what
    // stands in for the bad byte is not compared.
    EXPECT_EQ(reloaded->objectForKey("badText")->get<std::string>().substr(0, 5), "caf\xC3\xA9");
    // ZQLASTRECORDFILE, badText and count remain; old was removed.
    EXPECT_EQ(reloaded->snapshot().size(), 3u);
}

TEST_F(JsonFileKeyValueStoreTest, DamagedFileIsKeptAsideLoggedAndNeverOverwritten) {
    // Nested 200,000 levels deep: valid JSON, but no store of the kit's dictionaries of text.
    const std::string deep = "{\"ZQSDKUSER\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    // In order: a truncated object, an array, a string, an empty file and the deep one. The first
    // and fourth fail to parse, the second and third parse but are not objects, and the last is
    // turned down by the bracket count at level 65, before the parser runs.
    const std::vector<std::string> damaged = {"{\"ZQSDKUSER\": {\"a\": ", "[1, 2]", "\"text\"", "", deep};
    for (const auto& content : damaged) {
        SCOPED_TRACE("content: " + content.substr(0, 40));
        // Files set aside in the previous round would upset the count of entries below, so each
        // round starts with an empty directory.
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeAll(file, content);

        // The file is loaded inside open(), so the capture has to exist before it.
        LogCapture capture;
        auto store = JsonFileKeyValueStore::open(file);
        EXPECT_TRUE(capture.contains(file.string(), spdlog::level::err));
        EXPECT_TRUE(capture.contains("damaged", spdlog::level::err));
        // Moving the file aside succeeded, so the name is free and the store may still write.
        EXPECT_TRUE(store->persists());
        EXPECT_TRUE(store->snapshot().empty());
        EXPECT_FALSE(fs::exists(file));

        store->setObject(json("v"), "k");
        auto all = entries();
        ASSERT_EQ(all.size(), 2u);
        fs::path aside = all[0] == file ? all[1] : all[0];
        // The rest of the name is a time stamp, so just the prefix is compared.
        EXPECT_EQ(aside.filename().string().rfind("defaults.json.damaged-", 0), 0u) << aside;
        EXPECT_EQ(readAll(aside), content);
        EXPECT_EQ(json::parse(readAll(file)), (json{{"k", "v"}}));
    }
}

TEST_F(JsonFileKeyValueStoreTest, NestingIsBoundedAndValuesAreCopiedWithoutRecursion) {
    // Builds the value from the inside out: nested(2) is [["leaf"]].
    auto nested = [](int levels) {
        json v = "leaf";
        for (int i = 0; i < levels; ++i) {
            json a = json::array();
            // Moving hands the inner levels over as they are; copying would walk all of them
            // again, recursively, at each step.
            a.push_back(std::move(v));
            v = std::move(a);
        }
        return v;
    };
    auto store = JsonFileKeyValueStore::open(file);
    // Brackets inside strings are text, and a value well within the bound is kept whole.
    const json brackets = {{"aux", std::string(500, '[')}, {"list", nested(60)}};
    store->setObject(brackets, "k");
    EXPECT_EQ(store->objectForKey("k"), brackets);
    EXPECT_EQ(json::parse(readAll(file))["k"], brackets);
    // A value far deeper is refused (logged), the store and its file unchanged.
    LogCapture capture;
    // change() refuses the value before it touches pending_, so neither memory nor the file gets
    // the key. The count stops at level 65 instead of walking all 200,000.
    store->setObject(nested(200000), "deep");
    EXPECT_TRUE(capture.contains("nests deeper than", spdlog::level::err));
    EXPECT_FALSE(store->objectForKey("deep"));
    EXPECT_EQ(json::parse(readAll(file)), (json{{"k", brackets}}));
}

TEST_F(JsonFileKeyValueStoreTest, DamagedFileThatCannotBeMovedAsideIsLeftUntouched) {
    // The aside name would exceed the file-name limit, so the rename fails.
    const fs::path longName = dir / std::string(240, 'd');
    writeAll(longName, "{broken");
    LogCapture capture;
    auto store = JsonFileKeyValueStore::open(longName);
    EXPECT_TRUE(capture.contains("could not be moved aside", spdlog::level::err));
    EXPECT_FALSE(store->persists());

    store->setObject(json("v"), "k");
    // The value lives in pending_ and is laid over the empty object, so it can be read although it
    // is never written.
    EXPECT_EQ(store->objectForKey("k"), json("v"));
    EXPECT_FALSE(store->synchronize());
    EXPECT_EQ(readAll(longName), "{broken");
    EXPECT_EQ(entries(), std::vector<fs::path>{longName});
}

TEST_F(JsonFileKeyValueStoreTest, FailedWriteIsLoggedKeptInMemoryAndRetried) {
    const fs::path blocked = dir / "sub";
    writeAll(blocked, "a file where the store's directory should be");
    // The parent path is no directory, so the constructor returns before it locks or reads
    // anything. The store still counts as able to persist, which is what makes the later retry
    // possible.
    auto store = JsonFileKeyValueStore::open(blocked / "defaults.json");

    LogCapture capture;
    store->setObject(json("1"), "k");
    EXPECT_TRUE(capture.contains("user defaults", spdlog::level::err));
    EXPECT_EQ(store->objectForKey("k"), json("1"));
    EXPECT_FALSE(store->synchronize());

    // With the obstacle gone, synchronize() creates the directory, takes the lock, finds no file
    // to read and writes the pending change.
    fs::remove(blocked);
    EXPECT_TRUE(store->synchronize());
    EXPECT_EQ(json::parse(readAll(blocked / "defaults.json")), (json{{"k", "1"}}));
}

TEST_F(JsonFileKeyValueStoreTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4, kPerThread = 25;
    {
        auto store = JsonFileKeyValueStore::open(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&store, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    store->setObject(json(std::to_string(i)), "t" + std::to_string(t) + "-" + std::to_string(i));
                    // The callback runs with the store's mutex held, so reading and adding one
                    // cannot interleave with another thread. It must not call the store itself, as
                    // that mutex is not recursive.
                    store->updateObject("counter", [](std::optional<json>& v) {
                        v = json(v ? v->get<int>() + 1 : 1);
                    });
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    auto reloaded = JsonFileKeyValueStore::open(file);
    // 4 threads with 25 keys each make 100, plus the counter: 101.
    EXPECT_EQ(reloaded->snapshot().size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
    EXPECT_EQ(reloaded->objectForKey("counter"), json(kThreads * kPerThread));
    EXPECT_EQ(reloaded->objectForKey("t3-24"), json("24"));
    EXPECT_EQ(entries(), std::vector<fs::path>{file});
}

TEST_F(JsonFileKeyValueStoreTest, ReaderOfTheFileNeverSeesAPartialWrite) {
    auto store = JsonFileKeyValueStore::open(file);
    // Written before the reader starts; otherwise a read of the missing file would be counted as
    // partial.
    store->setObject(json(std::string(200'000, 'a')), "big");
    std::atomic<bool> done{false};
    // Plain ints will do: the reader thread alone changes them, and they are looked at after
    // join().
    int partial = 0, reads = 0;
    std::thread reader([&] {
        while (!done) {
            const std::string text = readAll(file);
            auto parsed = json::parse(text, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("big")) ++partial;
            ++reads;
        }
    });
    // Length and letter change with each write, from 200,000 to 239,000 characters, so a mix of
    // two versions would not pass for a whole one.
    for (int i = 0; i < 40; ++i) store->setObject(json(std::string(200'000 + i * 1000, 'a' + i % 26)), "big");
    done = true;
    reader.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(partial, 0);
}

// Runs fn in a child process once release() is called; the child ends with _exit(0) when fn
// returns. Real processes, so the store's cross-process locking is what is tested.
class ChildProcesses {
public:
    ChildProcesses() { EXPECT_EQ(::pipe(gate_), 0); }
    // Children that loop forever have to be killed before waitpid, or it would never return. Those
    // already reaped by wait() are no longer in pids_, so a process number that has been reused is
    // not signalled.
    ~ChildProcesses() {
        release();
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    pid_t spawn(const std::function<void()>& fn) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate_[1]);
            // No byte is ever sent: read returns 0 once all write ends of the pipe are closed.
            // That is why the child closes its own copy first; holding it would keep the pipe open
            // for itself and its siblings.
            char c;
            while (::read(gate_[0], &c, 1) < 0 && errno == EINTR) {
            }
            // The _exit that follows keeps the child from returning into the test runner and from
            // running exit handlers inherited from the parent.
            fn();
            ::_exit(0);
        }
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }
    // Lets every child start at once.
    void release() {
        // May be called more than once, as the destructor does after a test's own call; the
        // descriptor is closed the first time.
        if (gate_[1] >= 0) ::close(gate_[1]);
        gate_[1] = -1;
    }
    // Exit status of pid, after it has ended (-1 when it did not exit normally).
    int wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::erase(pids_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill(pid_t pid) {
        ::kill(pid, SIGKILL);
        wait(pid);
    }

private:
    int gate_[2] = {-1, -1};
    std::vector<pid_t> pids_;
};

bool isTemporary(const fs::path& p) { return p.filename().string().find(".tmp-") != std::string::npos; }

TEST_F(JsonFileKeyValueStoreTest, TwoProcessesUpdatingOneStoreLoseNothing) {
    constexpr int kPerProcess = 100;
    auto parent = JsonFileKeyValueStore::open(file);
    // This write also opens the lock file, so the children inherit a lock descriptor they have to
    // replace. If they kept it, both would share one flock and not exclude each other.
    parent->setObject(json("kept"), "parent");
    ChildProcesses children;
    std::vector<pid_t> pids;
    for (int p = 0; p < 2; ++p) {
        pids.push_back(children.spawn([this, p] {
            // The parent's store, inherited through fork: it must lock on its own.
            auto store = JsonFileKeyValueStore::open(file);
            for (int i = 0; i < kPerProcess; ++i) {
                store->updateObject("counter", [](std::optional<json>& v) {
                    // The count is kept as text: a missing value becomes "1", and 100 updates from
                    // each of two children end at "200".
                    v = json(std::to_string(v ? std::stoi(v->get<std::string>()) + 1 : 1));
                });
                store->setObject(json(std::to_string(i)), "child" + std::to_string(p));
            }
        }));
        ASSERT_GT(pids.back(), 0);
    }
    children.release();
    for (pid_t pid : pids) EXPECT_EQ(children.wait(pid), 0);

    // The parent's store sees what the others committed without being opened again.
    EXPECT_EQ(parent->objectForKey("counter"), json(std::to_string(2 * kPerProcess)));
    EXPECT_EQ(parent->objectForKey("child0"), json(std::to_string(kPerProcess - 1)));
    EXPECT_EQ(parent->objectForKey("child1"), json(std::to_string(kPerProcess - 1)));
    EXPECT_EQ(parent->objectForKey("parent"), json("kept"));
    // The parent writes on top of what the children left; starting from its older values would set
    // the counter back.
    parent->setObject(json("after"), "parent");
    EXPECT_EQ(json::parse(readAll(file)).value("counter", ""), std::to_string(2 * kPerProcess));
}

TEST_F(JsonFileKeyValueStoreTest, WriterKilledMidWriteLeavesTheOldOrNewFileAndNoTemporary) {
    constexpr std::size_t kBig = 1 << 20;  // long enough to write that the kill lands inside
    int roundsWithTemporary = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildProcesses children;
        const pid_t pid = children.spawn([this] {
            auto store = JsonFileKeyValueStore::open(file);
            for (int i = 0;; ++i)
                store->setObject(json{{"n", i}, {"data", std::string(kBig, char('a' + i % 26))}}, "big");
        });
        ASSERT_GT(pid, 0);
        children.release();
        // Kill it while one of its temporaries exists, i.e. in the middle of a write.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool sawTemporary = false;
        // Waiting for the file as well as a temporary means one write has been committed, so there
        // is a whole version to find after the kill, in the first round too.
        while (!sawTemporary && std::chrono::steady_clock::now() < deadline) {
            for (const auto& p : entries())
                if (isTemporary(p) && fs::exists(file)) sawTemporary = true;
        }
        // Also reaps the child, so its lock is released by the time the store is opened below.
        children.kill(pid);
        ASSERT_TRUE(sawTemporary);
        // The write may finish between the sighting and the kill, so a round can leave no
        // temporary; the check after the loop asks for at least one over all rounds.
        for (const auto& p : entries()) roundsWithTemporary += isTemporary(p) ? 1 : 0;

        auto reopened = JsonFileKeyValueStore::open(file);
        for (const auto& p : entries()) {
            EXPECT_FALSE(isTemporary(p)) << p;
            EXPECT_EQ(p.filename().string().find("damaged"), std::string::npos) << p;
        }
        const auto big = reopened->objectForKey("big");
        ASSERT_TRUE(big && big->is_object());
        const std::string data = big->value("data", "");
        // The number and the data were stored together, so they must agree: n = 27 calls for 'b'.
        // A missing n gives -1 and the character before 'a', which the writer never uses.
        const char expected = char('a' + big->value("n", -1) % 26);
        EXPECT_EQ(data.size(), kBig);
        EXPECT_EQ(data.find_first_not_of(expected), std::string::npos);
    }
    EXPECT_GT(roundsWithTemporary, 0) << "no kill landed inside a write";
}

TEST_F(JsonFileKeyValueStoreTest, OpeningWaitsForALiveWriterAndLeavesOtherFilesAlone) {
    // Another process in the middle of a write: it holds the lock and its temporary exists.
    // The opener must wait for it rather than take the temporary for a dead writer's.
    writeAll(file, R"({"v":"old"})");
    // Cleanup looks for names starting with ".defaults.json.tmp-", so this one has to survive.
    const fs::path unrelated = dir / ".other.json.tmp-1-0";
    writeAll(unrelated, "another store's");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ChildProcesses children;
    const pid_t pid = children.spawn([&] {
        // Locks by hand instead of through a store, so that it can pause between writing the
        // temporary and renaming it.
        const int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        const fs::path temp = dir / (".defaults.json.tmp-" + std::to_string(::getpid()) + "-0");
        writeAll(temp, R"({"v":"new"})");
        (void)!::write(ready[1], "x", 1);
        ::usleep(300'000);
        ::_exit(::rename(temp.c_str(), file.c_str()) == 0 ? 0 : 3);
    });
    ASSERT_GT(pid, 0);
    children.release();
    char c;
    // Blocks until the child holds the lock and its temporary exists, so the open below falls into
    // the pause.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    auto store = JsonFileKeyValueStore::open(file);
    // Had the opener deleted the temporary, the rename would have failed and the child would have
    // ended with 3.
    EXPECT_EQ(children.wait(pid), 0) << "the writer's temporary was taken away";
    EXPECT_EQ(store->objectForKey("v"), json("new"));
    EXPECT_EQ(entries(), (std::vector<fs::path>{unrelated, file}));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(JsonFileKeyValueStoreTest, OneStorePerFileWhateverThePathSpelling) {
    fs::create_directories(dir / "sub");
    // The link points back at its own directory, so both spellings below resolve to the same
    // canonical path.
    fs::create_directory_symlink(dir, dir / "link");
    auto store = JsonFileKeyValueStore::open(file);
    for (const fs::path& spelling : {dir / "sub" / ".." / "defaults.json", dir / "link" / "defaults.json"})
        EXPECT_EQ(JsonFileKeyValueStore::open(spelling), store) << spelling;
    store->setObject(json("1"), "k");

    // Once nobody holds it, opening again reads the file afresh.
    store.reset();
    writeAll(file, R"({"k":"edited"})");
    EXPECT_EQ(JsonFileKeyValueStore::open(file)->objectForKey("k"), json("edited"));
}

TEST_F(JsonFileKeyValueStoreTest, FileDamagedLaterIsMovedAsideByTheNextWriterKeepingTheValues) {
    auto store = JsonFileKeyValueStore::open(file);
    store->setObject(json("1"), "a");
    // Someone else replaces the file with garbage.
    writeAll(dir / "garbage", "{broken");
    // The rename brings in another inode, so the identity check notices the change at the next
    // read.
    fs::rename(dir / "garbage", file);

    LogCapture capture;
    EXPECT_EQ(store->objectForKey("a"), json("1"));  // reads keep the last sound values
    EXPECT_TRUE(capture.contains("keeping the values", spdlog::level::warn));
    // The writer moves the garbage aside and puts the values read earlier back among the pending
    // changes, which is how a returns to the file together with b.
    store->setObject(json("2"), "b");
    EXPECT_TRUE(capture.contains("damaged", spdlog::level::err));

    const auto all = entries();
    ASSERT_EQ(all.size(), 2u);
    const fs::path aside = all[0] == file ? all[1] : all[0];
    EXPECT_EQ(readAll(aside), "{broken");
    EXPECT_EQ(json::parse(readAll(file)), (json{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace zq
