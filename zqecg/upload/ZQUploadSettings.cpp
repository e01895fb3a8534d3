/*
 * Collects the upload settings from two sources and writes them back. load() starts from the
 * struct's defaults, lays the file's values over them when readSettingsFile() accepts the file,
 * then lays the environment over that, and settles the bucket and the base URL last, once both
 * sources have been seen. save() writes the same file with the mode that load() insists on. The
 * other methods derive their texts from the fields at the time of the call and keep nothing.
 */
#include "zqecg/upload/ZQUploadSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "zqecg/platform/AtomicFile.h"
#include "zqecg/platform/Log.h"

namespace zq {
namespace {

// An empty URL stays empty rather than becoming "/", so missing() still reports it. A URL that
// already ends in "/" comes back unchanged, so applying this twice does no harm.
std::string withSlash(std::string url) {
    if (!url.empty() && url.back() != '/') url += '/';
    return url;
}

// The file's JSON when it may be used; nullopt (logged) otherwise.
std::optional<nlohmann::json> readSettingsFile(const std::filesystem::path& path) {
    // O_NOFOLLOW makes open() fail with ELOOP when the last part of the path is a symbolic link.
    // The checks below run on this descriptor, not on the path, so the file that is checked is the
    // file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;  // before anything else can change it
        if (err == ELOOP)
            log().error("upload settings {}: it is a symbolic link; the file holds a secret, so it must be a regular "
                        "file of this user with mode 0600; ignored",
                        path.string());
        else if (err != ENOENT)
            log().error("upload settings {}: cannot open it: {}", path.string(), std::strerror(err));
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!usable) {
        log().error("upload settings {}: not a regular file; ignored", path.string());
    } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        // A mode of 0640 leaves 040 under the mask 077 and is refused; 0600 and 0400 leave 0 and
        // pass.
        log().error("upload settings {}: it holds a secret, so it must belong to this user with mode 0600 "
                    "(it has {:o}); ignored",
                    path.string(), st.st_mode & 0777);
        usable = false;
    } else {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) text.append(buf, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR) continue;
            else break;
            // Reading stops once more than 65536 bytes are in, which bounds the memory a huge file
            // can take; a JSON object cut short there does not parse and is refused below.
            if (text.size() > (1 << 16)) break;
        }
    }
    ::close(fd);
    if (!usable) return std::nullopt;
    // With exceptions off, broken or empty text gives a discarded value, for which is_object() is
    // false.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        // The parser's message could quote the file: keep it out of the log.
        log().error("upload settings {}: not a JSON object; ignored", path.string());
        return std::nullopt;
    }
    return json;
}

// A member that is absent or not a string leaves the target as it was; an empty string does
// replace it.
void take(const nlohmann::json& file, const char* key, std::string& into) {
    if (auto it = file.find(key); it != file.end() && it->is_string()) into = it->get<std::string>();
}

}  // namespace

bool ZQUploadSettings::complete() const { return missing().empty(); }

std::string ZQUploadSettings::missing() const {
    std::vector<const char*> names;
    if (endpoint.empty()) names.push_back("object-storage endpoint");
    if (accessKeyId.empty()) names.push_back("access key id");
    if (accessKeySecret.empty()) names.push_back("access key secret");
    if (bucket.empty()) names.push_back("bucket");
    if (serviceBaseURL.empty()) names.push_back("service base URL");
    std::string out;
    for (const char* n : names) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

std::string ZQUploadSettings::describe() const {
    return "endpoint " + (endpoint.empty() ? std::string("(none)") : endpoint) + ", bucket " + bucket +
           ", service " + (serviceBaseURL.empty() ? std::string("(none)") : serviceBaseURL) + ", key id " +
           (accessKeyId.empty() ? std::string("(none)") : accessKeyId) + ", secret " +
           (accessKeySecret.empty() ? "(none)" : "(set)") + (caFile.empty() ? "" : ", CA file " + caFile);
}

// The slash is added here too because the fields are public: a host may fill serviceBaseURL by
// hand, without load().
std::string ZQUploadSettings::reportURL() const { return withSlash(serviceBaseURL) + "zq/sdk/ecg_data"; }

ZQUploadSettings ZQUploadSettings::load(const AppDirectories& directories, const AppDirectories::Environment& env) {
    ZQUploadSettings s;
    if (auto file = readSettingsFile(directories.preferencesDirectory() / kFileName)) {
        take(*file, "endpoint", s.endpoint);
        take(*file, "accessKeyId", s.accessKeyId);
        take(*file, "accessKeySecret", s.accessKeySecret);
        take(*file, "bucket", s.bucket);
        take(*file, "serviceBaseURL", s.serviceBaseURL);
        take(*file, "caFile", s.caFile);
        if (auto it = file->find("requestTimeoutSeconds"); it != file->end() && it->is_number()) {
            const double seconds = it->get<double>();
            // 1.5 becomes 1500 ms. Zero, negative numbers and more than a day keep the default;
            // the upper bound also keeps the product far inside long long.
            if (seconds > 0 && seconds <= 86'400)
                s.requestTimeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        }
    }
    const auto fromEnv = [&env](const char* name, std::string& into) {
        if (auto v = env(name); v && !v->empty()) into = *v;
    };
    fromEnv("ZQ_OSS_ENDPOINT", s.endpoint);
    fromEnv("ZQ_OSS_ACCESS_KEY_ID", s.accessKeyId);
    fromEnv("ZQ_OSS_ACCESS_KEY_SECRET", s.accessKeySecret);
    fromEnv("ZQ_OSS_BUCKET", s.bucket);
    fromEnv("ZQ_SERVICE_BASE_URL", s.serviceBaseURL);
    fromEnv("ZQ_OSS_CA_FILE", s.caFile);
    // A file with "bucket": "" has overwritten the default by now, so it is put back after both
    // sources.
    if (s.bucket.empty()) s.bucket = kDefaultBucket;
    s.serviceBaseURL = withSlash(s.serviceBaseURL);
    return s;
}

Status ZQUploadSettings::save(const ZQUploadSettings& s, const AppDirectories& directories) {
    const auto path = directories.preferencesDirectory() / kFileName;
    nlohmann::json j = {{"endpoint", s.endpoint},         {"accessKeyId", s.accessKeyId},
                        {"accessKeySecret", s.accessKeySecret}, {"bucket", s.bucket},
                        {"serviceBaseURL", s.serviceBaseURL}};
    if (!s.caFile.empty()) j["caFile"] = s.caFile;
    const std::string text = j.dump(2) + "\n";
    AtomicFileOptions options;
    options.mode = 0600;  // it holds the access key's secret
    AtomicFile file(path, options);
    if (!file.write(text).ok() || !file.commit().ok()) {
        log().error("upload settings {}: cannot write it: {}", path.string(), file.failure()->reason());
        return file.status();
    }
    return {};
}

}  // namespace zq
