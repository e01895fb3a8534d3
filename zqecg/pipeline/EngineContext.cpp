#include "zqecg/pipeline/EngineContext.h"

#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/ecg/qrsdet2.h"
#include "zqecg/ecg/qrsfilt.h"
#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/pipeline/ZQAlgorithmAdaptor.h"
#include "zqecg/pipeline/zqyl.h"

namespace zq {

struct EngineContext::Parts {
    QrsFilterState filter;
    QrsDetectorState detector;
    DataProcessingGlobals dataProcessing;
    ZqylGlobals zqyl;
    MotionAnalyserState motion;
    AdaptorEngines adaptor;
};

namespace {
// The calling thread's scopes, innermost first.
thread_local EngineScope* tInnermost = nullptr;
}  // namespace

EngineContext::EngineContext() : parts_(new Parts) {}

EngineContext::~EngineContext() {
    if (!parts_) return;
    {
        // The engines go while their own state is current, whatever they do on the way out.
        EngineScope self(*this);
        parts_->adaptor = {};
        parts_->zqyl.dataProcessing.reset();
        parts_->zqyl.Mains.reset();
    }
    // Scopes of this thread that still name this context (it was destroyed from inside a call
    // that selected it) fall back to the default, and so does the current selection.
    for (EngineScope* s = tInnermost; s != nullptr; s = s->outer_)
        if (s->context_ == this) s->context_ = nullptr;
    apply(tInnermost != nullptr ? tInnermost->context_ : nullptr);
    delete parts_;
}

EngineContext& EngineContext::defaultContext() {
    static constinit EngineContext context{DefaultTag{}};
    return context;
}

EngineContext& EngineContext::current() {
    EngineContext* c = tInnermost != nullptr ? tInnermost->context_ : nullptr;
    return c != nullptr ? *c : defaultContext();
}

void EngineContext::apply(EngineContext* context) {
    Parts* p = context != nullptr ? context->parts_ : nullptr;
    if (p == nullptr) {
        useQrsFilterState(nullptr);
        useQrsDetectorState(nullptr);
        useDataProcessingGlobals(nullptr);
        useZqylGlobals(nullptr);
        useMotionAnalyserState(nullptr);
        useAdaptorEngines(nullptr);
        return;
    }
    useQrsFilterState(&p->filter);
    useQrsDetectorState(&p->detector);
    useDataProcessingGlobals(&p->dataProcessing);
    useZqylGlobals(&p->zqyl);
    useMotionAnalyserState(&p->motion);
    useAdaptorEngines(&p->adaptor);
}

EngineScope::EngineScope(EngineContext& context) : context_(&context), outer_(tInnermost) {
    tInnermost = this;
    EngineContext::apply(context_);
}

EngineScope::EngineScope(EngineContext& context, Outside) : context_(nullptr), outer_(tInnermost) {
    for (EngineScope* s = tInnermost; s != nullptr; s = s->outer_) {
        if (s->context_ == &context) {
            context_ = s->outer_ != nullptr ? s->outer_->context_ : nullptr;
            break;
        }
    }
    tInnermost = this;
    EngineContext::apply(context_);
}

EngineScope::~EngineScope() {
    tInnermost = outer_;
    EngineContext::apply(outer_ != nullptr ? outer_->context_ : nullptr);
}

}  // namespace zq
