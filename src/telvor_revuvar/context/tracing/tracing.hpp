// What the incremental flush calls of the tracing subsystem while it holds the context's `_lock`.
#pragma once

#include "runtime/py.hpp"

namespace tv {

// The captured span merge without taking `_lock`: it copies `_spans` and `_otel_spans` as they
// are. The caller must hold the context's `_lock` for the whole call (the lock is not
// reentrant, so this form must never be called from code that does not hold it, nor the
// locking form `_merge_otel_spans` from code that does). Empties nothing.
void merge_otel_spans_unlocked(py::handle ctx);

// Drops placeholder retrieval records of sources that also have a real record; may replace
// `_spans` with a new list, so read `_spans` afresh afterwards. Takes no lock of its own.
void deduplicate_retrieval_spans(py::handle ctx);

} // namespace tv
