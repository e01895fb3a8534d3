#pragma once
// The QRS detector's filter stages, one sample at a time: low-pass, high-pass, derivative,
// rectification and an 80 ms moving-window integration, all in integer arithmetic and fixed
// for 200 samples per second.
//
// Every stage takes (x, init). A non-zero init clears the stage and then processes x in the
// same call, except the derivatives, which return 0 without processing x. The stages keep
// their state in the current engine context (one detector per context); see QrsFilterState.
#include <cstdint>

namespace zq {

// Everything the filter stages remember between samples. There is one instance per engine
// context, reached through qrsFilterState().
struct QrsFilterState {
    struct LowPass {
        std::int64_t y1 = 0, y2 = 0;
        int data[10] = {};
        int ptr = 0;
    } lp;
    struct HighPass {
        std::int64_t y = 0;
        int data[25] = {};
        int ptr = 0;
    } hp;
    struct Derivative {
        int derBuff[2] = {};
        int derI = 0;
    } d1, d2;
    struct Integrator {
        std::int64_t sum = 0;
        int data[16] = {};
        int ptr = 0;
    } mvw;
};

// The calling thread's current engine context's instance (see EngineContext).
QrsFilterState& qrsFilterState();
// Makes state the calling thread's current instance (nullptr: the default context's) and
// returns the previous one. Only EngineScope calls it.
QrsFilterState* useQrsFilterState(QrsFilterState* state);

// lpfilt -> hpfilt -> deriv2 -> |.| -> mvwint. With init, all five stages (deriv1 included)
// are initialised first and then x is filtered.
int QRSFilter(int x, int init);

// QRSFilter(x[i], 0) into filtered[i] and deriv1(x[i], 0) into slope[i] for i in [0, n), on the
// given state: exactly those calls in turn, done stage by stage over runs of kQrsFilterRun.
inline constexpr int kQrsFilterRun = 64;
void qrsFilterRun(QrsFilterState& state, const int* x, int n, int* filtered, int* slope);

// Low-pass: y0 = 2*y1 - y2 + x - 2*x[n-5] + x[n-10] (64-bit), output y0 / 25.
int lpfilt(int x, int init);
// High-pass: the input 12 samples back minus the 25-sample moving average.
int hpfilt(int x, int init);
// x minus the input two samples earlier. Two independent copies.
int deriv1(int x, int init);
int deriv2(int x, int init);
// 16-sample moving average (64-bit sum), limited to at most 32000.
int mvwint(int x, int init);

}  // namespace zq
