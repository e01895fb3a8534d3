// The uploader against a local object store and report service.
#include "zqecg/upload/ZQOSSProcessor.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/LocalHttpServers.h"
#include "tests/support/TestSupport.h"
#include "zqecg/platform/JsonFileKeyValueStore.h"
#include "zqecg/platform/LogCapture.h"
#include "zqecg/platform/ManualRunLoop.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/storage/ZqFileManager.h"
#include "zqecg/upload/ZqEncryption.h"

namespace zq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKeyId = "LTAI5tLocalKey16";
constexpr const char* kSecret = "LocalSecretLocalSecretLocal123";
constexpr const char* kAppId = "app-identifier-0042";
constexpr const char* kBucket = "ra-vuz-ivavovov";

// The one entry of a zip held in memory: (name, bytes).
std::pair<std::string, std::string> unzipOne(const std::string& zipBytes, const fs::path& scratch) {
    const fs::path p = scratch / "check.zip";
    std::ofstream(p, std::ios::binary) << zipBytes;
    unzFile uf = unzOpen64(p.c_str());
    if (!uf) return {};
    std::pair<std::string, std::string> out;
    if (unzGoToFirstFile(uf) != UNZ_OK) {
        unzClose(uf);
        return {};
    }
    char name[256] = {0};
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    out.first = name;
    unzOpenCurrentFile(uf);
    char buf[8192];
    for (int n; (n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0;) out.second.append(buf, static_cast<std::size_t>(n));
    unzCloseCurrentFile(uf);
    EXPECT_NE(unzGoToNextFile(uf), UNZ_OK) << "more than one entry";
    unzClose(uf);
    return out;
}

std::string logText(const LogCapture& log) {
    std::string all;
    for (const auto& e : log.entries()) all += e.message + "\n";
    return all;
}

struct UploadKit {
    // The object store and the report service speak https with these identities when given.
    explicit UploadKit(const test::TlsIdentity* ossTls = nullptr, const test::TlsIdentity* serviceTls = nullptr)
        : oss(kKeyId, kSecret, ossTls), service(serviceTls) {}

    test::ScratchDir dir;
    std::shared_ptr<AppDirectories> dirs = std::make_shared<AppDirectories>(
        AppDirectoriesOptions{.appName = "zqecg",
                              .documents = dir / "Documents",
                              .temporary = dir / "tmp",
                              .preferences = dir / "Preferences"},
        [](const char*) { return std::optional<std::string>(); });
    std::shared_ptr<KeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
    std::shared_ptr<RunLoop> worker = Platform::makeWorker();
    test::LocalObjectStore oss;
    test::LocalReportService service;

    ZQUploadSettings settings() const {
        ZQUploadSettings s;
        s.endpoint = oss.url();
        s.accessKeyId = kKeyId;
        s.accessKeySecret = kSecret;
        s.serviceBaseURL = service.url() + "/";
        s.requestTimeout = 1s;  // the stalled-server test waits this long, not 30 s
        return s;
    }
    std::unique_ptr<ZQOSSProcessor> make(std::optional<ZQUploadSettings> s = std::nullopt, bool withSettings = true) {
        auto p = std::make_unique<ZQOSSProcessor>(ZQOSSProcessor::Services{store, dirs, clock, makeCurlHttpClient(worker), worker});
        p->setIdentityProvider([] { return ZQUploadIdentity{kAppId, "zhang3"}; });
        p->setRetryBackoff(1h, 1h);  // tests start every chain themselves
        if (withSettings) p->setSettings(s ? *s : settings());
        p->waitUntilIdle();
        return p;
    }
    // documents/NAME.bin with 64-byte frames whose bytes depend on the name.
    fs::path writeRecord(const std::string& name, int frames = 500) {
        std::string bytes;
        for (int f = 0; f < frames; ++f)
            for (int i = 0; i < 64; ++i) bytes += static_cast<char>((f * 31 + i * 7 + name.size() * 13 + name.back()) & 0xff);
        const fs::path p = dirs->documentsDirectory() / (name + ".bin");
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void setSummary(const std::string& name, std::int64_t start, std::int64_t seconds) {
        store->setObject({{"fileName", name}, {"startTime", std::to_string(start)},
                          {"recordCount", std::to_string(seconds)}, {"minhr", "52"}, {"maxhr", "141"},
                          {"avghr", "77"}, {"realWalkDis", "1234"}},
                         userdefaults::kLastRecordFile);
    }
    nlohmann::json pendingReports() const {
        return store->objectForKey(userdefaults::kUnloadFile).value_or(nlohmann::json::object());
    }
    nlohmann::json pendingUploads() const {
        return store->objectForKey(userdefaults::kUnuploadObject).value_or(nlohmann::json::object());
    }
    std::size_t archivesInTmp() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dirs->temporaryDirectory()))
            if (e.path().extension() == ".zip") ++n;
        return n;
    }
};

TEST(ZQOSSProcessor, RecordIsArchivedStoredAndReported) {
    UploadKit kit;
    auto up = kit.make();
    const fs::path record = kit.writeRecord("20231114221320");
    kit.setSummary("20231114221320", 1'700'000'000'000, 60);
    up->uploadObjectAsyncWithFilePath(record, "20231114221320");
    up->waitUntilIdle();

    // The archive name: first ten hex digits of MD5(user name + record name + now in ms + the
    // record's content MD5).
    const auto content = ZqEncryption::md5OfFile(record);
    ASSERT_TRUE(content);
    const std::string name =
        ZqEncryption::stringToMD5(std::string("zhang3") + "20231114221320" + "1700000000000" +
                                  ZqEncryption::hex(std::string_view(reinterpret_cast<const char*>(content->data()), 16)))
            ->substr(0, 10);
    const auto objects = kit.oss.objects();
    ASSERT_EQ(objects.size(), 1u) << (kit.oss.rejections().empty() ? "" : kit.oss.rejections()[0]);
    const auto& object = objects.at(std::string(kBucket) + "/" + name);
    const auto [entry, bytes] = unzipOne(object.body, kit.dir.path());
    EXPECT_EQ(entry, name);
    EXPECT_TRUE(bytes == UploadKit::contents(record));
    EXPECT_TRUE(std::regex_match(object.headers.at("x-oss-meta-lastmodify"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(object.headers.at("content-type"), "application/zip");

    const auto received = kit.service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].contentType, "application/json");
    EXPECT_EQ(received[0].body, received[0].report.dump(2));  // ConFunc's JSON text: indent 2
    EXPECT_EQ(received[0].report, (nlohmann::json{{"fileName", name}, {"secureKey", kAppId}, {"username", "zhang3"},
                                                  {"startTime", 1'700'000'000'000}, {"endTime", 1'700'000'060'000},
                                                  {"minHr", 52}, {"maxHr", 141}, {"avgHr", 77}, {"stepNumber", 1234}}));
    EXPECT_TRUE(kit.pendingReports().empty());
    EXPECT_TRUE(kit.pendingUploads().empty());
    EXPECT_EQ(kit.archivesInTmp(), 0u);  // deleted once stored
    EXPECT_TRUE(fs::exists(record));     // the record itself stays
}

TEST(ZQOSSProcessor, ArchiveNameChangesWithTheSecondAndDropsBin) {
    UploadKit kit;
    auto up = kit.make();
    const std::string a = up->md5ZipName("zhang3", "rec.bin");
    EXPECT_EQ(a, ZqEncryption::stringToMD5(std::string("zhang3rec1700000000000"))->substr(0, 10));
    kit.clock->advance(400ms);
    EXPECT_EQ(up->md5ZipName("zhang3", "rec"), a);  // same whole second
    kit.clock->advance(1s);
    EXPECT_NE(up->md5ZipName("zhang3", "rec"), a);
    EXPECT_EQ(a.size(), 10u);
}

TEST(ZQOSSProcessor, ServiceAnswersDecideAcceptance) {
    struct Case {
        int status;
        const char* body;
        bool accepted;
    } cases[] = {
        {200, R"({"code":200})", true},
        {200, R"({"code":"200","msg":"ok"})", true},
        {200, R"({"code":200.0})", true},
        {200, R"({"code":500})", false},
        {500, R"({"code":500})", false},
        {200, R"({"msg":"no code"})", false},
        {200, "", false},
        {200, "<html>busy</html>", false},
        {200, R"([200])", false},
        {200, R"({"code":"2000"})", false},
    };
    UploadKit kit;
    auto up = kit.make();
    std::set<std::string> pending;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        kit.service.script({{c.status, c.body}});
        kit.clock->advance(1s);
        const fs::path record = kit.writeRecord("r");
        up->uploadObjectAsyncWithFilePath(record, "r");
        up->waitUntilIdle();
        const std::string name = kit.service.received().back().report["fileName"];
        EXPECT_EQ(!kit.pendingReports().contains(name), c.accepted);
        if (!c.accepted) pending.insert(name);
    }
    EXPECT_EQ(kit.pendingReports().size(), pending.size());
    EXPECT_TRUE(kit.pendingUploads().empty());  // every object was stored
}

TEST(ZQOSSProcessor, UndeliveredReportsArePending) {
    UploadKit kit;
    auto settings = kit.settings();
    settings.serviceBaseURL = "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/";
    auto up = kit.make(settings);
    up->uploadObjectAsyncWithFilePath(kit.writeRecord("refused"), "refused");
    up->waitUntilIdle();
    EXPECT_EQ(kit.pendingReports().size(), 1u);

    // Started with a reachable service, the retry delivers the pending report.
    up = kit.make();
    EXPECT_TRUE(kit.pendingReports().empty());
    ASSERT_EQ(kit.service.accepted().size(), 1u);

    // A service that takes the request and never answers: given up after the time-out.
    kit.service.script({{test::LocalReportService::kStall, ""}});
    kit.clock->advance(1s);
    const auto t0 = std::chrono::steady_clock::now();
    up->uploadObjectAsyncWithFilePath(kit.writeRecord("stalled"), "stalled");
    up->waitUntilIdle();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(kit.pendingReports().size(), 1u);
    EXPECT_TRUE(kit.pendingUploads().empty());
}

TEST(ZQOSSProcessor, FailedPutIsKeptAndRetriedWithANewArchive) {
    UploadKit kit;
    auto up = kit.make();
    kit.oss.failNext(3);  // the first put and its two retries
    const fs::path record = kit.writeRecord("offline");
    up->uploadObjectAsyncWithFilePath(record, "offline");
    up->waitUntilIdle();
    EXPECT_EQ(kit.oss.puts(), 3);
    EXPECT_TRUE(kit.oss.objects().empty());
    EXPECT_TRUE(kit.service.received().empty());  // no report before the object is stored
    ASSERT_EQ(kit.pendingUploads().size(), 1u);
    const auto entry = kit.pendingUploads().begin().value();
    EXPECT_EQ(entry["attempts"], "1");
    EXPECT_EQ(kit.archivesInTmp(), 1u);  // kept while its put is pending

    // The temporary directory was cleared meanwhile: the archive is made again.
    fs::remove(entry["archivePath"].get<std::string>());
    up->uploadHistoryList();
    up->waitUntilIdle();
    const std::string name = entry["archiveName"];
    const auto objects = kit.oss.objects();
    ASSERT_EQ(objects.count(std::string(kBucket) + "/" + name), 1u);
    EXPECT_TRUE(unzipOne(objects.begin()->second.body, kit.dir.path()).second == UploadKit::contents(record));
    ASSERT_EQ(kit.service.accepted().size(), 1u);
    EXPECT_EQ(kit.service.accepted()[0]["fileName"], name);
    EXPECT_TRUE(kit.pendingUploads().empty());
    EXPECT_EQ(kit.archivesInTmp(), 0u);
}

// An https object store must show a certificate for its host from an authority in use (the
// system's, or only the CA file's when one is set). Otherwise the put fails in the handshake,
// before any byte of the record is sent; the failure is logged with the certificate's fault and
// the record waits in the pending uploads with its report.
TEST(ZQOSSProcessor, HttpsObjectStoreIsVerified) {
    test::ScratchDir certs;
    const auto ca = test::TlsIdentity::make("zq test CA", "", nullptr, /*isCa=*/true);
    const auto otherCa = test::TlsIdentity::make("another test CA", "", nullptr, /*isCa=*/true);
    ca.writeCertificate(certs / "ca.pem");
    otherCa.writeCertificate(certs / "other-ca.pem");
    const auto selfSigned = test::TlsIdentity::make("127.0.0.1", "IP:127.0.0.1");
    const auto loopback = test::TlsIdentity::make("127.0.0.1", "IP:127.0.0.1", &ca);
    const auto otherHost = test::TlsIdentity::make("records.example.com", "DNS:records.example.com", &ca);
    const std::string caFile = (certs / "ca.pem").string();
    const std::string otherCaFile = (certs / "other-ca.pem").string();

    struct Case {
        const char* what;
        const test::TlsIdentity* server;
        std::string caFile;
        const char* logged;
    } cases[] = {
        {"self-signed", &selfSigned, "", "self-signed certificate"},
        {"self-signed, CA file set", &selfSigned, caFile, "self-signed certificate"},
        {"from a CA the system does not know", &loopback, "", "unable to get local issuer certificate"},
        {"from a CA other than the CA file's", &loopback, otherCaFile, "unable to get local issuer certificate"},
        {"for another host name", &otherHost, caFile, "subject name matches target host name '127.0.0.1'"},
        {"CA file missing", &loopback, (certs / "none.pem").string(), "none.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UploadKit kit(c.server);
        LogCapture log;
        auto s = kit.settings();
        s.caFile = c.caFile;
        auto up = kit.make(s);
        ASSERT_EQ(s.endpoint.rfind("https://127.0.0.1:", 0), 0u);
        EXPECT_EQ(up->uploadRecordNow(kit.writeRecord("tls"), "tls"), ZQOSSProcessor::Outcome::UploadPending);
        EXPECT_EQ(kit.oss.puts(), 0);  // no request got through the handshake
        EXPECT_TRUE(kit.oss.objects().empty());
        EXPECT_TRUE(kit.service.received().empty());
        EXPECT_TRUE(log.contains("object failed", spdlog::level::warn));
        EXPECT_TRUE(log.contains(c.logged, spdlog::level::warn)) << logText(log);
        EXPECT_FALSE(log.contains("object success"));
        EXPECT_TRUE(kit.pendingReports().empty());
        ASSERT_EQ(kit.pendingUploads().size(), 1u);
        const auto entry = kit.pendingUploads().begin().value();
        EXPECT_EQ(entry["report"]["fileName"], kit.pendingUploads().begin().key());
        EXPECT_EQ(kit.archivesInTmp(), 1u);  // kept for the retry
    }

    // A certificate for 127.0.0.1 from the CA of the CA file: stored and reported.
    UploadKit kit(&loopback);
    auto s = kit.settings();
    s.caFile = caFile;
    auto up = kit.make(s);
    const fs::path record = kit.writeRecord("tls");
    EXPECT_EQ(up->uploadRecordNow(record, "tls"), ZQOSSProcessor::Outcome::Accepted);
    const auto objects = kit.oss.objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(unzipOne(objects.begin()->second.body, kit.dir.path()).second == UploadKit::contents(record));
    EXPECT_TRUE(kit.pendingUploads().empty());

    // A CA file is a path of its own: a relative one is refused and nothing is sent.
    LogCapture log;
    s.caFile = "ca.pem";
    up->setSettings(s);
    up->waitUntilIdle();
    EXPECT_FALSE(up->client().has_value());
    EXPECT_TRUE(log.contains("the CA file must be an absolute path", spdlog::level::warn));
}

// The report service's https is verified too (the CA file is the object store's only): a
// report to a service with a self-signed certificate is not delivered and waits.
TEST(ZQOSSProcessor, HttpsReportServiceIsVerified) {
    test::ScratchDir certs;
    const auto ca = test::TlsIdentity::make("zq test CA", "", nullptr, /*isCa=*/true);
    ca.writeCertificate(certs / "ca.pem");
    const auto selfSigned = test::TlsIdentity::make("127.0.0.1", "IP:127.0.0.1");
    const auto loopback = test::TlsIdentity::make("127.0.0.1", "IP:127.0.0.1", &ca);
    for (const test::TlsIdentity* server : {&selfSigned, &loopback}) {
        UploadKit kit(nullptr, server);
        LogCapture log;
        auto s = kit.settings();
        s.caFile = (certs / "ca.pem").string();
        auto up = kit.make(s);
        EXPECT_EQ(up->uploadRecordNow(kit.writeRecord("svc"), "svc"), ZQOSSProcessor::Outcome::ReportPending);
        EXPECT_EQ(kit.oss.objects().size(), 1u);
        EXPECT_TRUE(kit.service.received().empty());
        EXPECT_TRUE(log.contains("zqfail", spdlog::level::warn));
        EXPECT_TRUE(log.contains("certificate", spdlog::level::warn));
        EXPECT_FALSE(log.contains("zqsuccess"));
        EXPECT_EQ(kit.pendingReports().size(), 1u);
    }
}

TEST(ZQOSSProcessor, WrongSignatureIsRefusedAndKept) {
    UploadKit kit;
    auto s = kit.settings();
    s.accessKeySecret = "NotTheSecretNotTheSecretNotThe";
    auto up = kit.make(s);
    up->uploadObjectAsyncWithFilePath(kit.writeRecord("r"), "r");
    up->waitUntilIdle();
    ASSERT_FALSE(kit.oss.rejections().empty());
    EXPECT_EQ(kit.oss.rejections()[0], "SignatureDoesNotMatch");
    EXPECT_EQ(kit.pendingUploads().size(), 1u);
}

TEST(ZQOSSProcessor, PendingReportsGoOneAfterAnotherWithoutARecordFile) {
    UploadKit kit;
    {
        auto up = kit.make();
        kit.service.script({{200, R"({"code":500})"}, {200, R"({"code":500})"}, {200, R"({"code":500})"}});
        for (const char* n : {"a1", "b2", "c3"}) {
            kit.clock->advance(1s);
            up->uploadObjectAsyncWithFilePath(kit.writeRecord(n), n);
        }
        up->waitUntilIdle();
        ASSERT_EQ(kit.pendingReports().size(), 3u);
    }
    // No record file is left on the phone; the reports are complete without one.
    fs::remove_all(kit.dirs->documentsDirectory());
    kit.store->removeObjectForKey(userdefaults::kLastRecordFile);
    const auto before = kit.service.received().size();
    auto up = kit.make();  // initialisation starts the retry
    const auto received = kit.service.received();
    ASSERT_EQ(received.size(), before + 3);
    std::set<std::string> names;
    for (std::size_t i = before; i < received.size(); ++i) {
        names.insert(received[i].report["fileName"]);
        if (i > before) {
            EXPECT_GE(received[i].arrived, received[i - 1].answered) << "reports overlapped";
        }
    }
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(kit.pendingReports().empty());
}

TEST(ZQOSSProcessor, ARefusedPendingReportDoesNotStopTheOthers) {
    UploadKit kit;
    auto up = kit.make();
    kit.service.script({{200, "{}"}, {200, "{}"}, {200, "{}"}});
    for (const char* n : {"a1", "b2", "c3"}) {
        kit.clock->advance(1s);
        up->uploadObjectAsyncWithFilePath(kit.writeRecord(n), n);
    }
    up->waitUntilIdle();
    const auto first = kit.pendingReports().begin().key();
    kit.service.script({{200, R"({"code":403})"}});  // the first in key order is refused again
    up->uploadHistoryList();
    up->waitUntilIdle();
    ASSERT_EQ(kit.pendingReports().size(), 1u);
    EXPECT_EQ(kit.pendingReports().begin().key(), first);
}

TEST(ZQOSSProcessor, PendingListsSurviveARestart) {
    UploadKit kit;
    const fs::path defaults = kit.dirs->preferencesDirectory() / "defaults.json";
    std::string failedPut, refusedReport;
    {
        kit.store = JsonFileKeyValueStore::open(defaults);
        auto up = kit.make();
        kit.oss.failNext(3);
        up->uploadObjectAsyncWithFilePath(kit.writeRecord("put"), "put");
        up->waitUntilIdle();
        kit.clock->advance(1s);
        kit.service.script({{500, ""}});
        up->uploadObjectAsyncWithFilePath(kit.writeRecord("rep"), "rep");
        up->waitUntilIdle();
        ASSERT_EQ(kit.pendingUploads().size(), 1u);
        ASSERT_EQ(kit.pendingReports().size(), 1u);
        failedPut = kit.pendingUploads().begin().key();
        refusedReport = kit.pendingReports().begin().key();
        kit.store.reset();  // the process ends: nothing holds the store any more
    }
    const auto onDisk = nlohmann::json::parse(UploadKit::contents(defaults));
    EXPECT_TRUE(onDisk[userdefaults::kUnuploadObject].contains(failedPut));
    EXPECT_TRUE(onDisk[userdefaults::kUnloadFile].contains(refusedReport));

    kit.store = JsonFileKeyValueStore::open(defaults);
    auto up = kit.make();
    EXPECT_EQ(kit.oss.objects().count(std::string(kBucket) + "/" + failedPut), 1u);
    std::set<std::string> accepted;
    for (const auto& r : kit.service.accepted()) accepted.insert(r["fileName"]);
    EXPECT_EQ(accepted, (std::set<std::string>{failedPut, refusedReport}));
    EXPECT_TRUE(kit.pendingUploads().empty());
    EXPECT_TRUE(kit.pendingReports().empty());
}

TEST(ZQOSSProcessor, WithoutSettingsRecordsWaitAndGoOnceSettingsCome) {
    UploadKit kit;
    LogCapture log;
    auto up = kit.make(std::nullopt, /*withSettings=*/false);
    const fs::path record = kit.writeRecord("quiet");
    up->uploadObjectAsyncWithFilePath(record, "quiet");
    up->waitUntilIdle();
    EXPECT_TRUE(log.contains("skipped, no upload settings"));
    EXPECT_EQ(kit.oss.puts(), 0);
    EXPECT_TRUE(kit.service.received().empty());
    EXPECT_TRUE(fs::exists(record));
    EXPECT_EQ(kit.pendingUploads().size(), 1u);

    up->setSettings(kit.settings());
    up->waitUntilIdle();
    EXPECT_EQ(kit.oss.objects().size(), 1u);
    EXPECT_EQ(kit.service.accepted().size(), 1u);
    EXPECT_TRUE(kit.pendingUploads().empty());
}

TEST(ZQOSSProcessor, SecretsNeverReachTheLog) {
    UploadKit kit;
    LogCapture log;
    setLogLevel(spdlog::level::trace);
    {
        auto up = kit.make();
        kit.oss.failNext(3);
        up->uploadObjectAsyncWithFilePath(kit.writeRecord("a"), "a");
        kit.service.script({{500, R"({"code":500,"secureKey":"x"})"}, {200, "not json"}});
        kit.clock->advance(1s);
        up->uploadObjectAsyncWithFilePath(kit.writeRecord("b"), "b");
        up->uploadHistoryList();
        up->waitUntilIdle();
        auto bad = kit.settings();
        bad.endpoint = "ftp://nowhere";
        up->setSettings(bad);
        up->waitUntilIdle();
    }
    setLogLevel(spdlog::level::info);
    ASSERT_FALSE(log.entries().empty());
    for (const auto& e : log.entries()) {
        EXPECT_EQ(e.message.find(kSecret), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find(kAppId), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("OSS " + std::string(kKeyId) + ":"), std::string::npos) << e.message;
    }
}

// Records end on the main thread while retries run: every record ends accepted or pending,
// and once the service accepts everything, every record has been accepted.
TEST(ZQOSSProcessor, ConcurrentRecordingAndRetriesLoseNothing) {
    UploadKit kit;
    auto up = kit.make();
    auto files = std::make_shared<ZqFileManager>(kit.dirs, kit.clock);
    files->setUploader(std::shared_ptr<RecordUploader>(up.get(), [](RecordUploader*) {}));
    std::vector<test::LocalReportService::Answer> answers;
    for (int i = 0; i < 60; ++i) answers.push_back(i % 3 == 0 ? test::LocalReportService::Answer{200, R"({"code":0})"}
                                                                : test::LocalReportService::Answer{});
    kit.service.script(answers);

    std::atomic<bool> done{false};
    std::thread retrier([&] {
        while (!done) {
            up->uploadHistoryList();
            std::this_thread::sleep_for(2ms);
        }
    });
    const int kRecords = 20;
    std::vector<std::uint8_t> frame(64);
    for (int r = 0; r < kRecords; ++r) {
        if (r == 7) kit.oss.failNext(3);
        files->setFileName("rec" + std::to_string(r));
        for (int f = 0; f < 50; ++f) {
            frame[0] = static_cast<std::uint8_t>(f);
            frame[1] = static_cast<std::uint8_t>(r);
            files->writeData(frame);
        }
        files->endRecord();
        kit.clock->advance(1s);
    }
    done = true;
    retrier.join();
    up->waitUntilIdle();
    const std::size_t open = kit.pendingUploads().size() + kit.pendingReports().size();
    std::set<std::string> accepted;
    for (const auto& r : kit.service.accepted()) accepted.insert(r["fileName"]);
    EXPECT_EQ(accepted.size() + open, static_cast<std::size_t>(kRecords));

    kit.service.script({});
    up->uploadHistoryList();
    up->waitUntilIdle();
    accepted.clear();
    for (const auto& r : kit.service.accepted()) accepted.insert(r["fileName"]);
    EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(kit.oss.objects().size(), static_cast<std::size_t>(kRecords));
    EXPECT_TRUE(kit.pendingUploads().empty());
    EXPECT_TRUE(kit.pendingReports().empty());
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// What the command-line upload reports: accepted, report pending, upload pending.
TEST(ZQOSSProcessor, UploadRecordNowSaysWhereTheRecordIs) {
    UploadKit kit;
    auto up = kit.make();
    EXPECT_EQ(up->uploadRecordNow(kit.writeRecord("now1"), "now1"), ZQOSSProcessor::Outcome::Accepted);
    kit.clock->advance(1s);
    kit.service.script({{200, R"({"code":"500"})"}});
    EXPECT_EQ(up->uploadRecordNow(kit.writeRecord("now2"), "now2"), ZQOSSProcessor::Outcome::ReportPending);
    kit.clock->advance(1s);
    kit.oss.failNext(3);
    EXPECT_EQ(up->uploadRecordNow(kit.writeRecord("now3"), "now3"), ZQOSSProcessor::Outcome::UploadPending);
    EXPECT_EQ(kit.pendingReports().size(), 1u);
    EXPECT_EQ(kit.pendingUploads().size(), 1u);
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// The kit's start: the shared uploader takes the installed platform, finished records of the
// file manager go to it, and startPendingRetry sends what was pending.
TEST(ZQOSSProcessor, SharedUploaderServesTheFileManagerAndTheRetryStart) {
    UploadKit kit;
    Platform host;
    host.clock = kit.clock;
    host.userDefaults = kit.store;
    host.directories = kit.dirs;
    ScopedPlatform installed(host);
    auto shared = ZQOSSProcessor::fileHelperShareInstance();
    EXPECT_EQ(shared, ZQOSSProcessor::fileHelperShareInstance());
    shared->setRetryBackoff(1h, 1h);
    pending::addReport(*kit.store, {{"fileName", "0123456789"}, {"secureKey", kAppId}, {"startTime", 1}});
    shared->setSettings(kit.settings());
    shared->waitUntilIdle();
    ASSERT_EQ(kit.service.accepted().size(), 1u);

    pending::addReport(*kit.store, {{"fileName", "abcdefabcd"}, {"secureKey", kAppId}});
    upload::startPendingRetry();
    shared->waitUntilIdle();
    EXPECT_EQ(kit.service.accepted().size(), 2u);
    EXPECT_TRUE(kit.pendingReports().empty());

    ZqFileManager files(kit.dirs, kit.clock);
    upload::useSharedUploader(files, [] { return ZQUploadIdentity{kAppId, "li4"}; });
    files.setFileName("shared1");
    files.writeData(std::vector<std::uint8_t>(64, 7));
    files.endRecord();
    shared->waitUntilIdle();
    ASSERT_EQ(kit.service.accepted().size(), 3u);
    EXPECT_EQ(kit.service.accepted()[2]["username"], "li4");
    EXPECT_EQ(kit.oss.objects().size(), 1u);
    shared->setSettings(ZQUploadSettings{});  // the servers go with the test
    files.setUploader(nullptr);
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Two records of one name in one second, and one record twice in one second: each upload has
// its own name, object and report; an entry of another record is never replaced.
TEST(ZQOSSProcessor, EveryRecordHasItsOwnArchiveName) {
    UploadKit kit;
    auto up = kit.make();
    const fs::path a = kit.writeRecord("same", 300);
    up->uploadObjectAsyncWithFilePath(a, "same");
    up->waitUntilIdle();
    std::ofstream(a, std::ios::binary | std::ios::app) << std::string(64, 'x');  // another record now
    up->uploadObjectAsyncWithFilePath(a, "same");
    up->uploadObjectAsyncWithFilePath(a, "same");  // the very same record again
    up->waitUntilIdle();
    std::set<std::string> names;
    for (const auto& r : kit.service.accepted()) names.insert(r["fileName"]);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(kit.oss.objects().size(), 3u);
    EXPECT_EQ(kit.service.received().size(), 3u);
    for (const auto& n : names) EXPECT_EQ(n.size(), 10u);

    PendingUpload mine, other;
    mine.archiveName = other.archiveName = "0123456789";
    mine.recordPath = "/r/one.bin";
    other.recordPath = "/r/two.bin";
    EXPECT_TRUE(pending::putUpload(*kit.store, mine));
    EXPECT_FALSE(pending::reserveUpload(*kit.store, other));
    EXPECT_FALSE(pending::putUpload(*kit.store, other));
    EXPECT_EQ(kit.pendingUploads()["0123456789"]["recordPath"], "/r/one.bin");
    // A name handed out stays taken (for two days), even once its upload is done.
    const std::int64_t now = kit.clock->secondsSince1970();
    EXPECT_TRUE(pending::reserveArchiveName(*kit.store, "abcdefabcd", now));
    EXPECT_FALSE(pending::reserveArchiveName(*kit.store, "abcdefabcd", now + 3600));
    EXPECT_FALSE(pending::reserveArchiveName(*kit.store, *names.begin(), now));
    EXPECT_TRUE(pending::reserveArchiveName(*kit.store, "abcdefabcd", now + pending::kUsedNameSeconds + 1));
}

// Two uploaders of one home run their retry chains at once (the lock is an flock of the home's
// lock file, so two processors of one process meet as two processes do): every pending record
// is put once and reported once.
TEST(ZQOSSProcessor, ConcurrentRetryChainsSendEachEntryOnce) {
    UploadKit kit;
    auto first = kit.make();
    auto second = kit.make();
    auto third = kit.make();
    kit.oss.failNext(3 * 8);  // every put of the first round fails: eight pending uploads
    for (int i = 0; i < 8; ++i) {
        first->uploadObjectAsyncWithFilePath(kit.writeRecord("chain" + std::to_string(i)), "chain" + std::to_string(i));
        first->waitUntilIdle();
    }
    ASSERT_EQ(kit.pendingUploads().size(), 8u);
    pending::addReport(*kit.store, {{"fileName", "feedfeedfe"}, {"username", "zhang3"}});
    const int putsBefore = kit.oss.puts();
    std::thread a([&] { first->retryNow(); });
    std::thread b([&] { second->retryNow(); });
    third->uploadHistoryList();
    a.join();
    b.join();
    third->waitUntilIdle();
    first->waitUntilIdle();
    second->waitUntilIdle();
    EXPECT_EQ(kit.oss.puts() - putsBefore, 8);
    EXPECT_EQ(kit.oss.objects().size(), 8u);
    std::map<std::string, int> reported;
    for (const auto& r : kit.service.received()) ++reported[r.report["fileName"]];
    EXPECT_EQ(reported.size(), 9u);
    for (const auto& [name, n] : reported) EXPECT_EQ(n, 1) << name;
    // Emptied lists stay as empty dictionaries.
    EXPECT_EQ(kit.store->objectForKey(userdefaults::kUnloadFile), nlohmann::json::object());
    EXPECT_EQ(kit.store->objectForKey(userdefaults::kUnuploadObject), nlohmann::json::object());
}

// A record whose name holds ".bin" is reported with its own summary's figures; a summary of
// another record (the same name once ".bin" is gone from both) gives none.
TEST(ZQOSSProcessor, RecordNamesWithBinKeepTheirFigures) {
    UploadKit kit;
    auto up = kit.make();
    const fs::path record = kit.writeRecord("x.binary");
    kit.setSummary("x.binary", 1'700'000'000'000, 60);
    EXPECT_EQ(up->uploadRecordNow(record, "x.binary"), ZQOSSProcessor::Outcome::Accepted);
    kit.writeRecord("xary");
    kit.setSummary("xary", 1'700'000'000'000, 60);
    EXPECT_EQ(up->uploadRecordNow(record, "x.binary"), ZQOSSProcessor::Outcome::Accepted);
    const auto got = kit.service.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].report["avgHr"], 77);
    EXPECT_EQ(got[0].report["startTime"], 1'700'000'000'000);
    EXPECT_EQ(got[1].report["avgHr"], 0);
    EXPECT_EQ(got[1].report["startTime"], 0);
}

// A report ConFunc cannot turn into JSON (a text that is not UTF-8) is not posted, and stays
// pending with the reason.
TEST(ZQOSSProcessor, AReportThatIsNoJsonIsNotPosted) {
    UploadKit kit;
    auto up = kit.make();
    up->setIdentityProvider([] { return ZQUploadIdentity{kAppId, "bad\xff"}; });
    std::string why;
    EXPECT_EQ(up->uploadRecordNow(kit.writeRecord("utf"), "utf", &why), ZQOSSProcessor::Outcome::ReportPending);
    EXPECT_NE(why.find("字典转JSON出错"), std::string::npos) << why;
    EXPECT_TRUE(kit.service.received().empty());
    EXPECT_EQ(kit.oss.objects().size(), 1u);
    EXPECT_EQ(kit.pendingReports().size(), 1u);
}

// What uploadRecordNow says when a record stays pending: true reasons, in particular when the
// archive cannot be written the store is never contacted.
TEST(ZQOSSProcessor, PendingRecordsSayWhy) {
    UploadKit kit;
    auto up = kit.make();
    const fs::path record = kit.writeRecord("why");
    // No archive can be made (a file stands where the temporary directory should be; a full
    // disk fails the same way, and root ignores permissions).
    const fs::path tmp = kit.dirs->temporaryDirectory();
    fs::remove_all(tmp);
    std::ofstream(tmp) << "not a directory";
    std::string why;
    EXPECT_EQ(up->uploadRecordNow(record, "why", &why), ZQOSSProcessor::Outcome::UploadPending);
    fs::remove(tmp);
    EXPECT_NE(why.find("the archive could not be written"), std::string::npos) << why;
    EXPECT_NE(why.find("not contacted"), std::string::npos) << why;
    EXPECT_EQ(kit.oss.puts(), 0);

    struct Case {
        int failPuts;
        std::vector<test::LocalReportService::Answer> answers;
        ZQOSSProcessor::Outcome outcome;
        const char* reason;
    } cases[] = {
        {3, {}, ZQOSSProcessor::Outcome::UploadPending, "the object store refused the archive (HTTP 500)"},
        {0, {{500, R"({"code":500})"}}, ZQOSSProcessor::Outcome::ReportPending,
         "the report service did not accept the report (HTTP 500)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        kit.clock->advance(1s);
        kit.oss.failNext(c.failPuts);
        kit.service.script(c.answers);
        why.clear();
        EXPECT_EQ(up->uploadRecordNow(kit.writeRecord("why2"), "why2", &why), c.outcome);
        EXPECT_EQ(why, c.reason);
    }
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// An uploader whose worker is a manual run loop driving the kit's clock: its chains and their
// back-off run in virtual time, only when the test drives the loop.
struct VirtualTimeUploader {
    explicit VirtualTimeUploader(UploadKit& kit) : kit(kit) {}
    UploadKit& kit;
    std::shared_ptr<ManualRunLoop> loop = std::make_shared<ManualRunLoop>(kit.clock);

    std::unique_ptr<ZQOSSProcessor> make() {
        auto p = std::make_unique<ZQOSSProcessor>(
            ZQOSSProcessor::Services{kit.store, kit.dirs, kit.clock, makeCurlHttpClient(loop), loop});
        p->setIdentityProvider([] { return ZQUploadIdentity{kAppId, "zhang3"}; });
        p->setSettings(kit.settings());  // posts the first chain
        return p;
    }
    // When the one call left on the loop is due, from now.
    std::optional<std::chrono::milliseconds> nextChainIn() const {
        if (loop->pendingCount() != 1) return std::nullopt;
        return *loop->nextDueTime() - loop->now();
    }
};

const test::LocalReportService::Answer kRefused{200, R"({"code":500})"};

TEST(ZQOSSProcessor, RetryBackoffDoublesFromThirtySecondsToAnHourAndStartsAgainAfterASuccess) {
    UploadKit kit;
    VirtualTimeUploader v(kit);
    kit.service.setDefault(kRefused);
    pending::addReport(*kit.store, {{"fileName", "0123456789"}, {"secureKey", kAppId}});
    auto up = v.make();
    EXPECT_TRUE(kit.service.received().empty());  // posted to the worker, not run
    v.loop->runUntilIdle();
    ASSERT_EQ(kit.service.received().size(), 1u);

    const auto t0 = kit.clock->now();
    std::chrono::milliseconds waited{0};
    for (const std::chrono::milliseconds gap : {30s, 60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s, 3600s}) {
        SCOPED_TRACE(gap.count());
        ASSERT_EQ(v.nextChainIn(), gap);
        const std::size_t before = kit.service.received().size();
        v.loop->advance(gap - 1ms);
        EXPECT_EQ(kit.service.received().size(), before);  // not a moment early
        v.loop->advance(1ms);
        EXPECT_EQ(kit.service.received().size(), before + 1);
        waited += gap;
    }
    EXPECT_EQ(kit.clock->now() - t0, waited);  // the clock the uploader reads went along
    EXPECT_EQ(kit.pendingReports().size(), 1u);

    // The service accepts again: the next chain empties the list and schedules no other.
    kit.service.setDefault({});
    v.loop->advance(3600s);
    EXPECT_TRUE(kit.pendingReports().empty());
    EXPECT_EQ(v.loop->pendingCount(), 0u);

    // The next failure waits 30 s again.
    kit.service.setDefault(kRefused);
    pending::addReport(*kit.store, {{"fileName", "abcdefabcd"}, {"secureKey", kAppId}});
    up->uploadHistoryList();
    v.loop->runUntilIdle();
    EXPECT_EQ(v.nextChainIn(), 30s);

    // Another chain meanwhile (new settings) that fails too takes the next step; one chain
    // stays scheduled.
    up->setSettings(kit.settings());
    v.loop->runUntilIdle();
    EXPECT_EQ(v.nextChainIn(), 60s);
}

// The uploader goes (the app ends) while a chain waits for its back-off: nothing of it runs
// any more, the lists keep every entry, and the next start sends them.
TEST(ZQOSSProcessor, NothingIsLostWhenTheUploaderStopsDuringTheBackoff) {
    UploadKit kit;
    VirtualTimeUploader v(kit);
    auto up = v.make();
    v.loop->runUntilIdle();  // nothing pending yet
    kit.oss.failNext(2 * 3);  // the first put and the chain's, each with its two retries
    kit.service.script({kRefused});
    up->uploadObjectAsyncWithFilePath(kit.writeRecord("offline"), "offline");
    v.loop->runUntilIdle();
    const std::string refused = "feedfeedfe";
    pending::addReport(*kit.store, {{"fileName", refused}, {"secureKey", kAppId}});
    up->uploadHistoryList();
    v.loop->runUntilIdle();
    ASSERT_EQ(v.nextChainIn(), 30s);
    ASSERT_EQ(kit.pendingUploads().size(), 1u);
    const std::string stuck = kit.pendingUploads().begin().key();

    up.reset();
    EXPECT_EQ(v.loop->pendingCount(), 0u);  // its chain is withdrawn
    const int puts = kit.oss.puts();
    v.loop->advance(2h);
    EXPECT_EQ(kit.oss.puts(), puts);
    EXPECT_TRUE(kit.pendingUploads().contains(stuck));
    EXPECT_TRUE(kit.pendingReports().contains(refused));

    up = v.make();
    v.loop->runUntilIdle();
    EXPECT_TRUE(kit.pendingUploads().empty());
    EXPECT_TRUE(kit.pendingReports().empty());
    std::set<std::string> accepted;
    for (const auto& r : kit.service.accepted()) accepted.insert(r["fileName"]);
    EXPECT_EQ(accepted, (std::set<std::string>{stuck, refused}));
    EXPECT_EQ(v.loop->pendingCount(), 0u);  // all went through: no chain scheduled
}

// While another uploader of the home holds the lock, nothing on the worker waits for it: a
// new record's put comes back every 50 ms and a chain steps aside for the back-off.
TEST(ZQOSSProcessor, TheWorkerNeverWaitsForTheHomeLock) {
    UploadKit kit;
    VirtualTimeUploader v(kit);
    auto up = v.make();
    v.loop->runUntilIdle();
    auto other = UploadLock::tryAcquire(UploadLock::pathIn(kit.dirs->preferencesDirectory()));
    ASSERT_TRUE(other);

    up->uploadObjectAsyncWithFilePath(kit.writeRecord("held"), "held");
    v.loop->runUntilIdle();
    EXPECT_EQ(v.nextChainIn(), 50ms);
    v.loop->advance(200ms);
    EXPECT_EQ(kit.oss.puts(), 0);
    EXPECT_EQ(v.nextChainIn(), 50ms);

    other.reset();
    v.loop->advance(50ms);
    EXPECT_EQ(kit.oss.objects().size(), 1u);
    EXPECT_EQ(kit.service.accepted().size(), 1u);
    EXPECT_TRUE(kit.pendingUploads().empty());

    pending::addReport(*kit.store, {{"fileName", "0123456789"}, {"secureKey", kAppId}});
    other = UploadLock::tryAcquire(UploadLock::pathIn(kit.dirs->preferencesDirectory()));
    up->uploadHistoryList();
    v.loop->runUntilIdle();
    EXPECT_EQ(v.nextChainIn(), 30s);
    other.reset();
    v.loop->advance(30s);
    EXPECT_TRUE(kit.pendingReports().empty());
}

}  // namespace
}  // namespace zq
