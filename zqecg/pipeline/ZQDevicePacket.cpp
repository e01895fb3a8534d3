/*
 * Builds the per-block packet: fill copies the figures, then storeHistory writes the heart rate
 * into the run's history at index offset. The short factory starts without buffers, so new ones
 * are made; the long one takes over those it is handed, and its write shows in every packet
 * sharing them.
 */
#include "zqecg/pipeline/ZQDevicePacket.h"

namespace zq {
namespace {

constexpr std::int32_t kMissingValue = -999;

// Data and AccData are left out, so the packet holds no pointer into the caller's sample arrays.
ZQDevicePacket fill(const ZQDevicePacketFields& f) {
    ZQDevicePacket p;
    p.offset = f.offSet;
    p.heartRate = f.HeartRate;
    p.maxhr = f.Maxhr;
    p.minhr = f.Minhr;
    p.averhr = f.AverHR;
    p.maxmotionhr = f.Maxmotionhr;
    p.minmotionhr = f.Minmotionhr;
    p.avermotionhr = f.averMotionhr;
    p.maxstatichr = f.Maxstatichr;
    p.minstatichr = f.Minstatichr;
    p.averstatichr = f.Averstatichr;
    p.abnStates = f.AbnStates;
    p.activityTag = f.ActivityTag;
    p.lieTime = f.Lietime;
    p.stationTime = f.Stationtime;
    p.stepTime = f.Steptime;
    p.runTime = f.Runtime;
    p.motiontime = f.Motiontime;
    p.topmotionhrtime = f.Topmotiontime;
    p.lowmotionhrtime = f.Lowmotiontime;
    p.timeproportion = f.Timeproportion;
    p.intensity = f.Intensity;
    p.maxMET = f.MaxMET;
    p.minMET = f.MinMET;
    p.averMET = f.AverMET;
    p.totalMET = f.TotleMET;
    p.energy = f.Energy;
    p.totalenergy = f.Totalenergy;
    p.stepRate = f.StepRate;
    p.stepnum = f.Stepnum;
    p.metsltoet3 = f.Metsltoet3;
    p.metsltoet5 = f.Metsltoet5;
    p.metsltoet8 = f.Metsltoet8;
    p.metsgt8 = f.Metsgt8;
    p.walkDis = f.WalkDis;
    p.realWalkDis = f.RealWalkDis;
    return p;
}

// An offset outside 0 to 999 returns before anything is created, so a first packet at offset 1000
// has null buffers.
void storeHistory(ZQDevicePacket& p, bool skipMissing) {
    // Unsigned comparison: negative offsets are outside the buffers too.
    if (static_cast<std::uint32_t>(p.offset) > 999u) return;
    if (!p.hrbuffer) {
        p.hrbuffer = std::make_shared<HeartRateHistory>();
        p.hrbuffer->fill(-1);
    }
    // A skipped -999 leaves the entry as it was, such as the -1 from the fill; the short form
    // passes false and stores -999 itself.
    if (!(skipMissing && p.heartRate == kMissingValue)) (*p.hrbuffer)[static_cast<std::size_t>(p.offset)] = p.heartRate;
    if (!p.metbuffer) {
        p.metbuffer = std::make_shared<MetHistory>();
        p.metbuffer->fill(-1.0f);
    }
}

}  // namespace

ZQDevicePacket ZQDevicePacket::DevicePacketWithoffSet(const ZQDevicePacketFields& f) {
    ZQDevicePacket p = fill(f);
    storeHistory(p, false);
    return p;
}

ZQDevicePacket ZQDevicePacket::DevicePacketWithoffSet(const ZQDevicePacketFields& f,
                                                      std::shared_ptr<HeartRateHistory> Hrbuffer,
                                                      std::shared_ptr<MetHistory> Metbuffer) {
    ZQDevicePacket p = fill(f);
    // Must precede storeHistory, which would otherwise find null and create new buffers, cutting
    // this packet off from the run's history.
    p.hrbuffer = std::move(Hrbuffer);
    p.metbuffer = std::move(Metbuffer);
    storeHistory(p, true);
    return p;
}

}  // namespace zq
