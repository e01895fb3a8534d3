#pragma once
// The rows of a result stream as the tool writes them: one JSON object per line (JSONL), or a
// CSV row under the header of the result's keys. Formatted without the C library's printf, so
// the text is the same whatever numeric locale the host has set: the JSON numbers as
// nlohmann-json writes them, the CSV as "%lld,%.2f,%d,%d,%d,%d,%g,%d,%d,%d,%.6f,%.2f" would.
#include <array>
#include <string>

#include "zqecg/pipeline/ZQResult.h"

namespace zq {

// The keys of a row, in order: the result's members, then fileTime (where in the record the
// result's block ends, in seconds; recordTime counts a running recording's seconds).
inline constexpr std::array<const char*, 12> kResultRowKeys{"recordTime", "mets",       "heartRate",  "stepFrequence",
                                                             "totalStep",  "motionState", "rhythm",     "rrInterval",
                                                             "battery",    "turnCount",   "totalEnergy", "fileTime"};

// Appends the row (without a line end) to out.
void appendResultJson(std::string& out, const ZQResult& r, double fileTime);
void appendResultCsv(std::string& out, const ZQResult& r, double fileTime);
// The CSV header line, with its line end.
std::string resultCsvHeader();

// %.Nf of v, without printf.
void appendFixed(std::string& out, double v, int precision);

}  // namespace zq
