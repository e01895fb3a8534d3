// The single-sample filter operations of DataProcessing (not on the beat-analysis path).
#include <cstdint>
#include <cstring>

#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/ecg/EngineMath.h"

namespace zq {

using ecgmath::truncToInt;

namespace {
// Coefficient order is {1, a1, a2, b0, b1, b2}, matching biquad, which subtracts the a terms and
// never reads entry 0. Here b sums to 0.43379 and so does 1 + a1 + a2, so a constant input comes
// out at its own level.
constexpr double kLowPass[6] = {1, -0.877270632307395, 0.311060387868299,
                                0.108447438890226, 0.216894877780452, 0.108447438890226};
// A very slow low-pass, also with unit gain for a constant. IIR_HP_Filter subtracts its output
// from the input, which is what removes the level.
constexpr double kHighPassInner[6] = {1, -1.970382898374199, 0.970815130700386,
                                      0.000108058081547, 0.000216116163094, 0.000108058081547};
// The b terms put a zero at one sixth of the sampling rate, so the rejected frequency moves with
// the rate. A constant passes with gain 0.95 / 0.95 = 1.
constexpr double kBandStop[6] = {1, -0.95, 0.9, 0.95, -0.95, 0.95};
constexpr double kFir200[10] = {-2, -1, 17, 67, 126, 126, 67, 17, -1, -2};
constexpr double kFir500[20] = {-2, -2, -1, 4, 17, 38, 67, 99, 126, 141,
                                141, 126, 99, 67, 38, 17, 4, -1, -2, -2};

// One step of a second-order section: shift the state, y0 in double precision, left to right.
double biquad(double (&st)[6], const double (&c)[6], int x) {
    double& y0 = st[0];
    double& y1 = st[1];
    double& y2 = st[2];
    double& x0 = st[3];
    double& x1 = st[4];
    double& x2 = st[5];
    // Oldest values move first, as each line overwrites what the line before has just saved. The
    // state keeps the output as an untruncated double, so the callers' truncation never feeds back
    // into the recursion.
    y2 = y1;
    y1 = y0;
    x2 = x1;
    x1 = x0;
    x0 = x;
    y0 = c[3] * x0 + c[4] * x1 + c[5] * x2 - c[1] * y1 - c[2] * y2;
    return y0;
}

template <std::size_t N>
void shiftLeft(int (&a)[N], int count) {
    // The ranges overlap, hence memmove. The last slot keeps its old value, so a caller must write
    // it before it is next used: soomth does so right after the shift, IIR_soomth and DNFilter at
    // their next call.
    std::memmove(a, a + 1, sizeof(int) * static_cast<std::size_t>(count - 1));
}
}  // namespace

// The rate is stored even when it is neither 200 nor 500, and dataprecess then averages over 7
// samples whatever window size was kept. Calling this in mid-signal discards the filter history.
void DataProcessing::setecgHZ(int hz) {
    ecgHZ = hz;
    ECG_Set_Lp_40Hz_coefficent(hz);
}

void DataProcessing::ECG_Set_Lp_40Hz_coefficent(int hz) {
    auto& f = filters;
    // The window sizes and the FIR taps exist for 200 and 500 Hz only; any other rate keeps the
    // previous ones, so no filter ever indexes outside its arrays. Every filter restarts either way.
    if (hz == 200 || hz == 500) {
        f.smoothN = hz == 200 ? 40 : 80;
        f.firTaps = hz == 200 ? 10 : 20;
        f.firDivisor = hz == 200 ? 320 : 850;
        // Entries past firTaps are zeroed. The length test comes first because kFir200 has only 10
        // entries while i runs to 19.
        for (int i = 0; i < 20; ++i) f.firCoef[i] = i < f.firTaps ? (hz == 200 ? kFir200[i] : kFir500[i]) : 0;
        f.baselineL = hz == 200 ? 150 : 375;
    }
    // Everything but the long baseline window and the baseline call counter, which belong to
    // the constructor.
    for (int i = 0; i < 6; ++i) {
        f.lpState[i] = f.hpState[i] = f.bsState[i] = 0;
        f.lpCoef[i] = kLowPass[i];
        f.hpCoef[i] = kHighPassInner[i];
        f.bsCoef[i] = kBandStop[i];
    }
    std::memset(f.smoothIn, 0, sizeof f.smoothIn);
    std::memset(f.smoothOut, 0, sizeof f.smoothOut);
    std::memset(f.smoothSpikeFree, 0, sizeof f.smoothSpikeFree);
    f.smoothFilled = f.smoothSinceRun = 0;
    std::memset(f.firBuf, 0, sizeof f.firBuf);
    f.firFill = 0;
    // Starting at 2048 rather than 0 lets deleteline begin level for a signal centred there. The
    // call counter is left alone, so BaselineProcessing does not go through its 100-call wait
    // again after a rate change.
    for (int& v : f.baseline) v = 2048;
    std::memset(f.spikeWindow, 0, sizeof f.spikeWindow);
    std::memset(f.maBuf, 0, sizeof f.maBuf);
    f.hfLastIn = f.hfLastOut = 0;
}

// The smoother sees the low-passed samples and the FIR sees the smoothed ones. The FIR output
// swings around zero, so 2048 moves it to mid scale: a steady 1000 settles near 1000 * 414 / 320 +
// 2048 = 3341.
int DataProcessing::lowfilter(int x) { return NotchFlter(soomth(IIR_LP_Filter(x))) + 2048; }

int DataProcessing::IIR_LP_Filter(int x) { return truncToInt(biquad(filters.lpState, filters.lpCoef, x)); }

int DataProcessing::IIR_HP_Filter(int x) {
    const double slow = biquad(filters.hpState, filters.hpCoef, x);
    return truncToInt(static_cast<double>(x) - slow);
}

int DataProcessing::IIR_Bandstop(int x) { return truncToInt(biquad(filters.bsState, filters.bsCoef, x)); }

int DataProcessing::soomth(int x) {
    auto& f = filters;
    const int N = f.smoothN;
    shiftLeft(f.smoothIn, N);
    shiftLeft(f.smoothOut, N);
    shiftLeft(f.smoothSpikeFree, N);
    f.smoothIn[N - 1] = x;
    if (f.smoothFilled < N) ++f.smoothFilled;  // only "at least N" is ever asked
    ++f.smoothSinceRun;
    const int half = N / 2;
    // With N = 40 the first block runs on the 40th call and then one runs on every 20th. Until the
    // first block the method returns the zeros set by the restart.
    if (f.smoothFilled >= N && f.smoothSinceRun % half == 0) {
        f.smoothSinceRun = 0;
        // Fills the newest half of both output windows. At N = 40 the block yields the results for
        // inputs 10 to 29 in slots 20 to 39. Each call shifts them down by one, so slot 20
        // delivers them in turn, 29 samples late, and runs out just as the next block arrives.
        dataprecess(f.smoothIn, N, f.smoothOut + (N - half), half, f.smoothSpikeFree + (N - half), half);
    }
    return f.smoothOut[half];
}

void DataProcessing::dataprecess(const int* src, int n, int* out, int m, int* out2, int m2) const {
    constexpr int kMax = FilterChain::kMaxSmoother;
    // Sizes outside the local arrays return with both outputs untouched.
    if (n < 1 || n > kMax) return;
    const int w = ecgHZ == 500 ? 20 : 7;
    const int h = w / 2;
    // a becomes the smoothed signal with the raw samples put back around a spike, b the smoothed
    // signal with the spike flattened.
    int a[kMax], b[kMax];
    // Positions the average does not reach keep the input (they never reach the outputs at the
    // smoother's window sizes).
    for (int i = 0; i < n; ++i) a[i] = b[i] = src[i];
    for (int i = h; i <= n - h - 1; ++i) {
        std::int64_t sum = 0;
        for (int k = i - h; k <= i + h; ++k) sum += src[k];
        a[i] = b[i] = static_cast<int>(sum / w);
    }

    // q is the distance to the samples a spike is measured against, r the wider half of the range
    // replaced around it. For m = 20 they are 5 and 10.
    const int q = m / 4;
    const int r = m / 2;
    int spike = 0;
    std::int64_t best = 0;
    for (int i = q < 1 ? 1 : q; i <= n - q - 1 && i + 1 < n; ++i) {
        if (i - q < 0 || i + q >= n) continue;
        const std::int64_t around = static_cast<std::int64_t>(src[i - q]) + src[i + q];
        std::int64_t size = -1;
        if (src[i] >= src[i - 1] && src[i] >= src[i + 1]) {
            // Height above the mean of the two samples q away. A peak of 81 on a zero line gives
            // (162 - 0) / 2 = 81 and counts; a peak of 80 does not. Troughs are measured the same
            // way with the sign turned.
            const std::int64_t prom = (2 * static_cast<std::int64_t>(src[i]) - around) / 2;
            if (prom > 80) size = prom;
        }
        if (src[i] <= src[i - 1] && src[i] <= src[i + 1]) {
            const std::int64_t depth = (around - 2 * static_cast<std::int64_t>(src[i])) / 2;
            if (depth > 80 && depth > size) size = depth;
        }
        // One spike per block, the largest, with ties going to the earlier one. Index 0 can mean
        // "none" because the scan starts at 1 or later.
        if (size > 0 && (spike == 0 || size > best)) {
            spike = i;
            best = size;
        }
    }
    if (spike != 0) {
        const int s = spike;
        int lo, hi;
        // The range reaches r to one side and q to the other, or r to both near the end of the
        // block. For n = 40, m = 20 a spike at 20 covers 10 to 25, while one at 34 would reach 44,
        // hence the clamping below.
        if (s <= r) {
            lo = s - q;
            hi = s + r;
        } else if (s < n - r) {
            lo = s - r;
            hi = s + q;
        } else {
            lo = s - r;
            hi = s + r;
        }
        const int flat = static_cast<int>((static_cast<std::int64_t>(src[s - q]) + src[s + q]) / 2);
        // Ends first, from the smoothed neighbours outside the range; then the inside.
        const int loV = (lo <= 0 || lo >= n - 1) ? src[lo < 0 ? 0 : lo]
                                                 : static_cast<int>((static_cast<std::int64_t>(a[lo - 1]) + src[lo + 1]) / 2);
        const int hiV = (hi >= n - 1 || hi <= 0) ? src[hi >= n ? n - 1 : hi]
                                                 : static_cast<int>((static_cast<std::int64_t>(src[hi - 1]) + a[hi + 1]) / 2);
        for (int i = lo < 0 ? 0 : lo; i <= hi && i < n; ++i) {
            a[i] = src[i];
            b[i] = flat;
        }
        // In a the range ends are the mean of the smoothed neighbour outside and the raw neighbour
        // inside, which softens the change from smoothed to raw. b keeps its flat value up to the
        // ends.
        if (lo >= 0) a[lo] = loV;
        if (hi < n) a[hi] = hiV;
    }
    for (int i = 0; i < m && r + i < n; ++i) out[i] = a[r + i];
    for (int i = 0; i < m2 && r + i < n; ++i) out2[i] = b[r + i];
}

int DataProcessing::NotchFlter(int x) {
    auto& f = filters;
    // The newest sample sits at firFill, which climbs to firTaps - 1 and stays there. While
    // filling, the sum uses only the samples received so far; afterwards the shift frees the top
    // slot for the next call.
    f.firBuf[f.firFill] = x;
    int sum = 0;
    for (int c = 0; c < f.firTaps && f.firFill - c >= 0; ++c)
        sum = truncToInt(sum + f.firCoef[c] * f.firBuf[f.firFill - c]);  // truncated after each tap
    if (f.firFill < f.firTaps - 1)
        ++f.firFill;
    else
        std::memmove(f.firBuf, f.firBuf + 1, sizeof(int) * static_cast<std::size_t>(f.firFill));
    return sum / f.firDivisor;
}

int DataProcessing::highfilter(int x) {
    auto& f = filters;
    // The step is taken from the previous input, not the previous output. Small steps are smoothed
    // heavily, and above 50 alpha stays 0, so the sample passes unchanged.
    const std::int64_t dd = static_cast<std::int64_t>(f.hfLastIn) - x;
    const std::int64_t d = dd < 0 ? -dd : dd;
    float alpha = 0.0f;
    if (d <= 3)
        alpha = 0.9f;
    else if (d <= 5)
        alpha = 0.8f;
    else if (d <= 15)
        alpha = 0.7f;
    else if (d <= 50)
        alpha = 0.15f;
    // Single precision throughout.
    const float y = alpha * static_cast<float>(f.hfLastOut) + (1.0f - alpha) * static_cast<float>(x);
    // The truncated value is what the next call blends with. After an output of 100, a steady
    // input of 103 stays at 100, since 100.3 is cut to 100 each time.
    f.hfLastOut = truncToInt(y);
    f.hfLastIn = x;
    return f.hfLastOut;
}

int DataProcessing::IIR_soomth(int x) {
    auto& f = filters;
    f.maBuf[10] = x;
    std::int64_t sum = 0;
    for (int v : f.maBuf) sum += v;
    shiftLeft(f.maBuf, 11);
    // Always divides by 11, so the zeros from the restart count at first: an initial 1100 gives
    // 100.
    return static_cast<int>(sum / 11);
}

int DataProcessing::DNFilter(int x) {
    auto& f = filters;
    auto& count = dataProcessingGlobals().IICnt;
    int* win = f.spikeWindow;
    int copy[100];
    std::memcpy(copy, win, sizeof copy);
    // The bounds keep i - 5 and i + 5 inside the 100 entries. Only upward spikes are flattened,
    // and only in copy, so the window itself keeps the raw samples.
    for (int i = 5; i <= 94; ++i) {
        if (win[i] >= win[i - 1] && win[i] >= win[i + 1] &&
            (2 * static_cast<std::int64_t>(win[i]) - win[i - 5] - win[i + 5]) / 2 > 80) {
            const int flat = static_cast<int>((static_cast<std::int64_t>(win[i - 3]) + win[i + 3]) / 2);
            for (int k = i - 3; k <= i + 3; ++k) copy[k] = flat;
        }
    }
    int result = 0;
    if (count < 100) {
        win[count] = x;
    } else {
        win[99] = x;
        std::int64_t sum = 0;
        // Eleven entries, 8 to 48 in steps of 4, centred on entry 28. The result is the raw entry
        // 28 less their despiked mean.
        for (int k = 8; k <= 48; k += 4) sum += copy[k];
        result = ecgmath::wrap32(win[28] - sum / 11);
        shiftLeft(f.spikeWindow, 100);
    }
    // Stops at the largest int, because a wrapped, negative count would index in front of the
    // window.
    if (count < 2147483647) ++count;
    return result;
}

int DataProcessing::deleteline(int x) {
    auto& f = filters;
    const int L = f.baselineL;
    // This is the same window BaselineProcessing shifts, so calling both for one sample advances
    // it twice.
    std::memmove(f.baseline, f.baseline + 1, sizeof(int) * static_cast<std::size_t>(L - 1));
    f.baseline[L - 1] = x;
    std::int64_t sum = 0;
    for (int i = 0; i < L; ++i) sum += f.baseline[i];
    // The middle entry less the window mean, moved to mid scale. At L = 150 the newest sample is
    // entry 149 and entry 75 is returned, a delay of 74 samples.
    return ecgmath::wrap32(f.baseline[L / 2] - sum / L + 2048);
}

int DataProcessing::BaselineProcessing(int x, int* out) {
    auto& f = filters;
    const int L = f.baselineL;
    if (f.baselineCalls < 2147483647) ++f.baselineCalls;
    std::memmove(f.baseline, f.baseline + 1, sizeof(int) * static_cast<std::size_t>(L - 1));
    f.baseline[L - 1] = x;
    std::int64_t s = 0;
    // Leaves out 50 entries at either end, so 50 of 150 or 275 of 375 are summed. L must stay
    // above 100 for the division below.
    for (int i = 50; i <= L - 51; ++i) s += f.baseline[i];
    int baseline = 0;
    int result = -1;
    if (f.baselineCalls >= 100) {
        // The mean of the summed middle entries (L - 100 of them), so that the baseline is on
        // the signal's scale at 200 Hz and at 500 Hz alike.
        baseline = static_cast<int>(s / (L - 100));
        result = ecgmath::wrap32(static_cast<std::int64_t>(f.baseline[100]) - baseline + 2048);
    }
    out[0] = baseline - 2048;
    out[1] = baseline;
    return result;
}

int DataProcessing::BaselineProcessing500HZ(int x, int* out) {
    auto& f = filters;
    std::memmove(f.baseline500, f.baseline500 + 1, sizeof(int) * 499);
    f.baseline500[499] = x;
    if (f.baselineCalls < 500) ++f.baselineCalls;
    std::int64_t sum = 0;
    for (int v : f.baseline500) sum += v;
    // Unfilled entries are zero, so dividing by the calls so far gives the mean of the real
    // samples. This holds while this method alone advances baselineCalls, a counter
    // BaselineProcessing also uses.
    const int baseline = static_cast<int>(sum / f.baselineCalls);
    const int result = f.baselineCalls < 250
                           ? -1
                           : ecgmath::wrap32(static_cast<std::int64_t>(f.baseline500[100]) - baseline + 2048);
    out[0] = baseline - 2048;
    out[1] = baseline;
    return result;
}

void DataProcessing::interAlgorithm(const int* src, int n, int* dst, int m) const {
    if (n <= 0 || m <= 0) return;
    // Either size being 1 would make a divisor below zero, so every output gets the first sample.
    if (n == 1 || m == 1) {
        for (int i = 0; i < m; ++i) dst[i] = src[0];
        return;
    }
    // ceil(m / (n - 1)) interpolation steps between neighbouring source samples; the series has
    // (n - 1) * steps + 1 entries. Output i takes the entry nearest to i * (n - 1) * steps / (m - 1)
    // (ties to the lower index), so the first and last outputs are the end samples and no index
    // leaves the series.
    const std::int64_t steps = (static_cast<std::int64_t>(m) + n - 2) / (n - 1);
    const std::int64_t last = (static_cast<std::int64_t>(n) - 1) * steps;
    for (int i = 0; i < m; ++i) {
        const std::int64_t num = static_cast<std::int64_t>(i) * last;
        std::int64_t k = num / (m - 1);
        if (2 * (num % (m - 1)) > m - 1) ++k;
        // Splits the series index into source sample and step. With n = 5, m = 9 there are 3 steps
        // and last = 12; output 5 gives 60 / 8 = 7 remainder 4, a tie that stays at 7, so j = 2
        // and t = 1.
        const std::int64_t j = k / steps, t = k % steps;
        if (j >= n - 1) {
            dst[i] = src[n - 1];
        } else {
            // The step is truncated before it is multiplied, so 0 to 10 in three steps reads 0, 3,
            // 6, 10. Source samples themselves stay exact, as t is 0 there.
            const std::int64_t step = (static_cast<std::int64_t>(src[j + 1]) - src[j]) / steps;
            dst[i] = ecgmath::wrap32(src[j] + t * step);
        }
    }
}

}  // namespace zq
