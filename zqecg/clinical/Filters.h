#pragma once
// The small recursive filters the clinical layer runs per sample. Double precision, direct
// form I; coefficients from the usual bilinear-transform designs (R. Bristow-Johnson's audio
// EQ cookbook), computed once at construction.
#include <cmath>
#include <cstddef>
#include <numbers>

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
    // operator() on in(0), in(1), ... in(n - 1), each output y of input j given to out(j, y):
    // the same steps, two at a time, the history renamed between them instead of moved.
    template <class In, class Out>
    void run(std::size_t n, In in, Out out) {
        const double b0 = b0_, b1 = b1_, b2 = b2_, a1 = a1_, a2 = a2_;
        double x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
        std::size_t j = 0;
        for (; j + 1 < n; j += 2) {
            const double xa = in(j), xb = in(j + 1);
            const double ya = (b0 * xa + b1 * x1 + b2 * x2 - a2 * y2) - a1 * y1;
            out(j, ya);
            const double yb = (b0 * xb + b1 * xa + b2 * x1 - a2 * y1) - a1 * ya;
            out(j + 1, yb);
            x2 = xa;
            x1 = xb;
            y2 = ya;
            y1 = yb;
        }
        if (j < n) {
            const double xa = in(j);
            const double ya = (b0 * xa + b1 * x1 + b2 * x2 - a2 * y2) - a1 * y1;
            out(j, ya);
            x2 = x1;
            x1 = xa;
            y2 = y1;
            y1 = ya;
        }
        x1_ = x1;
        x2_ = x2;
        y1_ = y1;
        y2_ = y2;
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
