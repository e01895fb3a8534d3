#pragma once
// EngineContext: one complete set of the signal engines' state — the QRS filter and detector
// state, DataProcessing's counters, zqyl's engines and values, the MET analyser's module state
// and the adaptor's engines. The engine code reaches each part through one accessor
// (qrsFilterState(), qrsDetectorState(), dataProcessingGlobals(), zqylGlobals(),
// motionAnalyserState(), adaptorEngines()), which reads the calling thread's current context.
//
// The default context holds the instances every thread uses when nothing selects another: the
// facade's shared engines, whose behaviour is unchanged. An EngineScope makes a context current
// on the calling thread for its lifetime and then puts the previous one back, so scopes nest
// (a callback inside one processor's call that runs another processor). Each ZqBleProcessor
// owns a context and selects it around its calls; the batch tools give each worker thread one.
//
// A context is used by one thread at a time (nothing is locked); any number of contexts run
// side by side, each with exactly the results it would give alone. Switching is a few
// thread-local stores per call: nothing per sample, no allocation.
#include <cstddef>

namespace zq {

class EngineScope;

class EngineContext {
public:
    // Fresh engine state, as in a process that has not run the engines yet.
    EngineContext();
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    // The default context (the process-wide instances).
    static EngineContext& defaultContext();
    bool isDefault() const { return parts_ == nullptr; }

    // The calling thread's current context.
    static EngineContext& current();

private:
    friend class EngineScope;
    struct DefaultTag {};
    explicit constexpr EngineContext(DefaultTag) {}
    struct Parts;
    // Makes context the calling thread's current one (nullptr: the default).
    static void apply(EngineContext* context);

    Parts* parts_ = nullptr;  // owned; none for the default context
};

class EngineScope {
public:
    // Makes context current on this thread until the scope ends.
    explicit EngineScope(EngineContext& context);
    // Makes current the context that was current when the innermost scope of context began
    // (the caller's, for a callback out of a processor's call), or the default one.
    struct Outside {};
    EngineScope(EngineContext& context, Outside);
    ~EngineScope();
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;

private:
    friend class EngineContext;
    EngineContext* context_;  // nullptr: the default (or a context destroyed meanwhile)
    EngineScope* outer_;
};

}  // namespace zq
