/*
 * Passes sample blocks to an ECG engine and a motion engine held in the current global state, not
 * in the object. Constructing a zqyl installs fresh engines there, so calls before that do
 * nothing. The motion type from accProcessing reaches the ECG engine with the next ECG block.
 */
#include "zqecg/pipeline/zqyl.h"

#include "zqecg/ecg/EngineMath.h"
#include "zqecg/ecg/EngineSlot.h"

namespace zq {

namespace {
using ZqylSlot = EngineSlot<ZqylGlobals>;
inline ZqylGlobals& globals() { return ZqylSlot::current(); }

// Folds 11-bit two's complement readings in place: 2047 becomes -1, 1024 becomes -1024, and 1023
// stays. Folding twice is harmless, since results stay below 1024.
void foldMotion(int* v, int count) {
    if (v == nullptr) return;
    for (int i = 0; i < count; ++i)
        if (v[i] >= 1024) v[i] -= 2048;
}

void runBlock(const int* samples, int count, int* result, EcgEngineOutput* perSample) {
    DataProcessing* engine = globals().dataProcessing.get();
    if (engine == nullptr || samples == nullptr || result == nullptr) return;
    engine->getmotiontype(globals().moion);  // once per block
    EcgEngineOutput scratch{};
    const int lastBeatRR = engine->ecgProcessing(samples, count, scratch, perSample);
    // Without a beat, result[1] and result[2] keep the caller's earlier values.
    if (lastBeatRR > 0) {
        // The last beat's event: a beat is the last thing that writes it.
        result[1] = lastBeatRR;
        result[2] = scratch[kOutEvent];
    }
    // An empty block must not overwrite the heart rate with scratch's initial zero.
    if (count > 0) result[0] = scratch[kOutHeartRate];
}
}  // namespace

ZqylGlobals& zqylGlobals() { return globals(); }

ZqylGlobals* useZqylGlobals(ZqylGlobals* state) { return ZqylSlot::use(state); }

zqyl::zqyl() {
    globals().dataProcessing = std::make_unique<DataProcessing>();
    globals().Mains = std::make_unique<Main>();
    // Stays -1 until accProcessing stores a motion type.
    globals().moion = -1;
}

void zqyl::ecgProcessing(const int* samples, int count, int* result) {
    runBlock(samples, count, result, nullptr);
}

void zqyl::ecgProcessing(const int* samples, int count, int* result, EcgEngineOutput* perSample) {
    runBlock(samples, count, result, perSample);
}

void zqyl::accProcessing(int* values, int count, double* out) {
    if (!globals().Mains || values == nullptr || out == nullptr) return;
    foldMotion(values, count);
    globals().Mains->GetAccProcessing(values, count, out, globals().Height, globals().Weight, globals().Age);
    globals().moion = ecgmath::truncToInt(out[0]);
}

int zqyl::gayProcessing(int* x, int* y, int* z, int count) {
    if (!globals().Mains) return 0;
    foldMotion(x, count);
    foldMotion(y, count);
    foldMotion(z, count);
    return globals().Mains->GetgayProcessing(x, y, z, count);
}

}  // namespace zq
