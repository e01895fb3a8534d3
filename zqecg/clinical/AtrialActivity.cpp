/*
 * Measures how closely the stretch of lead before a beat matches the same stretch before recent
 * normal beats. push() writes samples into a ring addressed by absolute sample number modulo its
 * size; beat() copies one segment out, detrends it, correlates it with the median of the stored
 * segments and only then may store it. A result therefore depends on the beats asked for earlier,
 * and the samples must be pushed first.
 */
#include "zqecg/clinical/AtrialActivity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::clinical {

// ring_ is sized from from_ and smooth_, so those members must stay declared before it. At 200 Hz
// with the default options from_ is 60, to_ 16, smooth_ 1, the segment 44 samples and the ring
// 12000 + 60 + 1.
AtrialActivity::AtrialActivity(double rate, AtrialActivityOptions options)
    : options_(options),
      from_(std::llround(options.from * rate)),
      to_(std::llround(options.to * rate)),
      smooth_(std::max<std::int64_t>(std::llround(options.smoothing * rate), 1) | 1),
      ring_(static_cast<std::size_t>(std::max<std::int64_t>(std::llround(options.bufferSeconds * rate), 1) +
                                     std::max<std::int64_t>(from_, 0) + smooth_)) {
    if (to_ < 0) to_ = 0;
    if (from_ < to_ + 3) from_ = to_ + 3;  // a segment of a few samples at least
    segment_.resize(static_cast<std::size_t>(from_ - to_));
    options_.average = std::max(1, options_.average);
    template_.assign(segment_.size(), 0.0);
    column_.assign(static_cast<std::size_t>(options_.average), 0.0);
}

void AtrialActivity::push(std::span<const int> samples) {
    for (int v : samples) ring_[static_cast<std::size_t>(length_++ % static_cast<std::int64_t>(ring_.size()))] = v;
}

double AtrialActivity::beat(std::int64_t r, bool normal) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t half = smooth_ / 2;
    const std::int64_t first = r - from_, end = r - to_;
    const auto size = static_cast<std::int64_t>(ring_.size());
    // The smoothing reads from first - half to end - 1 + half, so that whole range must be pushed
    // and not yet overwritten. On this return a normal beat is not stored either.
    if (first - half < 0 || end + half > length_ || first - half < length_ - size) return nan;
    // The segment, smoothed (a centred moving average of `smooth_` samples), without its mean
    // and linear trend.
    const std::size_t n = segment_.size();
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t at = first + static_cast<std::int64_t>(i);
        double sum = 0;
        for (std::int64_t j = at - half; j <= at + half; ++j) sum += ring_[static_cast<std::size_t>(j % size)];
        segment_[i] = sum / static_cast<double>(2 * half + 1);
        mean += segment_[i];
    }
    mean /= static_cast<double>(n);
    // Positions counted from the middle sum to zero, so the slope is a plain ratio; with three
    // samples or more, spread is above zero.
    const double centre = 0.5 * static_cast<double>(n - 1);
    double slope = 0, spread = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) - centre;
        segment_[i] -= mean;
        slope += x * segment_[i];
        spread += x * x;
    }
    slope /= spread;
    for (std::size_t i = 0; i < n; ++i) segment_[i] -= slope * (static_cast<double>(i) - centre);

    double consistency = nan;
    // With an average of 8, four stored segments are enough; with none stored the test fails, so m
    // is at least 1 below.
    if (2 * last_.size() >= static_cast<std::size_t>(options_.average)) {
        // The template: sample by sample the median of the last segments, so that a few beats
        // taken for normal that are not (a premature beat, noise) do not shape it.
        const std::size_t m = last_.size();
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < m; ++k) column_[k] = last_[k][i];
            std::sort(column_.begin(), column_.begin() + static_cast<std::ptrdiff_t>(m));
            template_[i] = m % 2 ? column_[m / 2] : 0.5 * (column_[m / 2 - 1] + column_[m / 2]);
        }
        double st = 0, ss = 0, tt = 0;
        for (std::size_t i = 0; i < n; ++i) {
            st += segment_[i] * template_[i];
            ss += segment_[i] * segment_[i];
            tt += template_[i] * template_[i];
        }
        consistency = ss > 0 && tt > 0 ? st / std::sqrt(ss * tt) : 0.0;
    }
    // Stored after the correlation, so that a beat is not compared with itself.
    if (normal) {
        if (last_.size() < static_cast<std::size_t>(options_.average)) {
            last_.push_back(segment_);
        } else {
            // Once the list is full, next_ points at the oldest segment; the median does not care
            // about the order of the slots.
            last_[next_] = segment_;
            next_ = (next_ + 1) % last_.size();
        }
    }
    return consistency;
}

std::vector<double> atrialConsistency(std::span<const int> lead, double rate, std::span<const std::int64_t> r,
                                      std::span<const char> normal, AtrialActivityOptions options) {
    // Replaces the caller's value: all samples are pushed before the first beat is asked for, so
    // the ring must hold the whole lead.
    options.bufferSeconds = static_cast<double>(lead.size()) / rate + 1;
    AtrialActivity a(rate, options);
    a.push(lead);
    std::vector<double> out(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) out[i] = a.beat(r[i], i < normal.size() && normal[i]);
    return out;
}

}  // namespace zq::clinical
