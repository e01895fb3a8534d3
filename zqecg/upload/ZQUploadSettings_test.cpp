/*
 * Runs load() and save() against real files in a scratch directory, with the environment replaced
 * by a map, so neither the user's own settings nor the machine's variables reach the results. The
 * cases go from no source at all, through a file and variables over it, to refused files and a
 * save that is read back or fails. The log checks rely on a LogCapture made before the call under
 * test.
 */
#include "zqecg/upload/ZQUploadSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "tests/support/TestSupport.h"
#include "zqecg/platform/LogCapture.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// dir is declared before dirs because dirs takes its paths from it. The lookup passed last finds
// nothing, so no variable of the machine can steer the directories.
struct SettingsDirs {
    test::ScratchDir dir;
    AppDirectories dirs{AppDirectoriesOptions{.appName = "zqecg",
                                              .documents = dir / "Documents",
                                              .temporary = dir / "tmp",
                                              .preferences = dir / "Preferences"},
                        [](const char*) { return std::optional<std::string>(); }};
    void writeFile(const std::string& text, mode_t mode) {
        const fs::path p = dirs.preferencesDirectory() / ZQUploadSettings::kFileName;
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before its mode changes.
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
    }
};

AppDirectories::Environment envOf(std::map<std::string, std::string> vars) {
    // The map is captured by value, as the returned function outlives this call's parameter.
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// It names no bucket and its base URL lacks the final slash, so the tests can see the default
// bucket and the added slash. The secret begins with "fileSecret", the text the log check searches
// for.
const char* kFile = R"({"endpoint": "https://oss-cn-hangzhou.aliyuncs.com", "accessKeyId": "LTAIfileKeyId123",
  "accessKeySecret": "fileSecretfileSecretfileSecret", "serviceBaseURL": "https://svc.example.com/api",
  "caFile": "/etc/zq/private-ca.pem", "requestTimeoutSeconds": 1.5})";

TEST(ZQUploadSettings, NothingBuiltIn) {
    SettingsDirs d;
    const auto s = ZQUploadSettings::load(d.dirs, envOf({}));
    EXPECT_FALSE(s.complete());
    // The bucket is not in the list, since its default fills it.
    EXPECT_EQ(s.missing(), "object-storage endpoint, access key id, access key secret, service base URL");
    EXPECT_EQ(s.bucket, "ra-vuz-ivavovov");
}

TEST(ZQUploadSettings, PrivateFileThenEnvironmentOverIt) {
    SettingsDirs d;
    d.writeFile(kFile, 0600);
    auto s = ZQUploadSettings::load(d.dirs, envOf({}));
    EXPECT_TRUE(s.complete());
    EXPECT_EQ(s.accessKeySecret, "fileSecretfileSecretfileSecret");
    EXPECT_EQ(s.bucket, "ra-vuz-ivavovov");
    EXPECT_EQ(s.reportURL(), "https://svc.example.com/api/zq/sdk/ecg_data");
    EXPECT_EQ(s.requestTimeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(s.caFile, "/etc/zq/private-ca.pem");

    s = ZQUploadSettings::load(d.dirs, envOf({{"ZQ_OSS_ENDPOINT", "http://127.0.0.1:9000"},
                                              {"ZQ_OSS_ACCESS_KEY_SECRET", "envSecretenvSecretenvSecret123"},
                                              {"ZQ_OSS_BUCKET", "my-bucket"},
                                              {"ZQ_SERVICE_BASE_URL", "http://127.0.0.1:9001/"},
                                              {"ZQ_OSS_CA_FILE", "/run/zq/ca.pem"},
                                              {"ZQ_OSS_ACCESS_KEY_ID", ""}}));  // empty: not set
    EXPECT_EQ(s.endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(s.accessKeyId, "LTAIfileKeyId123");
    EXPECT_EQ(s.accessKeySecret, "envSecretenvSecretenvSecret123");
    EXPECT_EQ(s.bucket, "my-bucket");
    EXPECT_EQ(s.caFile, "/run/zq/ca.pem");
    EXPECT_EQ(s.reportURL(), "http://127.0.0.1:9001/zq/sdk/ecg_data");
    EXPECT_EQ(s.describe().find("envSecret"), std::string::npos);
}

TEST(ZQUploadSettings, FileReadableByOthersOrDamagedIsRefused) {
    // The first two are good JSON refused for their mode alone: 0644 lets group and others read,
    // 0640 the group. The third has the right mode but does not parse.
    for (const auto& [text, mode] : {std::pair<std::string, mode_t>{kFile, 0644}, {kFile, 0640},
                                     {"{not json, secret=fileSecret", 0600}}) {
        SettingsDirs d;
        d.writeFile(text, mode);
        LogCapture log;
        EXPECT_FALSE(ZQUploadSettings::load(d.dirs, envOf({})).complete());
        EXPECT_TRUE(log.contains("upload settings", spdlog::level::err));
        // The damaged text holds the secret itself, so a parser message copied into the log would
        // fail here.
        EXPECT_FALSE(log.contains("fileSecret"));
    }
}

TEST(ZQUploadSettings, SavedFileIsPrivateAndReadsBack) {
    SettingsDirs d;
    ZQUploadSettings s;
    s.endpoint = "http://127.0.0.1:1";
    s.accessKeyId = "id";
    s.accessKeySecret = "secret";
    s.serviceBaseURL = "http://127.0.0.1:2/";
    s.caFile = "/etc/zq/private-ca.pem";
    ASSERT_TRUE(ZQUploadSettings::save(s, d.dirs).ok());
    struct stat st {};
    ASSERT_EQ(::stat((d.dirs.preferencesDirectory() / ZQUploadSettings::kFileName).c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto back = ZQUploadSettings::load(d.dirs, envOf({}));
    EXPECT_EQ(back.endpoint, s.endpoint);
    EXPECT_EQ(back.accessKeySecret, s.accessKeySecret);
    EXPECT_EQ(back.caFile, s.caFile);
}

TEST(ZQUploadSettings, ASaveThatFailsSaysWhyAndLogsIt) {
    SettingsDirs d;
    const auto target = d.dirs.preferencesDirectory() / ZQUploadSettings::kFileName;
    std::filesystem::create_directories(target);  // a directory where the file should go
    LogCapture log;
    // Empty settings will do: save() does not ask whether they are complete.
    const Status saved = ZQUploadSettings::save(ZQUploadSettings{}, d.dirs);
    EXPECT_EQ(saved.code(), StatusCode::Io);
    EXPECT_EQ(saved.message(), target.string() + ": is a directory");
    EXPECT_TRUE(log.contains("cannot write it", spdlog::level::err));
}

}  // namespace
}  // namespace zq
