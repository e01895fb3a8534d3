#pragma once
// EcgSynth: a synthetic single-lead ECG at 200 Hz in the recorder's raw units (about 226 per
// mV). Each beat is a sum of Gaussian waves (P, Q, R, S, T) placed around its R peak, with
// QT following the RR interval; RR intervals carry respiratory and random heart-rate
// variability; premature ventricular beats (wide, no P wave, followed by a compensatory
// pause) appear with a chosen probability. Baseline wander and a little noise are added.
// Deterministic for a given seed.
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace zq::sim {

struct EcgSynthOptions {
    double heartRate = 70;          // beats per minute, until setHeartRate changes it
    double variability = 0.03;      // standard deviation of RR, as a fraction of RR
    double pvcProbability = 0.0;    // chance that a beat is a premature ventricular one
    double noiseMillivolts = 0.01;  // white noise, standard deviation
    double baselineMillivolts = 0.05;  // amplitude of the respiratory baseline wander
    double rAmplitudeMillivolts = 1.2;
    std::uint64_t seed = 1;
    // False: beats older than the few seconds a sample needs are forgotten (beats() holds the
    // recent ones only), so a long stream's memory stays flat.
    bool keepBeats = true;
};

struct SynthBeat {
    double rTime = 0;        // seconds from the start
    bool ventricular = false;
};

class EcgSynth {
public:
    static constexpr double kSampleRate = 200.0;

    explicit EcgSynth(const EcgSynthOptions& options);

    // Heart rate for the beats generated from now on (beats per minute, clamped to 20..250).
    void setHeartRate(double bpm);
    double heartRate() const { return heartRate_; }

    // The next sample (raw units, clamped to the 16-bit range).
    std::int16_t next();
    // Seconds of the next sample.
    double time() const { return static_cast<double>(index_) / kSampleRate; }

    // Every beat generated so far (also some just ahead of time()), in order; with keepBeats
    // off, the recent ones.
    const std::vector<SynthBeat>& beats() const { return beats_; }

private:
    void scheduleUntil(double t);
    double beatMillivolts(const SynthBeat& beat, double rr, double t) const;

    EcgSynthOptions options_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    double heartRate_;
    std::int64_t index_ = 0;
    std::vector<SynthBeat> beats_;
    std::vector<double> rrBefore_;  // RR preceding each beat (sets its QT)
    bool compensate_ = false;
    double lastSinusRr_ = 0;
};

}  // namespace zq::sim
