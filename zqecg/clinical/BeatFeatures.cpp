/*
 * Maps a feature's index to its printable name, with "?" for an index outside the enum.
 */
#include "zqecg/clinical/BeatFeatures.h"

namespace zq::clinical {

const char* beatFeatureName(int feature) {
    // The order must follow the BeatFeature enum, since the index is the only link between the
    // two. A name too many does not compile, but one too few leaves a null pointer at the end.
    static constexpr const char* kNames[kFeatureCount] = {
        "preRR/local", "postRR/local", "preRR/long", "postRR/long", "preRR/postRR", "preRR_s", "postRR_s",
        "local/long", "previous_preRR/local",
        "corr_template", "corr_template_wide", "pp/template", "width/template", "slope/template",
        "rms_diff/template",
        "t_wave", "t_wave-template", "corr_previous",
        "pp/previous_detection", "pp/next_detection", "nearest_detection/local", "detector_distance",
        "bSQI", "kSQI", "pSQI", "basSQI",
        "engine_class", "template_beats", "polarity", "corr_second_template",
        "neighbour_corr-corr", "neighbour_slope/slope", "rr_irregularity", "rr_irregularity_long", "p_wave/template",
        "corr_p_wave", "corr_cluster", "cluster_share", "cluster_share/dominant", "cluster_preRR/local",
        "cluster_width/template"};
    return feature >= 0 && feature < kFeatureCount ? kNames[feature] : "?";
}

}  // namespace zq::clinical
