// Cost of the platform services the kit calls most: a user-defaults read (one stat when no
// other process wrote), a read after another process replaced the file, a durable write, and
// calls through the real run loop.
#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/AsioRunLoop.h"
#include "zqecg/platform/JsonFileKeyValueStore.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {
using nlohmann::json;

// A defaults file of the usual shape: the user dictionary, the last record and a few pending
// reports.
json typicalDefaults() {
    std::string pending;
    for (int i = 0; i < 20; ++i)
        pending += std::string(i ? "," : "") + R"({"fileName":"record-)" + std::to_string(i) +
                   R"(","md5":")" + std::string(32, 'a') + R"("})";
    return json::parse(R"({"ZQSDKUSER":{"user1":{"height":"170","weight":"65","age":"25"}},)"
                       R"("ZQLASTRECORDFILE":{"startTime":"1700000000000","duration":"3600"},)"
                       R"("ZQUNLOADFILE":[)" + pending + "]}");
}

void fill(zq::JsonFileKeyValueStore& store) {
    const json all = typicalDefaults();
    for (auto it = all.begin(); it != all.end(); ++it) store.setObject(*it, it.key());
}

void BM_DefaultsReadUnchanged(benchmark::State& state) {
    auto dirs = zq::AppDirectories::makeScratch("bench");
    auto store = zq::JsonFileKeyValueStore::open(dirs->preferencesDirectory() / "defaults.json");
    fill(*store);
    for (auto _ : state) benchmark::DoNotOptimize(store->objectForKey("ZQLASTRECORDFILE"));
}
BENCHMARK(BM_DefaultsReadUnchanged);

void BM_DefaultsReadAfterOtherWriter(benchmark::State& state) {
    auto dirs = zq::AppDirectories::makeScratch("bench");
    const auto file = dirs->preferencesDirectory() / "defaults.json";
    const std::string text = typicalDefaults().dump(2);
    auto store = zq::JsonFileKeyValueStore::open(file);
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::ofstream(file.string() + ".new") << text;
        }
        std::filesystem::rename(file.string() + ".new", file);  // what another process's write does
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->objectForKey("ZQLASTRECORDFILE"));
    }
}
BENCHMARK(BM_DefaultsReadAfterOtherWriter);

void BM_DefaultsDurableWrite(benchmark::State& state) {
    auto dirs = zq::AppDirectories::makeScratch("bench");
    auto store = zq::JsonFileKeyValueStore::open(dirs->preferencesDirectory() / "defaults.json");
    fill(*store);
    int i = 0;
    for (auto _ : state) store->setObject(json(std::to_string(i++)), "counter");
}
BENCHMARK(BM_DefaultsDurableWrite)->Unit(benchmark::kMillisecond);

void BM_AsioRunLoopPosts(benchmark::State& state) {
    zq::AsioRunLoop loop;
    constexpr int kCalls = 10'000;
    for (auto _ : state) {
        int ran = 0;
        for (int i = 0; i < kCalls; ++i) loop.post([&] { ++ran; });
        loop.post([&] { loop.stop(); });
        loop.run();
        benchmark::DoNotOptimize(ran);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_AsioRunLoopPosts)->Unit(benchmark::kMillisecond);

}  // namespace
