#include "zqecg/ecg/qrsfilt.h"

#include <cstring>

#include "zqecg/ecg/EngineMath.h"
#include "zqecg/ecg/EngineSlot.h"

namespace zq {

using ecgmath::wrap32;

namespace {
using QrsFilterStateSlot = EngineSlot<QrsFilterState>;
inline QrsFilterState& current() { return QrsFilterStateSlot::current(); }

// The stages' arithmetic, shared by the single steps and the runs below.
// Low-pass: the next 64-bit sum from the two before it and the inputs now, 5 and 10 samples back
// (an exact recursion of a triangular FIR: it never leaves 25 * max|x|), and its output.
inline std::int64_t lowPassSum(std::int64_t y1, std::int64_t y2, int x, int x5, int x10) {
    return 2 * y1 - y2 + x - 2 * static_cast<std::int64_t>(x5) + x10;
}
inline int lowPassOut(std::int64_t y0) { return wrap32(y0 / 25); }
// High-pass: the input 12 samples back minus the 25-sample moving average of sum.
inline int highPassOut(int x12, std::int64_t sum) { return wrap32(x12 - sum / 25); }
// Derivative: x minus the input two samples back.
inline int derivativeOut(int x, int x2) { return wrap32(static_cast<std::int64_t>(x) - x2); }
// Integrator: the 16-sample average of sum, limited to 32000.
inline int integratorOut(std::int64_t sum) {
    const std::int64_t v = sum / 16;
    return v > 32000 ? 32000 : static_cast<int>(v);
}

int derivative(QrsFilterState::Derivative& s, int x, int init) {
    if (init) {
        s = {};
        return 0;
    }
    const int y = derivativeOut(x, s.derBuff[s.derI]);
    s.derBuff[s.derI] = x;
    s.derI = s.derI == 0 ? 1 : 0;
    return y;
}
}  // namespace

QrsFilterState& qrsFilterState() { return current(); }

QrsFilterState* useQrsFilterState(QrsFilterState* state) { return QrsFilterStateSlot::use(state); }

namespace {
// The stages on a given state; the public functions below run them on the current context's,
// and QRSFilter looks the state up once for all of them.
int lowPass(QrsFilterState::LowPass& s, int x, int init) {
    if (init) s = {};
    int half = s.ptr - 5;
    if (half < 0) half += 10;
    const std::int64_t y0 = lowPassSum(s.y1, s.y2, x, s.data[half], s.data[s.ptr]);
    s.y2 = s.y1;
    s.y1 = y0;
    s.data[s.ptr] = x;
    if (++s.ptr == 10) s.ptr = 0;
    return lowPassOut(y0);
}

int highPass(QrsFilterState::HighPass& s, int x, int init) {
    if (init) s = {};
    s.y += static_cast<std::int64_t>(x) - s.data[s.ptr];
    int half = s.ptr - 12;
    if (half < 0) half += 25;
    const int out = highPassOut(s.data[half], s.y);  // read before the store
    s.data[s.ptr] = x;
    if (++s.ptr == 25) s.ptr = 0;
    return out;
}

int integrate(QrsFilterState::Integrator& s, int x, int init) {
    if (init) s = {};
    s.sum += static_cast<std::int64_t>(x) - s.data[s.ptr];
    s.data[s.ptr] = x;
    if (++s.ptr == 16) s.ptr = 0;
    return integratorOut(s.sum);
}
}  // namespace

int lpfilt(int x, int init) { return lowPass(current().lp, x, init); }
int hpfilt(int x, int init) { return highPass(current().hp, x, init); }
int deriv1(int x, int init) { return derivative(current().d1, x, init); }
int deriv2(int x, int init) { return derivative(current().d2, x, init); }
int mvwint(int x, int init) { return integrate(current().mvw, x, init); }

namespace {
// A ring laid out oldest first in front of a run's input, so that every delayed input is a plain
// index; afterwards the ring takes the stage's last inputs back at the positions that the same
// number of single steps would have left them in.
template <int N>
void unroll(const int (&ring)[N], int ptr, int* line) {
    std::memcpy(line, ring + ptr, sizeof(int) * static_cast<std::size_t>(N - ptr));
    std::memcpy(line + (N - ptr), ring, sizeof(int) * static_cast<std::size_t>(ptr));
}
template <int N>
void rollUp(int (&ring)[N], int& ptr, const int* line, int n) {
    ptr = static_cast<int>((ptr + n) % N);
    std::memcpy(ring + ptr, line + n, sizeof(int) * static_cast<std::size_t>(N - ptr));
    std::memcpy(ring, line + n + (N - ptr), sizeof(int) * static_cast<std::size_t>(ptr));
}
}  // namespace

void qrsFilterRun(QrsFilterState& st, const int* x, int n, int* filtered, int* slope) {
    constexpr int kRun = kQrsFilterRun;
    // The five stages of QRSFilter and deriv1 in one pass per run, with the arithmetic of the
    // single steps above; a derivative's derBuff[derI] is its older input.
    int lpLine[10 + kRun], hpLine[25 + kRun], mvLine[16 + kRun];
    while (n > 0) {
        const int m = n < kRun ? n : kRun;
        unroll(st.lp.data, st.lp.ptr, lpLine);
        unroll(st.hp.data, st.hp.ptr, hpLine);
        unroll(st.mvw.data, st.mvw.ptr, mvLine);
        std::int64_t y1 = st.lp.y1, y2 = st.lp.y2, hy = st.hp.y, sum = st.mvw.sum;
        int d2old = st.d2.derBuff[st.d2.derI], d2new = st.d2.derBuff[st.d2.derI ^ 1];
        int d1old = st.d1.derBuff[st.d1.derI], d1new = st.d1.derBuff[st.d1.derI ^ 1];
        for (int i = 0; i < m; ++i) {
            const int xi = x[i];
            lpLine[10 + i] = xi;
            const std::int64_t y0 = lowPassSum(y1, y2, xi, lpLine[5 + i], lpLine[i]);
            y2 = y1;
            y1 = y0;
            const int low = lowPassOut(y0);

            hpLine[25 + i] = low;
            hy += static_cast<std::int64_t>(low) - hpLine[i];
            const int high = highPassOut(hpLine[13 + i], hy);

            const int d = ecgmath::wrapAbs(derivativeOut(high, d2old));
            d2old = d2new;
            d2new = high;

            mvLine[16 + i] = d;
            sum += static_cast<std::int64_t>(d) - mvLine[i];
            filtered[i] = integratorOut(sum);

            slope[i] = derivativeOut(xi, d1old);
            d1old = d1new;
            d1new = xi;
        }
        st.lp.y1 = y1;
        st.lp.y2 = y2;
        st.hp.y = hy;
        st.mvw.sum = sum;
        rollUp(st.lp.data, st.lp.ptr, lpLine, m);
        rollUp(st.hp.data, st.hp.ptr, hpLine, m);
        rollUp(st.mvw.data, st.mvw.ptr, mvLine, m);
        if (m & 1) {
            st.d2.derI ^= 1;
            st.d1.derI ^= 1;
        }
        st.d2.derBuff[st.d2.derI] = d2old;
        st.d2.derBuff[st.d2.derI ^ 1] = d2new;
        st.d1.derBuff[st.d1.derI] = d1old;
        st.d1.derBuff[st.d1.derI ^ 1] = d1new;
        x += m;
        filtered += m;
        slope += m;
        n -= m;
    }
}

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
