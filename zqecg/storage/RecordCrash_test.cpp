// Crash safety of a recording, with real child processes: a child records a simulated session
// (the processor, the file manager, the summary in a JSON user-defaults file) and reports each
// notification over a pipe once its write has returned; the parent kills it with SIGKILL at a
// random moment and checks what is left on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/TestSupport.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/JsonFileKeyValueStore.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/sim/SessionSimulator.h"
#include "zqecg/storage/LastRecordSummary.h"
#include "zqecg/storage/RecordFileReader.h"
#include "zqecg/storage/ZqFileManager.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ::_exit(3);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Passes each notification on to the file manager, then reports it (length byte, bytes).
struct ReportingSink : RecordDataSink {
    std::shared_ptr<ZqFileManager> files;
    int reportFd = -1;
    void writeData(std::span<const std::uint8_t> bytes) override {
        files->writeData(bytes);
        std::uint8_t msg[1 + 255];
        msg[0] = static_cast<std::uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), msg + 1);
        writeAll(reportFd, msg, 1 + bytes.size());
    }
    std::string fileName() override { return files->fileName(); }
    void endRecord() override { files->endRecord(); }
};

struct Home {
    fs::path root;
    std::shared_ptr<AppDirectories> dirs() const {
        return std::make_shared<AppDirectories>(
            AppDirectoriesOptions{"zqecg", root / "Documents", root / "tmp", root / "Preferences"});
    }
    fs::path defaults() const { return root / "Preferences" / "defaults.json"; }
    fs::path record() const { return root / "Documents" / "crash.bin"; }
};

// The child: recordings of 100 to 300 notifications under one name, one after another, each
// with the summary keys the facade and the processor write, until it is killed.
[[noreturn]] void recordUntilKilled(const Home& home, int reportFd, std::uint64_t seed) {
    setLogSink(LogHandler([](spdlog::level::level_enum, std::string_view) {}));
    auto dirs = home.dirs();
    auto store = JsonFileKeyValueStore::open(home.defaults());
    auto sink = std::make_shared<ReportingSink>();
    sink->files = std::make_shared<ZqFileManager>(dirs, std::make_shared<SystemClock>());
    sink->reportFd = reportFd;
    ZqBleProcessor processor(std::make_shared<ZqBleQueues>());
    processor.setUserDefaults(store);
    processor.setRecordSink(sink);
    processor.setHeartRate(70);  // the record gate open from the first notification
    std::mt19937_64 rng(seed);
    for (std::uint64_t round = 0;; ++round) {
        sim::SessionOptions o;
        o.motion.segments = sim::parseScenario("walk:60@110,stand:30");
        o.motion.seed = seed + round;
        o.shortNotificationEvery = 0.7;  // many 45-byte notifications
        sim::SessionSimulator session(o);
        while (!session.done()) {
            sink->files->setFileName("crash");
            updateLastRecordSummary(*store, [](nlohmann::json& s) { s["startTime"] = "1700000000000"; });
            processor.startRecord();
            const int n = 100 + static_cast<int>(rng() % 200);
            for (int i = 0; i < n && !session.done(); ++i) processor.processBleData(session.nextNotification());
            updateLastRecordSummary(*store, [n](nlohmann::json& s) { s["recordCount"] = std::to_string(n); });
            processor.endRecord();
        }
    }
}

using test::fileBytes;

TEST(RecordCrash, KilledAtRandomMomentsLeavesEveryReturnedWriteAndAWholeSummary) {
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 25; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        test::ScratchDir dir;
        const Home home{dir.path()};
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            recordUntilKilled(home, fds[1], static_cast<std::uint64_t>(trial) + 1);
        }
        ::close(fds[1]);
        // Once it records, let it go on for 0 to 300 ms, reading its reports meanwhile, then kill it.
        Bytes reports;
        std::uint8_t buf[65536];
        if (const ssize_t got = ::read(fds[0], buf, sizeof buf); got > 0) reports.insert(reports.end(), buf, buf + got);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 300);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got > 0) reports.insert(reports.end(), buf, buf + got);
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
        ::fcntl(fds[0], F_SETFL, 0);
        for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) reports.insert(reports.end(), buf, buf + got);
        ::close(fds[0]);

        // The notifications whose write had returned, in order.
        Bytes written;
        std::vector<DeviceFrame> frames;
        for (std::size_t i = 0; i < reports.size();) {
            const std::size_t n = reports[i];
            ASSERT_LE(i + 1 + n, reports.size()) << "a report cut short";
            written.insert(written.end(), reports.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           reports.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
            if (n == 64) {
                DeviceFrame f;
                std::copy_n(reports.begin() + static_cast<std::ptrdiff_t>(i + 1), 64, f.begin());
                frames.push_back(f);
            }
            i += 1 + n;
        }
        ASSERT_GT(frames.size(), 0u);

        // The file holds all of them, and at most the one notification being written besides.
        const Bytes file = fileBytes(home.record());
        ASSERT_GE(file.size(), written.size());
        EXPECT_LE(file.size() - written.size(), 64u);
        EXPECT_TRUE(std::equal(written.begin(), written.end(), file.begin()));

        // Read back, every frame is there in order, 45-byte notifications between them or not.
        RecordFileReader reader(home.record());
        std::size_t k = 0;
        for (DeviceFrame f; reader.next(f);) {
            if (k < frames.size()) {
                EXPECT_EQ(f, frames[k]) << "frame " << k;
            }
            ++k;
        }
        EXPECT_GE(k, frames.size());
        EXPECT_LE(k, frames.size() + 1);

        // The summary store is one whole version: it loads without being set aside.
        auto opened = JsonFileKeyValueStore::open(home.defaults());
        JsonFileKeyValueStore& store = *opened;
        EXPECT_TRUE(store.persists());
        for (const auto& e : fs::directory_iterator(home.defaults().parent_path()))
            EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
        if (auto summary = store.objectForKey(userdefaults::kLastRecordFile)) {
            ASSERT_TRUE(summary->is_object());
            for (const auto& [key, value] : summary->items()) EXPECT_TRUE(value.is_string()) << key;
            EXPECT_EQ(summary->value("startTime", ""), "1700000000000");
        }
    }
}

TEST(RecordCrash, FileSizeLimitIsLoggedTheSessionGoesOnAndNoHalfSummaryIsStored) {
    test::ScratchDir dir;
    const Home home{dir.path()};
    // A user-defaults file bigger than the limit, so writing the summary fails too.
    fs::create_directories(home.defaults().parent_path());
    const nlohmann::json before{{"ZQSDKUSER", {{"someone", std::string(3000, 'x')}}}};
    { std::ofstream(home.defaults()) << before.dump(); }
    const fs::path logFile = dir / "child.log";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{64 * 40 + 10, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        setLogSink(LogHandler([logFd](spdlog::level::level_enum, std::string_view m) {
            if (m.size() > 500) m = m.substr(0, 500);  // stays below the limit
            std::string line(m);
            line += '\n';
            (void)!::write(logFd, line.data(), line.size());
        }));
        auto store = JsonFileKeyValueStore::open(home.defaults());
        auto files = std::make_shared<ZqFileManager>(home.dirs(), std::make_shared<SystemClock>());
        ZqBleProcessor processor(std::make_shared<ZqBleQueues>());
        processor.setUserDefaults(store);
        processor.setRecordSink(files);
        files->setFileName("crash");
        sim::SessionOptions o;
        o.motion.segments = sim::parseScenario("walk:20@100");
        o.shortNotificationEvery = 0;
        sim::SessionSimulator session(o);
        processor.startRecord();
        long results = 0;
        auto delegate = std::make_shared<ZqBleDelegate>();
        delegate->fetchCalResult = [&](const ZQResult&) { ++results; };
        processor.setDelegate(delegate);
        while (!session.done()) processor.processBleData(session.nextNotification());
        processor.endRecord();
        ::_exit(results > 40 ? 0 : 4);  // the session went on to its end
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::ifstream logIn(logFile);
    const std::string logText((std::istreambuf_iterator<char>(logIn)), {});
    EXPECT_NE(logText.find("cannot write"), std::string::npos) << logText;
    // The record so far stays readable: whole frames, all of them.
    EXPECT_EQ(fs::file_size(home.record()), 64u * 40);
    RecordFileReader reader(home.record());
    for (DeviceFrame f; reader.next(f);) {}
    EXPECT_TRUE(reader.report().clean());
    EXPECT_EQ(reader.report().frames, 40u);
    // The summary could not be written: the file is the old one, whole.
    std::ifstream defaultsIn(home.defaults());
    EXPECT_TRUE(nlohmann::json::parse(defaultsIn) == before) << "the user defaults changed";
}

}  // namespace
}  // namespace zq
