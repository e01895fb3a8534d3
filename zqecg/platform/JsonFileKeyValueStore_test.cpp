#include "zqecg/platform/JsonFileKeyValueStore.h"

#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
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
    std::shared_ptr<AppDirectories> dirs = AppDirectories::makeScratch("kvtest");
    fs::path dir = dirs->preferencesDirectory();
    fs::path file = dir / "defaults.json";

    static std::string readAll(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void writeAll(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
        return out;
    }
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
    const mode_t oldMask = ::umask(0);
    {
        JsonFileKeyValueStore store(file);
        EXPECT_EQ(store.objectForKey("old"), json("1"));
        store.setObject(json{{"startTime", "1700000000000"}, {"maxhr", "150"}}, "ZQLASTRECORDFILE");
        store.setObject(json("caf\xC3\xA9 \xFF"), "badText");  // invalid UTF-8 must not throw
        store.removeObjectForKey("old");
        store.updateObject("count", [](std::optional<json>& v) { v = json("7"); });
        EXPECT_TRUE(store.synchronize());
    }
    ::umask(oldMask);

    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(entries(), std::vector<fs::path>{file}) << "temporary files left behind";

    JsonFileKeyValueStore reloaded(file);
    EXPECT_EQ(reloaded.objectForKey("ZQLASTRECORDFILE"),
              (json{{"startTime", "1700000000000"}, {"maxhr", "150"}}));
    EXPECT_EQ(reloaded.objectForKey("old"), std::nullopt);
    EXPECT_EQ(reloaded.objectForKey("count"), json("7"));
    ASSERT_TRUE(reloaded.objectForKey("badText"));
    EXPECT_EQ(reloaded.objectForKey("badText")->get<std::string>().substr(0, 5), "caf\xC3\xA9");
    EXPECT_EQ(reloaded.snapshot().size(), 3u);
}

TEST_F(JsonFileKeyValueStoreTest, DamagedFileIsKeptAsideLoggedAndNeverOverwritten) {
    const std::vector<std::string> damaged = {"{\"ZQSDKUSER\": {\"a\": ", "[1, 2]", "\"text\"", ""};
    for (const auto& content : damaged) {
        SCOPED_TRACE("content: " + content);
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeAll(file, content);

        LogCapture capture;
        JsonFileKeyValueStore store(file);
        EXPECT_TRUE(capture.contains(file.string(), spdlog::level::err));
        EXPECT_TRUE(capture.contains("damaged", spdlog::level::err));
        EXPECT_TRUE(store.persists());
        EXPECT_TRUE(store.snapshot().empty());
        EXPECT_FALSE(fs::exists(file));

        store.setObject(json("v"), "k");
        auto all = entries();
        ASSERT_EQ(all.size(), 2u);
        fs::path aside = all[0] == file ? all[1] : all[0];
        EXPECT_EQ(aside.filename().string().rfind("defaults.json.damaged-", 0), 0u) << aside;
        EXPECT_EQ(readAll(aside), content);
        EXPECT_EQ(JsonFileKeyValueStore(file).objectForKey("k"), json("v"));
    }
}

TEST_F(JsonFileKeyValueStoreTest, DamagedFileThatCannotBeMovedAsideIsLeftUntouched) {
    // The aside name would exceed the file-name limit, so the rename fails.
    const fs::path longName = dir / std::string(240, 'd');
    writeAll(longName, "{broken");
    LogCapture capture;
    JsonFileKeyValueStore store(longName);
    EXPECT_TRUE(capture.contains("could not be moved aside", spdlog::level::err));
    EXPECT_FALSE(store.persists());

    store.setObject(json("v"), "k");
    EXPECT_EQ(store.objectForKey("k"), json("v"));
    EXPECT_FALSE(store.synchronize());
    EXPECT_EQ(readAll(longName), "{broken");
    EXPECT_EQ(entries(), std::vector<fs::path>{longName});
}

TEST_F(JsonFileKeyValueStoreTest, FailedWriteIsLoggedKeptInMemoryAndRetried) {
    const fs::path blocked = dir / "sub";
    writeAll(blocked, "a file where the store's directory should be");
    JsonFileKeyValueStore store(blocked / "defaults.json");

    LogCapture capture;
    store.setObject(json("1"), "k");
    EXPECT_TRUE(capture.contains("user defaults", spdlog::level::err));
    EXPECT_EQ(store.objectForKey("k"), json("1"));
    EXPECT_FALSE(store.synchronize());

    fs::remove(blocked);
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(JsonFileKeyValueStore(blocked / "defaults.json").objectForKey("k"), json("1"));
}

TEST_F(JsonFileKeyValueStoreTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4, kPerThread = 25;
    {
        JsonFileKeyValueStore store(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&store, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    store.setObject(json(std::to_string(i)), "t" + std::to_string(t) + "-" + std::to_string(i));
                    store.updateObject("counter", [](std::optional<json>& v) {
                        v = json(v ? v->get<int>() + 1 : 1);
                    });
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    JsonFileKeyValueStore reloaded(file);
    EXPECT_EQ(reloaded.snapshot().size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
    EXPECT_EQ(reloaded.objectForKey("counter"), json(kThreads * kPerThread));
    EXPECT_EQ(reloaded.objectForKey("t3-24"), json("24"));
    EXPECT_EQ(entries(), std::vector<fs::path>{file});
}

TEST_F(JsonFileKeyValueStoreTest, ReaderOfTheFileNeverSeesAPartialWrite) {
    JsonFileKeyValueStore store(file);
    store.setObject(json(std::string(200'000, 'a')), "big");
    std::atomic<bool> done{false};
    int partial = 0, reads = 0;
    std::thread reader([&] {
        while (!done) {
            const std::string text = readAll(file);
            auto parsed = json::parse(text, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("big")) ++partial;
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i) store.setObject(json(std::string(200'000 + i * 1000, 'a' + i % 26)), "big");
    done = true;
    reader.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(partial, 0);
}

}  // namespace
}  // namespace zq
