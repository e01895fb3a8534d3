#pragma once
// ZQUploadSettings: where finished records go. Nothing of it is built into the kit; the host
// supplies it through the API (ZQOSSProcessor::setSettings), a settings file or the
// environment:
//
//   file  <preferences directory>/upload.json, a JSON object with the members
//         "endpoint", "accessKeyId", "accessKeySecret", "bucket", "serviceBaseURL"
//         (all texts) and optionally "caFile" (a text) and "requestTimeoutSeconds" (a
//         number). The file holds a secret, so it must be a regular file of this user with
//         mode 0600 (no group or other bits); any other file is refused and logged.
//   env   ZQ_OSS_ENDPOINT, ZQ_OSS_ACCESS_KEY_ID, ZQ_OSS_ACCESS_KEY_SECRET, ZQ_OSS_BUCKET,
//         ZQ_SERVICE_BASE_URL, ZQ_OSS_CA_FILE; each one that is set and not empty overrides the
//         file's value.
//
// The endpoint is an http:// or https:// URL (without a scheme, https is meant); https is
// always verified. caFile, when set, is the absolute path of a PEM file of the certificate
// authorities the object store's certificate is checked against in place of the system's (a
// store behind a private CA); it never turns verification off and does not apply to the
// report service. The base URL gets a final "/" when it lacks one. The secret is never
// logged: describe() names the settings without it.
//
// Threading: a plain value.
#include <chrono>
#include <optional>
#include <string>

#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/Status.h"

namespace zq {

struct ZQUploadSettings {
    static constexpr const char* kDefaultBucket = "ra-vuz-ivavovov";
    static constexpr const char* kFileName = "upload.json";

    std::string endpoint;
    std::string accessKeyId;
    std::string accessKeySecret;
    std::string bucket = kDefaultBucket;
    std::string serviceBaseURL;
    std::string caFile;  // optional

    // Client configuration of the object store; the request time-out also bounds a report.
    int maxRetryCount = 2;
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds resourceTimeout{std::chrono::seconds(86'400)};

    // Every setting needed for an upload is there.
    bool complete() const;
    // The names of the missing settings, e.g. "endpoint, access key secret".
    std::string missing() const;
    // Endpoint, bucket, base URL and the key id; never the secret.
    std::string describe() const;
    // The report URL: base URL + "zq/sdk/ecg_data".
    std::string reportURL() const;

    // The settings of the file and the environment (environment over file). Missing pieces
    // stay empty (see complete()); a refused or damaged file is logged and skipped.
    static ZQUploadSettings load(const AppDirectories& directories,
                                 const AppDirectories::Environment& env = &AppDirectories::processEnvironment);
    // Writes the settings file (mode 0600) in directories' preferences directory, whole or not
    // at all; on failure the Status (Io) says why, and it is logged. For hosts and the
    // command-line tool.
    static Status save(const ZQUploadSettings& settings, const AppDirectories& directories);
};

}  // namespace zq
