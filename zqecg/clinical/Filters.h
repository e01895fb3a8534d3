#pragma once
// The small recursive filters the clinical layer runs per sample. Double precision, direct
// form I (the block form two samples at a time); coefficients from the usual bilinear-transform designs (R. Bristow-Johnson's audio
// EQ cookbook), computed once at construction.
#include <cmath>
#include <cstddef>
#include <numbers>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zq::clinical {

class Biquad {
public:
    Biquad() = default;
    static Biquad lowPass(double hz, double rate, double q = std::numbers::sqrt2 / 2) {
        const double w = 2 * std::numbers::pi * hz / rate, a = std::sin(w) / (2 * q), c = std::cos(w);
        return Biquad((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + a, -2 * c, 1 - a);
    }
    static Biquad highPass(double hz, double rate, double q = std::numbers::sqrt2 / 2) {
        const double w = 2 * std::numbers::pi * hz / rate, a = std::sin(w) / (2 * q), c = std::cos(w);
        return Biquad((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + a, -2 * c, 1 - a);
    }
    // Band pass with 0 dB at the geometric centre of [lo, hi].
    static Biquad bandPass(double lo, double hi, double rate) {
        const double f0 = std::sqrt(lo * hi), q = f0 / (hi - lo);
        const double w = 2 * std::numbers::pi * f0 / rate, a = std::sin(w) / (2 * q), c = std::cos(w);
        return Biquad(a, 0, -a, 1 + a, -2 * c, 1 - a);
    }
    double operator()(double x) {
        // The last output enters last: the sample-to-sample chain is one product and one
        // difference, so that filters in a row overlap from one sample to the next.
        const double partial = b0_ * x + b1_ * x1_ + b2_ * x2_ - a2_ * y2_;
        const double y = partial - a1_ * y1_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        return y;
    }
    // operator() on x[0..n) into y[0..n), two samples per step: the pair's outputs from the
    // four inputs they depend on and the two outputs before them (the recursion unrolled once),
    // both in one vector. The same filter, with its rounding in another order: the outputs
    // agree with operator()'s to about 1e-15 of the input.
    void filter(const int* x, std::size_t n, double* y) {
        std::size_t j = 0;
#if defined(__SSE2__)
        if (n >= 2) {
            const double b0 = b0_, b1 = b1_, b2 = b2_, a1 = a1_, a2 = a2_;
            // Lane 0 the first output of the pair, lane 1 the second (_mm_set_pd: lane 1 first).
            const __m128d c0 = _mm_set1_pd(b0), c1 = _mm_set_pd(b1 - a1 * b0, b1), c2 = _mm_set_pd(b2 - a1 * b1, b2),
                          c3 = _mm_set_pd(-a1 * b2, 0.0), d1 = _mm_set_pd(a1 * a1 - a2, -a1),
                          d2 = _mm_set_pd(a1 * a2, -a2);
            __m128d xs = _mm_set_pd(x1_, x2_), ys = _mm_set_pd(y1_, y2_);  // the pair before
            for (; j + 2 <= n; j += 2) {
                const __m128d v = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + j)));
                const __m128d v1 = _mm_shuffle_pd(xs, v, 1);  // x[j - 1], x[j]
                const __m128d v3 = _mm_unpacklo_pd(xs, xs);   // x[j - 2] twice
                const __m128d fir = _mm_add_pd(
                    _mm_add_pd(_mm_add_pd(_mm_mul_pd(c0, v), _mm_mul_pd(c1, v1)), _mm_mul_pd(c2, xs)), _mm_mul_pd(c3, v3));
                const __m128d out = _mm_add_pd(_mm_add_pd(fir, _mm_mul_pd(d1, _mm_unpackhi_pd(ys, ys))),
                                               _mm_mul_pd(d2, _mm_unpacklo_pd(ys, ys)));
                _mm_storeu_pd(y + j, out);
                xs = v;
                ys = out;
            }
            double h[2];
            _mm_storeu_pd(h, xs);
            x2_ = h[0], x1_ = h[1];
            _mm_storeu_pd(h, ys);
            y2_ = h[0], y1_ = h[1];
        }
#endif
        for (; j < n; ++j) y[j] = (*this)(x[j]);
    }
    // The same step on a history held by the caller: filters in a row share it (one's output
    // history is the next one's input history), so that a chain of them keeps it once.
    double next(double x, double x1, double x2, double y1, double y2) const {
        const double partial = b0_ * x + b1_ * x1 + b2_ * x2 - a2_ * y2;
        return partial - a1_ * y1;
    }
    // b0, b1, b2, a1, a2 (normalised by a0), for a vectorised form of next().
    void coefficients(double c[5]) const {
        c[0] = b0_;
        c[1] = b1_;
        c[2] = b2_;
        c[3] = a1_;
        c[4] = a2_;
    }
    // Starts from a steady input x (no step response at the first sample).
    void settle(double x) {
        const double dc = (b0_ + b1_ + b2_) / (1 + a1_ + a2_);
        x1_ = x2_ = x;
        y1_ = y2_ = dc * x;
    }

private:
    Biquad(double b0, double b1, double b2, double a0, double a1, double a2)
        : b0_(b0 / a0), b1_(b1 / a0), b2_(b2 / a0), a1_(a1 / a0), a2_(a2 / a0) {}
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace zq::clinical
