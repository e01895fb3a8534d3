#include "zqecg/ecg/zqyl.h"

#include "zqecg/ecg/EngineMath.h"

namespace zq {

namespace {
// The default context's instance, and the one the calling thread's current context uses.
ZqylGlobals gDefaultZqyl;
thread_local ZqylGlobals* tZqyl [[gnu::tls_model("initial-exec")]] = &gDefaultZqyl;
// Inlined in this file (the public accessor is not: it may be interposed).
inline ZqylGlobals& current() { return *tZqyl; }

void foldMotion(int* v, int count) {
    if (v == nullptr) return;
    for (int i = 0; i < count; ++i)
        if (v[i] >= 1024) v[i] -= 2048;
}

void runBlock(const int* samples, int count, int* result, EcgEngineOutput* perSample) {
    DataProcessing* engine = current().dataProcessing.get();
    if (engine == nullptr || samples == nullptr || result == nullptr) return;
    engine->getmotiontype(current().moion);  // once per block
    EcgEngineOutput scratch{};
    const int lastBeatRR = engine->ecgProcessing(samples, count, scratch, perSample);
    if (lastBeatRR > 0) {
        // The last beat's event: a beat is the last thing that writes it.
        result[1] = lastBeatRR;
        result[2] = scratch[kOutEvent];
    }
    if (count > 0) result[0] = scratch[kOutHeartRate];
}
}  // namespace

ZqylGlobals& zqylGlobals() { return current(); }

ZqylGlobals* useZqylGlobals(ZqylGlobals* state) {
    ZqylGlobals* previous = tZqyl;
    tZqyl = state != nullptr ? state : &gDefaultZqyl;
    return previous;
}

zqyl::zqyl() {
    current().dataProcessing = std::make_unique<DataProcessing>();
    current().Mains = std::make_unique<Main>();
    current().moion = -1;
}

void zqyl::ecgProcessing(const int* samples, int count, int* result) {
    runBlock(samples, count, result, nullptr);
}

void zqyl::ecgProcessing(const int* samples, int count, int* result, EcgEngineOutput* perSample) {
    runBlock(samples, count, result, perSample);
}

void zqyl::accProcessing(int* values, int count, double* out) {
    if (!current().Mains || values == nullptr || out == nullptr) return;
    foldMotion(values, count);
    current().Mains->GetAccProcessing(values, count, out, current().Height, current().Weight, current().Age);
    current().moion = ecgmath::truncToInt(out[0]);
}

int zqyl::gayProcessing(int* x, int* y, int* z, int count) {
    if (!current().Mains) return 0;
    foldMotion(x, count);
    foldMotion(y, count);
    foldMotion(z, count);
    return current().Mains->GetgayProcessing(x, y, z, count);
}

}  // namespace zq
