#pragma once
// One table of the names the kit shows for its result codes: the rhythm event codes of the ECG
// engine and the motion state codes. The tool, the printed report, the EDF+ annotations and the
// Python module all take their texts from here, so one thing has one name in every output.
// (The kit's own stored texts, such as the Chinese motion-state descriptions of a calculation
// result, are the kit's and stay where they are.)
#include <array>
#include <string>
#include <string_view>

namespace zq {

struct CodeName {
    int code;
    std::string_view name;
};

// The rhythm event codes (0 to 11, 15, 16). Class 2 beats are premature beats of normal shape,
// class 3 beats wide ones.
inline constexpr std::array<CodeName, 14> kRhythmEventNames{{
    {0, "no event"},
    {1, "premature beat"},
    {2, "paired premature beats"},
    {3, "run of premature beats"},
    {4, "bigeminy"},
    {5, "trigeminy"},
    {6, "wide premature beat"},
    {7, "paired wide beats"},
    {8, "run of wide beats"},
    {9, "wide-beat bigeminy"},
    {10, "wide-beat trigeminy"},
    {11, "pause"},
    {15, "tachycardia"},
    {16, "bradycardia"},
}};

// The motion state codes (1 to 4; anything else is "other").
inline constexpr std::array<CodeName, 4> kMotionStateNames{{
    {1, "walking"},
    {2, "upright and still"},
    {3, "running"},
    {4, "lying"},
}};

// The name of an event code; a code outside the table reads "event N".
inline std::string rhythmEventName(int code) {
    for (const auto& e : kRhythmEventNames)
        if (e.code == code) return std::string(e.name);
    return "event " + std::to_string(code);
}

// The name of a motion state code; a code outside the table reads "other".
inline std::string_view motionStateName(int code) {
    for (const auto& e : kMotionStateNames)
        if (e.code == code) return e.name;
    return "other";
}

}  // namespace zq
