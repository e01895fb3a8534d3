#include "zqecg/sim/MotionSimulator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zq::sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTransitionSeconds = 2.0;  // change of posture at the start of a segment
constexpr double kAccNoiseCounts = 1.5;
constexpr double kGyroNoiseDps = 0.4;
// The chest does not follow the body's centre of mass stiffly: tissue and strap smooth the
// vertical reading, a first-order lag of about 40 ms (at 50 samples/s). It rounds the corners of
// a run's contact and flight, so that a flight reads a shallow dip to near 0 g, not a flat 0.
const double kChestSmoothing = 1 - std::exp(-1.0 / (kMotionSampleRate * 0.04));

std::int16_t gyroWord(double dps) {
    double counts = std::round(dps / kGyroDegPerSecPerCount);
    counts = std::clamp(counts, -32768.0, 32767.0);
    return static_cast<std::int16_t>(counts);
}

int accCounts(double g) {
    double c = std::round(g * kAccCountsPerG);
    return static_cast<int>(std::clamp(c, -1024.0, 1023.0));
}

// Walking: vertical amplitude of the step cycle (g) and the weight of its second harmonic. The
// cycle swings about 1 g as the legs' summed vertical force swings about body weight: from
// +-0.28 g at 80 steps/min to +-0.43 g at 130 (peaks of 1.3-1.45 g).
double walkAmplitude(double cadence) { return std::clamp(0.28 + 0.003 * (cadence - 80), 0.18, 0.6); }
constexpr double kWalkHarmonic = 0.2;

// Running: the ground contact of one step (s), shorter as the cadence rises (0.29 s at 140
// steps/min, 0.19 s at 200). During contact the vertical reading is a half sine, in flight 0 g.
double runContactSeconds(double cadence) { return std::clamp(0.29 - (cadence - 140) * (0.10 / 60), 0.16, 0.34); }

}  // namespace

double simulatedStepLength(MotionActivity activity, double cadence) {
    if (activity == MotionActivity::Run) return std::clamp(0.9 + 0.005 * (cadence - 160), 0.6, 1.6);
    if (activity == MotionActivity::Walk) return std::clamp(0.55 + 0.0035 * (cadence - 80), 0.35, 0.9);
    return 0;
}

MotionSimulator::Vec3 MotionSimulator::postureGravity(MotionActivity activity) {
    auto tilt = [](double degrees, double along) {
        double r = degrees * kPi / 180;
        return Vec3{std::cos(r), 0, along * std::sin(r)};
    };
    switch (activity) {
        case MotionActivity::Stand: return tilt(5, 1);    // slight forward lean
        case MotionActivity::Sit: return tilt(20, -1);    // reclined against a backrest
        case MotionActivity::Lie: {
            double r = 10 * kPi / 180;                    // on the back, head on a pillow
            return Vec3{std::sin(r), 0, std::cos(r)};
        }
        case MotionActivity::Walk: return tilt(7, 1);
        case MotionActivity::Run: return tilt(10, 1);
    }
    return Vec3{1, 0, 0};
}

MotionSimulator::MotionSimulator(MotionScenario scenario) : scenario_(std::move(scenario)), rng_(scenario_.seed) {
    long long end = 0;
    for (const auto& s : scenario_.segments) {
        end += std::max<long long>(1, std::llround(s.seconds * kMotionSampleRate));
        segmentEnds_.push_back(end);
    }
    total_ = end;
    truth_.sampleRate = kMotionSampleRate;
    truth_.samples = total_;
    truth_.scenario = toString(scenario_.segments);
    truth_.turnEveryMetres = scenario_.turnEveryMetres;
    // One code per started second: the activity of the segment holding that second's first sample.
    std::size_t seg = 0;
    for (long long i = 0; i < total_; i += kMotionSampleRate) {
        while (seg + 1 < segmentEnds_.size() && i >= segmentEnds_[seg]) ++seg;
        truth_.activity.push_back(motionStateCode(scenario_.segments[seg].activity));
    }
    std::uniform_real_distribution<double> bias(-0.3, 0.3);
    gyroBias_ = {bias(rng_), bias(rng_), bias(rng_)};
    swayPhase_ = std::uniform_real_distribution<double>(0, 2 * kPi)(rng_);
}

void MotionSimulator::enterSegment(std::size_t segment) {
    segment_ = segment;
    const auto& s = scenario_.segments[segment];
    const double t = static_cast<double>(index_) / kMotionSampleRate;
    segmentEndTime_ = static_cast<double>(segmentEnds_[segment]) / kMotionSampleRate;
    Vec3 target = postureGravity(s.activity);
    if (!started_) {
        gravityFrom_ = target;
        transitionSeconds_ = 0;
    } else {
        // Carry on from wherever the last transition had got to.
        double u = transitionSeconds_ > 0 ? std::clamp((t - transitionStart_) / transitionSeconds_, 0.0, 1.0) : 1.0;
        double w = 0.5 - 0.5 * std::cos(kPi * u);
        gravityFrom_ = {gravityFrom_.x + (gravityTo_.x - gravityFrom_.x) * w,
                        gravityFrom_.y + (gravityTo_.y - gravityFrom_.y) * w,
                        gravityFrom_.z + (gravityTo_.z - gravityFrom_.z) * w};
        bool still = !isMoving(s.activity) || !isMoving(scenario_.segments[segment - 1].activity);
        transitionSeconds_ = still ? kTransitionSeconds : 0.5;
    }
    gravityTo_ = target;
    transitionStart_ = t;
    started_ = true;
    stepping_ = false;
    if (isMoving(s.activity)) {
        stepStart_ = t + 0.1;  // first step starts at once
        stepPeriod_ = 0;       // drawn in advanceGait
    }
}

void MotionSimulator::advanceGait(double t) {
    const auto& s = scenario_.segments[segment_];
    if (!isMoving(s.activity)) {
        stepping_ = false;
        return;
    }
    // Start the next step when the current one has ended (or the first one is due), provided
    // it ends within the segment.
    while (true) {
        if (stepping_ && t < stepStart_ + stepPeriod_) return;
        double nextStart = stepping_ ? stepStart_ + stepPeriod_ : stepStart_;
        if (t < nextStart) return;
        // Slow drift of the cadence (mean-reverting) plus a per-step jitter.
        cadenceDrift_ = 0.9 * cadenceDrift_ + gauss(0.006);
        double factor = std::clamp(1 + cadenceDrift_ + gauss(0.025), 0.85, 1.15);
        double period = 60.0 / s.cadence * factor;
        if (nextStart + period > segmentEndTime_) {
            stepping_ = false;
            stepStart_ = 1e300;  // no more steps in this segment
            return;
        }
        const bool first = !stepping_;
        stepping_ = true;
        stepStart_ = nextStart;
        stepPeriod_ = period;
        ++stepNumber_;
        if (s.activity == MotionActivity::Run) {
            // Sine-wave model of running: the vertical force is a half sine over the contact, and
            // its impulse carries the body for the whole step (contact and flight), so the peak is
            // pi/2 times step time over contact time (in g). The contact varies from step to step.
            stepContact_ = std::clamp(runContactSeconds(s.cadence) * (1 + gauss(0.04)), 0.5 * period, 0.85 * period);
            stepPeak_ = kPi / 2 * period / stepContact_;
            stepAmplitude_ = stepPeak_ - 1;
            // The first and the last step of a run blend from and into standing.
            stepRamp_ = first ? 1 : (nextStart + 2 * period > segmentEndTime_ ? -1 : 0);
            if (scenario_.keepEventTimes) truth_.stepTimes.push_back(nextStart + 0.5 * stepContact_);  // mid-contact: the peak
        } else {
            stepAmplitude_ = walkAmplitude(s.cadence) * std::clamp(1 + gauss(0.08), 0.75, 1.25);
            stepRamp_ = 0;
            // The heel strike is the vertical peak, a quarter into the step.
            if (scenario_.keepEventTimes) truth_.stepTimes.push_back(nextStart + 0.25 * period);
        }
        ++truth_.steps;
        double length = simulatedStepLength(s.activity, s.cadence);
        truth_.distanceMetres += length;
        if (!turning_) distanceSinceTurn_ += length;
        if (scenario_.turnEveryMetres > 0 && !turning_ && distanceSinceTurn_ >= scenario_.turnEveryMetres) {
            turning_ = true;
            turnStart_ = nextStart;
            turnSeconds_ = s.activity == MotionActivity::Run ? 2.0 : 2.4;
            turnSign_ = std::uniform_int_distribution<int>(0, 1)(rng_) ? 1.0 : -1.0;
            distanceSinceTurn_ = 0;
            if (scenario_.keepEventTimes) truth_.turnTimes.push_back(turnStart_ + turnSeconds_ / 2);
            ++truth_.turns;
        }
    }
}

MotionWords MotionSimulator::next() {
    if (done()) {
        physical_ = {1, 0, 0, 0, 0, 0};
        MotionWords w;
        w.accX = accelerometerWord(512);
        return w;
    }
    if (!started_) enterSegment(0);
    while (segment_ + 1 < segmentEnds_.size() && index_ >= segmentEnds_[segment_]) enterSegment(segment_ + 1);
    const double t = static_cast<double>(index_) / kMotionSampleRate;
    const auto& seg = scenario_.segments[segment_];
    advanceGait(t);

    // Posture: gravity direction, blended over a transition.
    double u = transitionSeconds_ > 0 ? std::clamp((t - transitionStart_) / transitionSeconds_, 0.0, 1.0) : 1.0;
    double w = 0.5 - 0.5 * std::cos(kPi * u);
    Vec3 g{gravityFrom_.x + (gravityTo_.x - gravityFrom_.x) * w, gravityFrom_.y + (gravityTo_.y - gravityFrom_.y) * w,
           gravityFrom_.z + (gravityTo_.z - gravityFrom_.z) * w};
    double norm = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
    g = {g.x / norm, g.y / norm, g.z / norm};
    // Posture changes turn the body about its lateral axis.
    double pitchRate = 0;
    if (transitionSeconds_ > 0 && u > 0 && u < 1) pitchRate = 40 * std::sin(kPi * u);

    Vec3 dyn;
    Vec3 rot{0, pitchRate, 0};
    double support = 1;  // the vertical reading in g: 1 standing, what the feet push while moving
    if (stepping_) {
        double phi = std::clamp((t - stepStart_) / stepPeriod_, 0.0, 1.0);
        double x = 2 * kPi * phi;
        double stride = (stepNumber_ % 2 == 0) ? 1.0 : -1.0;  // left and right steps
        double a = stepAmplitude_;
        double along = 1;  // share of the sway and braking that reaches the chest
        if (seg.activity == MotionActivity::Run) {
            const double tau = t - stepStart_;
            support = tau < stepContact_ ? stepPeak_ * std::sin(kPi * tau / stepContact_) : 0.0;
            along = support / stepPeak_;  // nothing pushes in flight: the chest reads 0 g
            const double w = stepRamp_ > 0 ? phi : stepRamp_ < 0 ? 1 - phi : 1;
            support = 1 + w * (support - 1);
            along = 1 + w * (along - 1);
        } else {
            dyn.x = a * (std::sin(x) + kWalkHarmonic * std::sin(2 * x));
        }
        dyn.y = along * stride * 0.25 * a * std::sin(kPi * phi);      // sway, one cycle per stride
        dyn.z = -along * 0.3 * a * (0.5 - 0.5 * std::cos(x));         // braking at the heel strike
        rot.x += stride * 6 * std::sin(kPi * phi);                    // pelvis and trunk yaw
        rot.y += 8 * std::sin(x) * (seg.activity == MotionActivity::Run ? 1.8 : 1.0);
        rot.z += stride * 5 * std::sin(kPi * phi);
    } else {
        // Standing sway, breathing, small shifts.
        double sway = 0.004 * std::sin(2 * kPi * 0.25 * t + swayPhase_);
        dyn.z += sway;
        dyn.y += 0.5 * sway;
        rot.y += 0.3 * std::sin(2 * kPi * 0.25 * t + swayPhase_);
    }
    if (turning_) {
        double tau = t - turnStart_;
        if (tau >= turnSeconds_) {
            turning_ = false;
        } else if (tau >= 0) {
            rot.x += turnSign_ * (180.0 / turnSeconds_) * (1 - std::cos(2 * kPi * tau / turnSeconds_));
        }
    }

    chestSupport_ += kChestSmoothing * (support - chestSupport_);
    support = chestSupport_;
    physical_.accX = support * g.x + dyn.x + gauss(kAccNoiseCounts / kAccCountsPerG);
    physical_.accY = support * g.y + dyn.y + gauss(kAccNoiseCounts / kAccCountsPerG);
    physical_.accZ = support * g.z + dyn.z + gauss(kAccNoiseCounts / kAccCountsPerG);
    physical_.gyroX = rot.x + gyroBias_.x + gauss(kGyroNoiseDps);
    physical_.gyroY = rot.y + gyroBias_.y + gauss(kGyroNoiseDps);
    physical_.gyroZ = rot.z + gyroBias_.z + gauss(kGyroNoiseDps);

    MotionWords out;
    out.accX = accelerometerWord(accCounts(physical_.accX));
    out.accY = accelerometerWord(accCounts(physical_.accY));
    out.accZ = accelerometerWord(accCounts(physical_.accZ));
    out.gyroX = gyroWord(physical_.gyroX);
    out.gyroY = gyroWord(physical_.gyroY);
    out.gyroZ = gyroWord(physical_.gyroZ);
    ++index_;
    return out;
}

MotionSimulation simulateMotion(const MotionScenario& scenario) {
    MotionSimulator sim(scenario);
    MotionSimulation result;
    result.samples.reserve(static_cast<std::size_t>(sim.totalSamples()));
    while (!sim.done()) result.samples.push_back(sim.next());
    result.truth = sim.truth();
    return result;
}

}  // namespace zq::sim
