#pragma once
// EngineSlot<Part>: where the engine code finds one part of the calling thread's current engine
// context (the QRS filter's state, the detector's, DataProcessing's counters, ...). It holds the
// default context's instance of Part and, per thread, a pointer to the instance in use; the
// engine context (zqecg/pipeline/EngineContext.h) points it at its own part around a call and
// back again. The engines of all three engine modules use it, so it lives in the lowest one.
//
// Cost: current() is one thread-pointer-relative load (initial-exec TLS, also in position-
// independent code, so no call to __tls_get_addr) and is inlined into the engine's loops;
// nothing is allocated and nothing is locked. The default instance is constant-initialised,
// so it is ready before any other static initialiser runs.
//
// Threading: each thread has its own pointer; a part is used by one thread at a time.

namespace zq {

template <class Part>
class EngineSlot {
public:
    EngineSlot() = delete;

    // The calling thread's instance of Part.
    static Part& current() { return *tCurrent; }

    // Makes part the calling thread's instance (nullptr: the default context's) and returns the
    // previous one. Only the engine context (and tests that stand in for it) call this.
    static Part* use(Part* part) {
        Part* previous = tCurrent;
        tCurrent = part != nullptr ? part : &defaultPart;
        return previous;
    }

    // The default context's instance.
    static Part& defaultInstance() { return defaultPart; }

private:
    static inline constinit Part defaultPart{};
    [[gnu::tls_model("initial-exec")]] static inline thread_local constinit Part* tCurrent = &defaultPart;
};

}  // namespace zq
