#pragma once
// zqyl: the single entry point to the signal engines. It keeps one ECG engine (DataProcessing)
// and one motion engine (Main) per engine context, feeds blocks of ECG samples to the ECG engine one
// sample at a time, feeds motion blocks to the motion engine and hands the motion engine's
// activity level to the ECG engine. It joins the two engine modules, so it sits in the
// pipeline beside the adaptor and the engine context, and each engine stays free of the other.
//
// zqyl objects hold nothing: the engines and the facade's variables live in ZqylGlobals, one
// instance per engine context (zqylGlobals()). Constructing a zqyl replaces both engines with fresh
// ones. Not thread-safe: every call comes from one thread.
#include <memory>

#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/motion/Main.h"

namespace zq {

struct ZqylGlobals {
    std::unique_ptr<DataProcessing> dataProcessing;  // the current ECG engine
    std::unique_ptr<Main> Mains;                     // the current motion engine
    int moion = -1;    // the motion engine's last activity level (-1 = none yet)
    int Height = 175;  // body values handed to the motion engine; nothing changes them
    int Weight = 60;
    int Age = 60;
};
// The calling thread's current engine context's instance (see EngineContext).
ZqylGlobals& zqylGlobals();
// Makes state the calling thread's current instance (nullptr: the default context's) and
// returns the previous one. Only EngineScope calls it.
ZqylGlobals* useZqylGlobals(ZqylGlobals* state);

class zqyl {
public:
    static constexpr int kVersion = 17101701;

    // Replaces both engines with fresh ones and sets moion to -1.
    zqyl();
    ~zqyl() = default;  // the engines stay alive

    static int version() { return kVersion; }

    // Null pointers and counts of 0 or less process nothing and leave every output untouched.
    //
    // count samples; result has room for 3 ints. result[0] = heart rate after the block; when a
    // beat ended in the block, result[1] = the last such beat's RR interval and result[2] its
    // event code, otherwise those two keep what the caller left in them.
    void ecgProcessing(const int* samples, int count, int* result);

    // The same processing, also writing each sample's full engine record to perSample[i]
    // (count entries). Exactly the path of ecgProcessing; used to trace what the engine decided.
    void ecgProcessing(const int* samples, int count, int* result, EcgEngineOutput* perSample);

    // Folds values of 1024 or more into -1024..1023 in place, runs the motion engine (out: six
    // doubles) and stores out[0] truncated as the motion level for the ECG engine.
    void accProcessing(int* values, int count, double* out);

    // Folds the three gyroscope arrays in place and returns the motion engine's turn flag.
    int gayProcessing(int* x, int* y, int* z, int count);
};

}  // namespace zq
