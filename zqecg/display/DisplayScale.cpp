/*
 * Keeps the process's one PlaybackScale, built on the first call.
 */
#include "zqecg/display/DisplayScale.h"

namespace zq {

PlaybackScale& playbackScale() {
    static PlaybackScale scale;
    return scale;
}

}  // namespace zq
