// The incremental flush, shared by `flush` and `flush_sync`: under one hold of `_lock` merge
// the captured spans, drop placeholder retrieval records and take every buffer's batch; then,
// with the lock released, build the conversation state and send the batches in one guard.
#include "governance/governance.hpp"
#include "registry.hpp"
#include "runtime/buffers.hpp"
#include "runtime/context_state.hpp"
#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/sends.hpp"
#include "tracing/tracing.hpp"

namespace tv {

namespace {

// Whether the context methods the flush calls are all the module's own (see own_method): one
// answer for the three names, made from the state dict and the class. Nothing stores into
// either between the flush's tests as a rule, nor between flushes that only buffer records, so
// one lookup of each name serves them all. When any of them is replaced, each test asks
// own_method for its own name.
VersionCache<NoKey, bool, Depends{.dicts = 1, .types = 1}> g_flush_methods_own;

bool flush_method_is_own(py::handle self, py::handle name) {
    PyObject* dict = state_dict(self.ptr());
    if (!dict) return false;
    const bool all_own =
        g_flush_methods_own.get({}, 0, {dict}, {context_type}, [self](auto&, bool& own) {
            own = own_method(self, TV_NAME("_deduplicate_retrieval_spans")) &&
                  own_method(self, TV_NAME("_build_conversation_state")) &&
                  own_method(self, TV_NAME("_check_governance_response"));
            return true;
        });
    return all_own || own_method(self, name);
}

// A buffer's records, taken by the flush, and whether the buffer was left empty by it. The
// batch starts as no object at all (an empty py::list would make a list only to drop it).
struct Taken {
    py::object buffer;
    py::object batch;
    bool emptied = false;
};

// A new list of the buffer's records, leaving the same buffer object empty. An exact list hands
// its references over to the batch as they are: nothing is counted up and down again, and the
// buffer keeps its storage for the records that follow (a list of no elements whose storage
// stays allocated, as the list type itself leaves one after a pop). Any other buffer is taken as
// `list(buffer)` and then emptied with its own `clear()`.
void take(Taken& t, py::handle ctx, py::handle buffer_name) {
    t.buffer = get(ctx, buffer_name);
    PyObject* b = t.buffer.ptr();
    if (PyList_CheckExact(b)) {
        const Py_ssize_t n = PyList_GET_SIZE(b);
        auto batch = py::reinterpret_steal<py::list>(PyList_New(n));
        if (!batch) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(batch.ptr(), i, PyList_GET_ITEM(b, i));
        Py_SET_SIZE(b, 0);
        t.batch = std::move(batch);
        t.emptied = true;
        return;
    }
    t.batch = buffer_snapshot(t.buffer);
    buffer_clear(t.buffer);
    t.emptied = true;
}

// Puts a taken batch back into the buffer it came from. A failure here is reported and leaves
// the error that stopped the flush as the one that reaches the caller.
void give_back(Taken& t) noexcept {
    if (!t.emptied) return;
    try {
        buffer_extend(t.buffer, t.batch);
    } catch (py::error_already_set& e) {
        e.restore();
        PyErr_WriteUnraisable(t.buffer.ptr());
    } catch (...) {
        // Out of memory: the records cannot be put back.
    }
}

struct Batches {
    py::list calls, steps, scores, spans;
};

Batches take_batches(py::handle self) {
    LockHold hold(self);
    merge_otel_spans_unlocked(self);
    if (flush_method_is_own(self, TV_NAME("_deduplicate_retrieval_spans")))
        deduplicate_retrieval_spans(self);
    else
        call_method(self, TV_NAME("_deduplicate_retrieval_spans"));
    // A buffer that cannot be read or emptied stops the flush before anything is sent; the
    // batches taken by then go back into their buffers, so their records go out with the next
    // flush or the exit instead of being lost.
    Taken taken[4];
    try {
        take(taken[0], self, TV_NAME("_llm_calls"));
        take(taken[1], self, TV_NAME("_steps"));
        take(taken[2], self, TV_NAME("_scores"));
        take(taken[3], self, TV_NAME("_spans"));
        buffer_clear(get(self, TV_NAME("_otel_spans")));
    } catch (...) {
        for (int i = 3; i >= 0; --i)
            give_back(taken[i]);
        throw;
    }
    const auto list_of = [](Taken& t) {
        return py::reinterpret_steal<py::list>(t.batch.release());
    };
    return {list_of(taken[0]), list_of(taken[1]), list_of(taken[2]), list_of(taken[3])};
}

// What the sends need: nothing when the run has no id to send under; otherwise the
// batches taken under the lock and the conversation state built after it.
bool prepare(py::handle self, Batches& b, py::object& state) {
    {
        py::object info = get(self, TV_NAME("_run_info"));
        if (!truthy(info) || !truthy(get(info, TV_NAME("run_id")))) return false;
    }
    b = take_batches(self);
    state = flush_method_is_own(self, TV_NAME("_build_conversation_state"))
                ? governance::build_conversation_state(self)
                : call_method(self, TV_NAME("_build_conversation_state"));
    return true;
}

// One of the flush's sends: the client operation, its keyword names in order and the batch.
// A governed send also carries the conversation state, and its response holds a verdict.
struct BatchSend {
    TwinNames operation;
    PyObject* keyword_names;
    bool governed;
    py::list batch;
};

// The four sends in their order, each with its batch moved in.
struct Sends {
    BatchSend in_order[4];
    explicit Sends(Batches& b)
        : in_order{
              {TV_TWIN("record_scores"), TV_KWNAMES("run_id", "scores"), false,
               std::move(b.scores)},
              {TV_TWIN("record_spans"), TV_KWNAMES("run_id", "spans"), false, std::move(b.spans)},
              {TV_TWIN("record_llm_calls"), TV_KWNAMES("run_id", "calls", "conversation_state"),
               true, std::move(b.calls)},
              {TV_TWIN("record_steps"), TV_KWNAMES("run_id", "steps", "conversation_state"), true,
               std::move(b.steps)},
          } {}
};

// `client.<operation>(run_id=..., <batch>=batch[, conversation_state=state])`, with `run_id` and
// then `client` read afresh for each send. Built here rather than in the coroutine body, so that
// its frame holds none of the keywords; the batch is taken out of the parameter, which would
// otherwise live on to the end of the caller's await.
PyAwait send_batch(Mode mode, py::handle self, const BatchSend& send, py::list batch,
                   py::handle state) {
    py::list owned = std::move(batch);
    py::object run_id = run_id_of(self);
    SendKeywords kw = send.governed ? SendKeywords(send.keyword_names, {run_id, owned, state})
                                    : SendKeywords(send.keyword_names, {run_id, owned});
    return send_twin(mode, get(self, TV_NAME("client")), send.operation, std::move(kw));
}

// `self._check_governance_response(response)`, run in place while it is the module's own.
void check_response(py::handle self, py::handle response) {
    if (flush_method_is_own(self, TV_NAME("_check_governance_response")))
        governance::check_governance_response(self, response);
    else
        call_method(self, TV_NAME("_check_governance_response"), {response});
}

Task flush_body(Mode mode, Args a) {
    py::handle self = a[0];
    Batches b;
    py::object state;
    if (!prepare(self, b, state)) co_return py::none();
    // Each batch moves into its send, so the frame holds none across the awaits.
    Sends sends(b);
    py::object failure;
    try {
        for (BatchSend& send : sends.in_order) {
            if (!PyList_GET_SIZE(send.batch.ptr())) continue;
            py::object response =
                co_await send_batch(mode, self, send, std::move(send.batch), state);
            if (send.governed) check_response(self, response);
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e) || e.matches(glob(TV_NAME("PolicyViolationError")))) throw;
        failure = e.value();
    }
    if (failure) log_failure_warning("Incremental flush failed: ", failure);
    co_return py::none();
}

constexpr Param self_only[] = {{"self"}};

constexpr OpDecl ops[] = {
    {"TelvorContext", "flush", Kind::Coroutine, self_only, "None",
     "Send buffered spans, LLM calls, steps, and scores to the controlplane.\n\n"
     "Meant for long-running contexts (REPLs, chat sessions): child run summaries become "
     "visible before the parent context exits. Safe to call many times; each call sends only "
     "the data buffered since the last flush (or since context entry).",
     nullptr, flush_body},
    {"TelvorContext", "flush_sync", Kind::Method, self_only, "None",
     "Synchronous version of flush(); safe to call from synchronous code or outside an event "
     "loop.",
     nullptr, flush_body},
};

} // namespace

std::span<const OpDecl> flush_ops() {
    return ops;
}

} // namespace tv
