#pragma once
// The playback views' display scale, shared by every playback view and content view of the
// process (main thread only): points per millimetre, points per sample now and at 25 mm/s,
// big squares per second and the integer gain factor. Creating a playback view resets it.
namespace zq {

struct PlaybackScale {
    float oneMM = 0;                // screen points per millimetre
    float OnePointTranslation = 0;  // T: horizontal points per sample
    float oriOnePointX = 0;         // T0: T at 25 mm/s
    float oneSecondLength = 5;      // big (5 mm) squares per second of signal
    int yScale = 2;                 // gain = 5 * yScale mm/mV

    // Paper speed, mm/s.
    float speed() const { return 25.0f * OnePointTranslation / oriOnePointX; }
    // Gain, mm/mV.
    int gain() const { return 5 * yScale; }
};

PlaybackScale& playbackScale();

}  // namespace zq
