#pragma once
// The uploads of the zqecg tool. The tool is a host of the kit like any application: what it
// records goes the library's way (archive, object put, report; pending with the reason when
// something fails), and the demo's initialisation retries what is pending, on the tool's one
// uploader (the home's user defaults and directories, the platform's worker, the system clock:
// a demo runs on virtual time, an object store's request date must not).
//
// Without complete upload settings nothing is archived or queued by record and demo: their
// records stay in the documents directory (zqecg upload sends one later).
#include <filesystem>
#include <optional>
#include <string>

#include "zqecg/storage/LastRecordSummary.h"
#include "zqecg/upload/ZQOSSProcessor.h"

namespace zq::tool {

// Who the reports are from: $ZQ_APP_ID (else the user model's app identifier; never an
// option, so it does not show in a process list) and user (else the user model's name).
ZQUploadIdentity toolUploadIdentity(const std::string& user = {});
// Says on standard error that the reports' "secureKey" will be empty, when it will.
void warnWithoutAppId(const ZQUploadIdentity& who);

// The tool's uploader, made on first use with identity who (later calls keep the first one's).
ZQOSSProcessor& toolUploader(const ZQUploadIdentity& who = toolUploadIdentity());

// The figures of a record that the last-record summary is not of, taken from the record
// itself: replayed through the processor (heart rate and steps), its length from its frames,
// its start its modification time less that length. Throws std::runtime_error for a file
// with no whole frame.
ZQLastFileInfo figuresFromRecord(const std::filesystem::path& file);

// The end of a recording of record or demo: with complete upload settings, the record
// documents/NAME.bin is archived, put and reported now, and one line on standard error says
// what became of it (pending: with the reason). Without settings, nothing.
void uploadFinishedRecord(const std::string& recordName);

}  // namespace zq::tool
