#pragma once
// The kit's keys in the user defaults (KeyValueStore), with what each holds. Every value the
// kit stores is a dictionary whose values are decimal or plain texts.
//
//   "ZQLASTRECORDFILE"  the last-record summary: a dictionary of texts under the keys below.
//                       Written in pieces: "startTime" by the facade when a recording starts
//                       (its record file does not exist yet), "recordCount" by the facade when
//                       it ends, "fileName", "maxhr", "minhr", "avghr", "realWalkDis" by the
//                       processor's endRecord. Every writer changes only its own keys, in one
//                       read-modify-write of the store. Read back as a ZQLastFileInfo
//                       (zqecg/storage/LastRecordSummary.h).
//   "ZQUNLOADFILE"      record reports whose delivery to the maker's service failed: a
//                       dictionary from archive name to the report (a dictionary); written by
//                       the uploader and its retry.
//   "ZQUNUPLOADOBJECT"  finished records whose object put has not succeeded yet: a dictionary
//                       from archive name to {archivePath, archiveName, recordName,
//                       recordPath, report, attempts}; the retry puts them before it sends
//                       the pending reports.
//   "ZQUSEDARCHIVENAMES" the archive names the uploader handed out in the last two days, to
//                       the second each was made (text); no name is given to two records.
//   "ZQSDKUSER"         stored user profiles: a dictionary from user name to the profile
//                       dictionary (ZQUserManager).
//
// The aerobic training-zone keys that the hosting application writes are in
// zqecg/stats/ZQHRMotionstatistics.h.
namespace zq::userdefaults {

inline constexpr const char* kLastRecordFile = "ZQLASTRECORDFILE";
inline constexpr const char* kUnloadFile = "ZQUNLOADFILE";
inline constexpr const char* kUnuploadObject = "ZQUNUPLOADOBJECT";
inline constexpr const char* kUsedArchiveNames = "ZQUSEDARCHIVENAMES";
inline constexpr const char* kSdkUser = "ZQSDKUSER";

// Keys inside the last-record summary.
namespace summary {
inline constexpr const char* kStartTime = "startTime";      // ms since 1970, whole seconds × 1000
inline constexpr const char* kRecordCount = "recordCount";  // duration, seconds ("%lld")
inline constexpr const char* kFileName = "fileName";        // record name, no extension
inline constexpr const char* kMaxHr = "maxhr";              // "%d"
inline constexpr const char* kMinHr = "minhr";              // "%d"
inline constexpr const char* kAvgHr = "avghr";              // "%d"
inline constexpr const char* kRealWalkDis = "realWalkDis";  // the record's steps (not a distance), "%d"
}  // namespace summary

}  // namespace zq::userdefaults
