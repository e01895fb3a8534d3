#pragma once
// The AAMI beat classes (EC57) as the clinical layer uses them everywhere: N normal and
// bundle-branch, S supraventricular ectopic, V ventricular ectopic, F fusion, Q paced or
// unclassifiable, and Artefact for a detection the false-beat guard drops. The values index the
// trained model's outputs.
#include <cstdint>

namespace zq::clinical {

enum class BeatClass : std::uint8_t { N = 0, S = 1, V = 2, F = 3, Q = 4, Artefact = 5 };
inline constexpr int kBeatClasses = 6;
char beatClassLetter(BeatClass c);  // N S V F Q, X for an artefact
// The MIT annotation code written for a class: N 1, S 8 (A), V 5, F 6, Q 13; 0 for an artefact.
int beatClassAnnotationCode(BeatClass c);

// The AAMI class of an engine beat class as eval-qrs labels it: 2 (wide or differently shaped
// premature beat) is V, 3 (early beat of normal shape) is S, every other class N.
constexpr BeatClass beatClassOfEngine(int engineClass) {
    return engineClass == 2 ? BeatClass::V : engineClass == 3 ? BeatClass::S : BeatClass::N;
}

}  // namespace zq::clinical
