/*
 * Replays the marked beats through a separate engine object, one call per sample, and builds
 * episodes from the states returned at beats.
 */
#include "zqecg/clinical/EngineAf.h"

#include <memory>

#include "zqecg/ecg/DataProcessing.h"

namespace zq::clinical {

std::vector<Episode> engineAfEpisodes(std::span<const EngineBeatMark> beats, std::int64_t length) {
    auto dp = std::make_unique<DataProcessing>();  // large: not on the stack
    auto& globals = dataProcessingGlobals();
    // These counters live outside dp, so a separate object alone would not leave them unchanged.
    const DataProcessingGlobals saved = globals;
    std::vector<Episode> out;
    bool open = false;
    std::int64_t start = 0;
    std::size_t next = 0;
    for (std::int64_t s = 0; s < length; ++s) {
        // Marks must ascend by index; of two at sample 100 only the first is analysed, and the
        // loop below skips the other.
        const bool isBeat = next < beats.size() && beats[next].index == s;
        const int cls = isBeat ? beats[next].beatClass : 0;
        while (next < beats.size() && beats[next].index <= s) ++next;
        // The engine clears the short-interval counter on every sample.
        globals.temptpe = 0;
        const int state = dp->atrialFibrillation(0, isBeat ? 1 : 0, cls);
        if (!isBeat) continue;
        // A repeated detection keeps the first start, and an end with no episode open is ignored.
        if (state >= 10 && !open) {
            open = true;
            start = s;
        } else if (state == 3 && open) {
            open = false;
            out.push_back({start, s});
        }
    }
    if (open && length > start) out.push_back({start, length});
    globals = saved;
    return out;
}

}  // namespace zq::clinical
