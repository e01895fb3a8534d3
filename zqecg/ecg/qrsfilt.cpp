#include "zqecg/ecg/qrsfilt.h"

#include "zqecg/ecg/EngineMath.h"

namespace zq {

using ecgmath::wrap32;

namespace {
// The default context's instance, and the one the calling thread's current context uses.
// Initial-exec: one thread-pointer-relative load per access, also in position-independent code.
QrsFilterState gDefaultFilter;
thread_local QrsFilterState* tFilter [[gnu::tls_model("initial-exec")]] = &gDefaultFilter;
// Inlined in this file (the public accessor is not: it may be interposed).
inline QrsFilterState& current() { return *tFilter; }

int derivative(QrsFilterState::Derivative& s, int x, int init) {
    if (init) {
        s = {};
        return 0;
    }
    const int y = wrap32(static_cast<std::int64_t>(x) - s.derBuff[s.derI]);
    s.derBuff[s.derI] = x;
    s.derI = s.derI == 0 ? 1 : 0;
    return y;
}
}  // namespace

QrsFilterState& qrsFilterState() { return current(); }

QrsFilterState* useQrsFilterState(QrsFilterState* state) {
    QrsFilterState* previous = tFilter;
    tFilter = state != nullptr ? state : &gDefaultFilter;
    return previous;
}

namespace {
// The stages on a given state; the public functions below run them on the current context's,
// and QRSFilter looks the state up once for all of them.
int lowPass(QrsFilterState::LowPass& s, int x, int init) {
    if (init) s = {};
    int half = s.ptr - 5;
    if (half < 0) half += 10;
    // Exact 64-bit recursion of a triangular FIR: never leaves 25 * max|x|.
    const std::int64_t y0 = 2 * s.y1 - s.y2 + x - 2 * static_cast<std::int64_t>(s.data[half]) +
                            s.data[s.ptr];
    s.y2 = s.y1;
    s.y1 = y0;
    s.data[s.ptr] = x;
    if (++s.ptr == 10) s.ptr = 0;
    return wrap32(y0 / 25);
}

int highPass(QrsFilterState::HighPass& s, int x, int init) {
    if (init) s = {};
    s.y += static_cast<std::int64_t>(x) - s.data[s.ptr];
    int half = s.ptr - 12;
    if (half < 0) half += 25;
    const int out = wrap32(s.data[half] - s.y / 25);  // read before the store
    s.data[s.ptr] = x;
    if (++s.ptr == 25) s.ptr = 0;
    return out;
}

int integrate(QrsFilterState::Integrator& s, int x, int init) {
    if (init) s = {};
    s.sum += static_cast<std::int64_t>(x) - s.data[s.ptr];
    s.data[s.ptr] = x;
    if (++s.ptr == 16) s.ptr = 0;
    const std::int64_t out = s.sum / 16;
    return out > 32000 ? 32000 : static_cast<int>(out);
}
}  // namespace

int lpfilt(int x, int init) { return lowPass(current().lp, x, init); }
int hpfilt(int x, int init) { return highPass(current().hp, x, init); }
int deriv1(int x, int init) { return derivative(current().d1, x, init); }
int deriv2(int x, int init) { return derivative(current().d2, x, init); }
int mvwint(int x, int init) { return integrate(current().mvw, x, init); }

int QRSFilter(int x, int init) {
    QrsFilterState& st = current();
    if (init) {
        // Clearing is all an initialising call does here: the stages then filter x below.
        st.lp = {};
        st.hp = {};
        st.mvw = {};
        derivative(st.d1, 0, 1);
        derivative(st.d2, 0, 1);
    }
    int f = lowPass(st.lp, x, 0);
    f = highPass(st.hp, f, 0);
    f = derivative(st.d2, f, 0);
    f = ecgmath::wrapAbs(f);
    return integrate(st.mvw, f, 0);
}

}  // namespace zq
