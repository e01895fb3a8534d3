/*
 * Passes the block pipeline's data to two engines, a zqyl and a MotionAnalyser, which live in the
 * calling thread's engine context and not in the adaptor. Methods that use an engine fetch it from
 * the context again at each call, so engines replaced by reInitWithEnableStepReCal are picked up
 * by adaptors that already exist. The adaptor itself holds the lent block pointers and the minute
 * window, which calcMETs fills batch by batch and getMinuteMets reads.
 */
#include "zqecg/pipeline/ZQAlgorithmAdaptor.h"

#include <numeric>

#include "zqecg/ecg/EngineSlot.h"
#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/pipeline/EngineLogSinks.h"
#include "zqecg/pipeline/zqyl.h"
#include "zqecg/platform/Platform.h"

namespace zq {
namespace {

// Tied to kMinuteSamples: 60 s at 50 samples a second are 3000, so a change here needs the
// matching change there.
constexpr int kMotionSampleRate = 50;
// The engine is told these lengths whatever was lent, so the input arrays must hold at least 64
// ECG values, 48 acceleration values and 16 gyroscope values per axis.
constexpr int kBlockEcgValues = 64;
constexpr int kBlockAccValues = 48;
constexpr int kBlockGyroValues = 16;

std::shared_ptr<MotionAnalyser> makeAnalyser(bool enable, int turnDistance) {
    return std::make_shared<MotionAnalyser>(enable, static_cast<double>(turnDistance), kMotionSampleRate, 0.0,
                                            motionEngineLog());
}

}  // namespace

namespace {
using AdaptorEnginesSlot = EngineSlot<AdaptorEngines>;
inline AdaptorEngines& current() { return AdaptorEnginesSlot::current(); }
}  // namespace

AdaptorEngines& adaptorEngines() { return current(); }

AdaptorEngines* useAdaptorEngines(AdaptorEngines* engines) { return AdaptorEnginesSlot::use(engines); }

ZQAlgorithmAdaptor::ZQAlgorithmAdaptor(bool enableStepReCal, int turnDistance) {
    AdaptorEngines& e = current();
    // Only missing engines are made. With an analyser already in the context, enableStepReCal and
    // turnDistance have no effect.
    if (!e.zqylObject) e.zqylObject = std::make_shared<zqyl>();
    if (!e.motionAnalyserObject) {
        e.motionAnalyserObject = makeAnalyser(enableStepReCal, turnDistance);
        metsDataTemp_.clear();
        stepTemp_.clear();
        lastTotalStep_ = 0;
    }
}

ZQAlgorithmAdaptor::~ZQAlgorithmAdaptor() = default;

// Being static, this reaches only the engines; the sample window, the step increments and the last
// step total belong to each adaptor and keep their values.
void ZQAlgorithmAdaptor::reInitWithEnableStepReCal(bool enable, int turnDistance) {
    AdaptorEngines& e = current();
    e.zqylObject = std::make_shared<zqyl>();
    e.motionAnalyserObject = makeAnalyser(enable, turnDistance);
}

void ZQAlgorithmAdaptor::setPersonInfo(int height, int weight) {
    if (auto& m = current().motionAnalyserObject) m->SetPersonInfo(height, weight);
}

void ZQAlgorithmAdaptor::setAge(int age) {
    if (age == 0) return;
    if (auto& m = current().motionAnalyserObject) m->SetAge(age);
}

void ZQAlgorithmAdaptor::reset() {
    if (auto& m = current().motionAnalyserObject) m->Reset();
}

void ZQAlgorithmAdaptor::setEquipInfo(int equipType) {
    if (auto& m = current().motionAnalyserObject) m->SetEquipInfo(equipType);
}

void ZQAlgorithmAdaptor::ecgProcess() {
    auto& z = current().zqylObject;
    if (!z || !ecgInputData_ || !ecgOutputData_) return;
    z->ecgProcessing(ecgInputData_, kBlockEcgValues, ecgOutputData_);
}

void ZQAlgorithmAdaptor::ecgProcess(EcgEngineOutput* perSample) {
    auto& z = current().zqylObject;
    if (!z || !ecgInputData_ || !ecgOutputData_) return;
    z->ecgProcessing(ecgInputData_, kBlockEcgValues, ecgOutputData_, perSample);
}

void ZQAlgorithmAdaptor::accProcess() {
    auto& z = current().zqylObject;
    if (!z || !accInputData_ || !accOutputData_) return;
    z->accProcessing(accInputData_, kBlockAccValues, accOutputData_);
}

int ZQAlgorithmAdaptor::gyrProcess() {
    auto& z = current().zqylObject;
    if (!z || !gayXData_ || !gayYData_ || !gayZData_) return 0;
    return z->gayProcessing(gayXData_, gayYData_, gayZData_, kBlockGyroValues);
}

void ZQAlgorithmAdaptor::calcMETs(std::span<const ZQMotionAnalyserAccGryData> batch) {
    // The length is tested before the append and a batch goes in whole, so the window overshoots:
    // batches of 64 give 2944 samples after 46 calls and 3008 after 47. Nothing is added after
    // that, and the length just signals a full minute.
    if (metsDataTemp_.size() <= kMinuteSamples - 1) metsDataTemp_.insert(metsDataTemp_.end(), batch.begin(), batch.end());

    batchArrays_.fill(batch);
    auto& m = current().motionAnalyserObject;
    if (!m) return;
    // The batch's time stamp comes from the kit's clock: the analyser reads none.
    batchArrays_.calcMETs(*m, Platform::installed().clock->secondsSince1970());

    // Once the minute is full, each new increment displaces the oldest, so their number stays
    // constant: 46 with batches of 64, since the 47th call already drops one.
    if (metsDataTemp_.size() >= kMinuteSamples && !stepTemp_.empty()) stepTemp_.erase(stepTemp_.begin());
    int total = m->getTotalStep();
    stepTemp_.push_back(total - lastTotalStep_);
    lastTotalStep_ = total;
}

double ZQAlgorithmAdaptor::getMinuteMets() const {
    if (metsDataTemp_.size() < kMinuteSamples) return -1;
    double s = MotionAnalyser::getAvgStepDistance();
    long long k = std::accumulate(stepTemp_.begin(), stepTemp_.end(), 0LL);
    // Steps times average step distance, over 60, is distance per second: a step of 0.6 and 100
    // steps give 0.6 * 100 / 60 = 1.0.
    return MotionAnalyser::GetMets(s * static_cast<double>(k) / 60.0, 0.0);
}

ZQCalcResult ZQAlgorithmAdaptor::getCalcInfo() const {
    ZQCalcResult r;
    auto& m = current().motionAnalyserObject;
    if (!m) return r;
    r.mets = m->getMets();
    r.stepFrequence = m->getStepFrequency();
    r.stepVelocity = m->getSpeed();
    r.totalStep = m->getTotalStep();
    r.motionState = m->getMotionState();
    r.totalEnergy = static_cast<float>(m->getEnergy());
    r.totalDistance = MotionAnalyser::getStepDistance() * m->getTotalStep();
    r.motionStateDesc = MotionAnalyser::MotionStateToString(m->getMotionState());
    r.turnCount = MotionAnalyser::turnResultCount();
    return r;
}

std::array<ZQMinuteResult, 6> ZQAlgorithmAdaptor::getMinuteResult() const {
    // Minutes the analyser has not produced stay zero; a walk of more than six minutes
    // reports its first six.
    double distance[6] = {}, speed[6] = {}, mets[6] = {};
    int turnCount[6] = {}, step[6] = {};
    MotionAnalyser::getMinuteResult(distance, turnCount, step, speed, mets, 6);
    std::array<ZQMinuteResult, 6> out;
    for (std::size_t i = 0; i < 6; ++i)
        out[i] = ZQMinuteResult::minuteResultWithDistance(distance[i], turnCount[i], step[i], speed[i], mets[i]);
    return out;
}

void ZQAlgorithmAdaptor::startWalk() {
    clearTempData();
    if (auto& m = current().motionAnalyserObject) m->StartWalk();
}

// lastTotalStep_ is kept, so the next increment is still measured from the total after the last
// batch and does not count earlier steps again.
void ZQAlgorithmAdaptor::clearTempData() {
    metsDataTemp_.clear();
    stepTemp_.clear();
}

int ZQAlgorithmAdaptor::beatDetectAndClassifyWithEcgSample(int, int*, int*) { return 0; }

}  // namespace zq
