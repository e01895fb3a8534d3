#pragma once
// Realistic motion for the recorder simulator: accelerometer and gyroscope streams at 50 Hz in the
// device's counts, for standing, sitting, lying, walking and running at a chosen cadence with
// natural variability, and 180-degree corridor turns, with ground truth.
//
// Device axes, as the recorder is worn on the chest: X vertical (up), Y lateral, Z front-back
// (out of the chest). Upright, the accelerometer X axis reads about +1 g; lying on the back,
// Z does. A corridor turn is a rotation about the vertical axis, seen on gyroscope X.
// Accelerometer: 512 counts per g, sent as the 11-bit count shifted left by 5. Gyroscope: the
// recorder's 16-bit counts, 0.0175 degrees per second per count (equipment type 1).
//
// Gait model, one vertical cycle per step (the README's Simulator section gives the sources):
// - walking: a cycle that swings the vertical reading about 1 g, zero at the step's start and end
//   so that steps chain and start or stop without jumps; the heel strike is the cycle's vertical
//   peak, a quarter into the step; its swing grows with the cadence (+-0.28 g at 80 steps/min,
//   +-0.43 g at 130);
// - running: the sine-wave model of running, a half sine of force over the ground contact and
//   free fall (0 g on every axis) in flight; the contact shortens with the cadence and the peak
//   follows from the step's impulse (pi/2 x step time / contact time: 2.3-2.5 g from 140 to
//   200 steps/min); the step's time is its peak, mid-contact. A run's first and last steps blend
//   from and into standing.
// - the chest: tissue and strap smooth the vertical reading (a 40 ms lag), so a run's peaks read
//   about 2.1 g and a flight a shallow dip to near 0 g.
// Every step draws its own duration (cadence with a slow drift and 2.5 % jitter) and amplitude
// (walking 8 %) or contact time (running 4 %); lateral sway and yaw follow the stride (two
// steps). Deterministic for a given scenario and seed.
#include <cstdint>
#include <random>
#include <vector>

#include "zqecg/pipeline/FrameEncoder.h"
#include "zqecg/sim/Scenario.h"
#include "zqecg/sim/Truth.h"

namespace zq::sim {

inline constexpr int kMotionSampleRate = 50;
inline constexpr double kAccCountsPerG = 512.0;
inline constexpr double kGyroDegPerSecPerCount = 0.0175;

// Step length the simulated wearer takes at a cadence (metres); decides where turns fall.
double simulatedStepLength(MotionActivity activity, double cadence);

// Streaming generator: one MotionWords per call of next(), totalSamples() in all. The truth's
// per-second activity is complete from construction; steps, turns and distance grow with the
// samples generated and are complete once done().
class MotionSimulator {
public:
    explicit MotionSimulator(MotionScenario scenario);

    long long totalSamples() const { return total_; }
    long long position() const { return index_; }
    bool done() const { return index_ >= total_; }
    // The next sample; after done() it repeats a still, upright sample.
    MotionWords next();
    const MotionTruth& truth() const { return truth_; }

    // Physical values of the sample last returned: acceleration in g, rotation in deg/s.
    struct Physical {
        double accX = 0, accY = 0, accZ = 0;
        double gyroX = 0, gyroY = 0, gyroZ = 0;
    };
    const Physical& lastPhysical() const { return physical_; }

private:
    struct Vec3 {
        double x = 0, y = 0, z = 0;
    };
    static Vec3 postureGravity(MotionActivity activity);
    void enterSegment(std::size_t segment);
    void advanceGait(double t);
    double gauss(double sigma) { return sigma * normal_(rng_); }

    MotionScenario scenario_;
    MotionTruth truth_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_{0.0, 1.0};
    long long total_ = 0;
    long long index_ = 0;
    std::vector<long long> segmentEnds_;  // sample index at which each segment ends
    std::size_t segment_ = 0;
    bool started_ = false;

    // posture
    Vec3 gravityFrom_{1, 0, 0};
    Vec3 gravityTo_{1, 0, 0};
    double transitionStart_ = 0;
    double transitionSeconds_ = 0;

    // gait
    bool stepping_ = false;
    double stepStart_ = 0;
    double stepPeriod_ = 0.6;
    double stepAmplitude_ = 0;  // walking: the vertical swing (g); running: peak - 1 (g)
    double stepContact_ = 0;    // running: ground contact of this step (s)
    double stepPeak_ = 1;       // running: peak vertical reading of this step (g)
    int stepRamp_ = 0;          // running: 1 blends in from standing, -1 out to it, 0 neither
    double chestSupport_ = 1;   // the vertical reading (g) after the chest's smoothing
    long long stepNumber_ = 0;
    double cadenceDrift_ = 0;
    double segmentEndTime_ = 0;

    // turns
    double distanceSinceTurn_ = 0;
    bool turning_ = false;
    double turnStart_ = 0;
    double turnSeconds_ = 2.4;
    double turnSign_ = 1;

    // sensor imperfections
    Vec3 gyroBias_;
    double swayPhase_ = 0;

    Physical physical_;
};

// The whole stream at once.
struct MotionSimulation {
    std::vector<MotionWords> samples;
    MotionTruth truth;
};
MotionSimulation simulateMotion(const MotionScenario& scenario);

}  // namespace zq::sim
