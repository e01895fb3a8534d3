#include "zqecg/sim/EcgSynth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zqecg/pipeline/Conversions.h"

namespace zq::sim {
namespace {

double wave(double t, double centre, double width, double amplitude) {
    double d = (t - centre) / width;
    return amplitude * std::exp(-0.5 * d * d);
}

}  // namespace

EcgSynth::EcgSynth(const EcgSynthOptions& options)
    : options_(options), rng_(options.seed), heartRate_(std::clamp(options.heartRate, 20.0, 250.0)) {
    // The first beat lands within the first RR interval.
    double rr = 60.0 / heartRate_;
    beats_.push_back({0.25 + 0.5 * rr * uniform_(rng_), false});
    rrBefore_.push_back(rr);
    lastSinusRr_ = rr;
}

void EcgSynth::setHeartRate(double bpm) { heartRate_ = std::clamp(bpm, 20.0, 250.0); }

void EcgSynth::scheduleUntil(double t) {
    while (beats_.back().rTime < t) {
        double base = 60.0 / heartRate_;
        double last = beats_.back().rTime;
        // Respiratory sinus arrhythmia (about 0.25 Hz) plus random variability.
        double rsa = 0.5 * options_.variability * std::sin(2 * std::numbers::pi * 0.25 * last);
        double rr = base * (1.0 + rsa + options_.variability * gauss_(rng_));
        rr = std::clamp(rr, 0.24, 3.0);
        bool ventricular = false;
        if (compensate_) {
            // Compensatory pause: the sinus rhythm resumes as if the premature beat never was.
            rr = 2.0 * lastSinusRr_ - rrBefore_.back();
            compensate_ = false;
        } else if (options_.pvcProbability > 0 && uniform_(rng_) < options_.pvcProbability) {
            ventricular = true;
            lastSinusRr_ = rr;
            rr = std::max(0.3, 0.62 * rr);
            compensate_ = true;
        } else {
            lastSinusRr_ = rr;
        }
        beats_.push_back({last + rr, ventricular});
        rrBefore_.push_back(rr);
    }
    // A sample at t - 1 (the caller schedules a second ahead) needs beats from 0.9 s before it.
    constexpr std::size_t kForgetInBatchesOf = 256;
    if (!options_.keepBeats && beats_.size() > 2 * kForgetInBatchesOf) {
        auto keep = std::lower_bound(beats_.begin(), beats_.end(), t - 3.0,
                                     [](const SynthBeat& b, double x) { return b.rTime < x; });
        const auto n = keep - beats_.begin();
        beats_.erase(beats_.begin(), keep);
        rrBefore_.erase(rrBefore_.begin(), rrBefore_.begin() + n);
    }
}

double EcgSynth::beatMillivolts(const SynthBeat& beat, double rr, double t) const {
    double a = options_.rAmplitudeMillivolts;
    double q = std::sqrt(std::clamp(rr, 0.3, 2.0));  // QT scales with the square root of RR
    double v = 0;
    if (!beat.ventricular) {
        v += wave(t, beat.rTime - 0.16, 0.022, 0.12 * a);  // P
        v += wave(t, beat.rTime - 0.028, 0.009, -0.10 * a);  // Q
        v += wave(t, beat.rTime, 0.010, a);                  // R
        v += wave(t, beat.rTime + 0.027, 0.010, -0.22 * a);  // S
        v += wave(t, beat.rTime + 0.27 * q, 0.045 * q, 0.25 * a);  // T
    } else {
        v += wave(t, beat.rTime - 0.01, 0.028, 1.3 * a);      // wide R
        v += wave(t, beat.rTime + 0.05, 0.03, -0.45 * a);     // deep S
        v += wave(t, beat.rTime + 0.30 * q, 0.06 * q, -0.3 * a);  // discordant T
    }
    return v;
}

std::int16_t EcgSynth::next() {
    double t = time();
    ++index_;
    scheduleUntil(t + 1.0);
    double mv = 0;
    // Only beats within about a second of t contribute.
    auto it = std::lower_bound(beats_.begin(), beats_.end(), t - 0.9,
                               [](const SynthBeat& b, double x) { return b.rTime < x; });
    for (; it != beats_.end() && it->rTime < t + 0.4; ++it)
        mv += beatMillivolts(*it, rrBefore_[static_cast<std::size_t>(it - beats_.begin())], t);
    mv += options_.baselineMillivolts * std::sin(2 * std::numbers::pi * 0.25 * t + 0.3);
    mv += options_.noiseMillivolts * gauss_(rng_);
    double raw = std::round(mv * kRawUnitsPerMillivolt);
    return static_cast<std::int16_t>(std::clamp(raw, -32768.0, 32767.0));
}

}  // namespace zq::sim
