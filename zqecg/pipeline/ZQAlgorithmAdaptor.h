#pragma once
// ZQAlgorithmAdaptor: the bridge between the block pipeline and the signal engines. It
// creates and replaces the current engine context's engines (the ECG/motion facade zqyl and the MET
// analyser), runs them on arrays the pipeline lends it for one block, turns motion sample
// records into the analyser's parallel arrays, keeps a rolling minute of samples and step
// increments for the one-minute MET, and packs the analyser's figures into result records.
//
// Threading: the engines belong to the calling thread's current engine context (the default
// one unless an EngineScope selects another) and are unlocked: one thread at a time per context.
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/pipeline/MetBatchArrays.h"
#include "zqecg/pipeline/ZQMinuteResult.h"
#include "zqecg/pipeline/ZQMotionAnalyserAccGryData.h"
#include "zqecg/stats/ZQCalcResult.h"

namespace zq {

class zqyl;
class MotionAnalyser;

// The engines every adaptor shares: one of each per engine context. Replacing them (reInit) is how a
// new run starts its analysis from zero; the replaced engines are released once nothing
// refers to them.
struct AdaptorEngines {
    std::shared_ptr<zqyl> zqylObject;
    std::shared_ptr<MotionAnalyser> motionAnalyserObject;
};
// The calling thread's current engine context's instance (see EngineContext).
AdaptorEngines& adaptorEngines();
// Makes state the calling thread's current instance (nullptr: the default context's) and
// returns the previous one. Only EngineScope calls it.
AdaptorEngines* useAdaptorEngines(AdaptorEngines* state);

class ZQAlgorithmAdaptor {
public:
    static constexpr std::size_t kMinuteSamples = 3000;  // one minute at 50 samples per second

    // Creates the engines that do not exist yet.
    ZQAlgorithmAdaptor(bool enableStepReCal, int turnDistance);
    ZQAlgorithmAdaptor(const ZQAlgorithmAdaptor&) = delete;
    ZQAlgorithmAdaptor& operator=(const ZQAlgorithmAdaptor&) = delete;
    ~ZQAlgorithmAdaptor();

    // Always creates a new zqyl and a new MotionAnalyser and makes them the current context's.
    static void reInitWithEnableStepReCal(bool enable, int turnDistance);

    void setPersonInfo(int height, int weight);
    void setAge(int age);  // skipped when age is 0
    void reset();
    void setEquipInfo(int equipType);

    // Lent arrays, valid for one block only (never owned, copied or freed).
    void setEcgInputData(int* p) { ecgInputData_ = p; }
    void setEcgOutputData(int* p) { ecgOutputData_ = p; }
    void setAccInputData(int* p) { accInputData_ = p; }
    void setAccOutputData(double* p) { accOutputData_ = p; }
    void setGayXData(int* p) { gayXData_ = p; }
    void setGayYData(int* p) { gayYData_ = p; }
    void setGayZData(int* p) { gayZData_ = p; }
    int* ecgInputData() const { return ecgInputData_; }
    int* ecgOutputData() const { return ecgOutputData_; }
    int* accInputData() const { return accInputData_; }
    double* accOutputData() const { return accOutputData_; }
    int* gayXData() const { return gayXData_; }
    int* gayYData() const { return gayYData_; }
    int* gayZData() const { return gayZData_; }

    // zqyl::ecgProcessing on the 64 lent ECG values; nothing without an engine.
    void ecgProcess();
    // The same, also writing every sample's full engine record to perSample (64 entries).
    void ecgProcess(EcgEngineOutput* perSample);
    // zqyl::accProcessing on the 48 lent acceleration values; nothing without an engine.
    void accProcess();
    // zqyl::gayProcessing on the three lent gyroscope arrays (16 each): the turn flag, 0
    // without an engine.
    int gyrProcess();

    // Feeds one batch of motion samples to the MET analyser and updates the minute window.
    void calcMETs(std::span<const ZQMotionAnalyserAccGryData> batch);
    ZQCalcResult getCalcInfo() const;
    // The one-minute MET, or -1 until a minute of samples has been collected.
    double getMinuteMets() const;
    // Six per-minute results of a timed walk (minute 1 first).
    std::array<ZQMinuteResult, 6> getMinuteResult() const;
    void startWalk();
    void clearTempData();
    // Does nothing and returns 0; the two pointers are not written.
    int beatDetectAndClassifyWithEcgSample(int sample, int* beatType, int* beatMatch);

    const std::vector<ZQMotionAnalyserAccGryData>& metsDataTemp() const { return metsDataTemp_; }
    const std::vector<int>& stepTemp() const { return stepTemp_; }
    int lastTotalStep() const { return lastTotalStep_; }

private:
    int* ecgInputData_ = nullptr;
    int* ecgOutputData_ = nullptr;
    int* accInputData_ = nullptr;
    double* accOutputData_ = nullptr;
    int* gayXData_ = nullptr;
    int* gayYData_ = nullptr;
    int* gayZData_ = nullptr;
    std::vector<ZQMotionAnalyserAccGryData> metsDataTemp_;
    std::vector<int> stepTemp_;
    int lastTotalStep_ = 0;
    MetBatchArrays batchArrays_;  // calcMETs' seven arrays, reused from batch to batch
};

}  // namespace zq
