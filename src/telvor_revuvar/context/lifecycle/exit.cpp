// Run exit, shared by `__exit__` and `__aexit__`: outcome line, teardown, the final sends in
// one guard, the root span record, the run completion, the parent summary and the
// post-execution verdict.
#include "lifecycle/lifecycle.hpp"

#include "lifecycle/span_record.hpp"
#include "runtime/buffers.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "runtime/log_calls.hpp"
#include "runtime/sends.hpp"

namespace tv::lifecycle {

namespace {

// Ends a run in a fixed sequence driven by `exit_body`, which serves both exit styles through
// `mode`. The four-value status is worked out first and then feeds the outcome line, the root span
// record, the completion and the parent summary. Process-wide state is given back before any
// client send, so a failed or skipped send cannot leave it in place. Ordinary send failures are
// logged instead of raised, while a policy violation still reaches the caller. On its normal
// returns exit yields False, so an exception from the body keeps propagating.
struct ExitStatus {
    py::object status, error, error_type, traceback;
};

// Unpacks exactly four values, as the interpreter's own unpacking would.
ExitStatus unpack_status(py::handle result) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(result.ptr()));
    if (!it) throw py::error_already_set();
    py::object values[4];
    for (int i = 0; i < 4; ++i) {
        PyObject* v = PyIter_Next(it.ptr());
        if (!v) {
            // `PyIter_Next` returns null both at the end and on failure, and only the error
            // indicator tells the two apart. A real iterator error is passed on as it is, and the
            // ValueError is raised only for a sequence that ended early, for example after two
            // values with "got 2".
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", i);
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<py::object>(v);
    }
    // A fifth fetch is the only way to learn that the iterator is exhausted. Any value it yields
    // is a new reference and must be released before the error is raised.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {values[0], values[1], values[2], values[3]};
}

void write_outcome_line(py::handle self, py::handle exc_type, bool policy_block,
                        const ExitStatus& st, py::handle elapsed) {
    if (!truthy(get(self, TV_NAME("_log_outputs")))) return;
    // A falsy elapsed time counts as 0, so the division and the `%.1f` format still work. 1500 ms
    // becomes 1.5 and prints as `[1.5s]`.
    py::object ms = truthy(elapsed) ? py::reinterpret_borrow<py::object>(elapsed) : py::int_(0);
    py::object seconds = ms / py::int_(1000);
    py::object agent = get(self, TV_NAME("agent_name"));
    py::object workflow = get(self, TV_NAME("workflow_name"));
    // Tested before the general failure case because a policy block also has a truthy `exc_type`
    // and would otherwise be logged as an error.
    if (policy_block) {
        module_log(kInfo, {TV_NAME("Agent execution blocked by policy: %s.%s (%s) [%.1fs]"), agent,
                           workflow, st.error, seconds});
    } else if (truthy(exc_type)) {
        module_logger().attr(TV_NAME("error"))("Agent execution failed: %s.%s (%s: %s) [%.1fs]",
                                               agent, workflow, st.error_type, st.error, seconds);
    } else {
        py::object tokens =
            get(self, TV_NAME("_total_tokens_in")) + get(self, TV_NAME("_total_tokens_out"));
        module_log(
            kInfo,
            {TV_NAME("Agent execution completed: %s.%s [%.1fs, %d LLM calls, %d tokens, $%.4f]"),
             agent, workflow, seconds, get(self, TV_NAME("_total_llm_calls")), tokens,
             get(self, TV_NAME("_total_cost"))});
    }
}

// When exit cannot even say how the run ended, it still gives back what entry took from the
// whole process before the error leaves: the interpreter's print, the current tracing span and
// the active context. Otherwise the next run would take this one as its parent and every later
// print would still be captured. Each step runs even when one before it fails; such a failure
// is logged and the error that stopped the exit is the one that reaches the caller.
void restore_process_state(py::handle self, py::handle exc_type, py::handle exc_val,
                           py::handle stopping_error) {
    HandledException handling(stopping_error);
    const auto restore = [&](py::handle name, std::initializer_list<py::handle> args) {
        try {
            call_method(self, name, args);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            log_with_exception(
                module_logger().attr(TV_NAME("warning")),
                py::make_tuple("Failed to restore process state at exit for agent=%s",
                               get(self, TV_NAME("agent_name"))),
                e.value());
        }
    };
    // The same order as the normal teardown in `exit_body`, without the tracing flush.
    restore(TV_NAME("_detach_stdout_capture"), {});
    restore(TV_NAME("_end_otel_span"), {exc_type, exc_val});
    restore(TV_NAME("_detach_otel_context"), {});
    restore(TV_NAME("_clear_context_var"), {});
}

// Best effort: an ordinary error from the import or from the flush is dropped, so tracing trouble
// cannot stop the rest of the exit. The timeout of 5000 milliseconds is five seconds.
void flush_tracing_pipeline() {
    try {
        vcall(import_from(TV_NAME("tracing"), TV_NAME("flush_tracing")), {py::int_(5000)},
              TV_KWNAMES("timeout_millis"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

// The buffers exit sends before the span records, in this order: `run_id`, read afresh for
// each send, then the batch under its keyword.
struct BufferSend {
    py::handle buffer;
    PyObject* keywords;
    TwinNames op;
};

// Builds the record that heads the span batch. It sits at position 0 with no parent, and its name
// joins agent and workflow, so "support" and "triage" give "support.triage". A policy block
// arrives with `real_error` false and is therefore recorded as "ok", without error attributes or
// an exception event. Empty inputs or an empty result are sent as None.
py::dict root_span_record(py::handle self, const ExitStatus& st, bool real_error) {
    py::object agent = get(self, TV_NAME("agent_name"));
    py::object workflow = get(self, TV_NAME("workflow_name"));
    py::dict attrs =
        make_dict({{TV_NAME("agent_name"), agent}, {TV_NAME("workflow_name"), workflow}});
    py::object integrations = get(self, TV_NAME("_detected_integrations"));
    if (truthy(integrations)) attrs[TV_NAME("telvor.integrations")] = integrations;
    if (real_error) {
        attrs[TV_NAME("error.type")] = st.error_type;
        attrs[TV_NAME("error.message")] = st.error;
    }
    py::object inputs = get(self, TV_NAME("inputs"));
    py::object result = get(self, TV_NAME("_result"));
    py::int_ zero(0);
    py::dict record = span_record({
        .name = agent + py::str(".") + workflow,
        .kind = TV_NAME("agent"),
        .status = real_error ? TV_NAME("error") : TV_NAME("ok"),
        .duration_ms = elapsed_ms_of(self),
        .position = zero,
        .start_offset_ms = zero,
        .parent_position = Py_None,
        .attributes = attrs,
        .input_data = truthy(inputs) ? inputs : py::none(),
        .output_data = truthy(result) ? result : py::none(),
    });
    if (real_error) {
        py::dict event_attrs = make_dict({{TV_NAME("exception.type"), st.error_type},
                                          {TV_NAME("exception.message"), st.error},
                                          {TV_NAME("exception.stacktrace"), st.traceback}});
        py::dict event = make_dict(
            {{TV_NAME("name"), TV_NAME("exception")}, {TV_NAME("attributes"), event_attrs}});
        py::list events;
        events.append(event);
        record[TV_NAME("events")] = events;
    }
    return record;
}

SendKeywords completion_keywords(py::handle self, const ExitStatus& st) {
    // Read in the order the keywords are sent.
    py::object run_id = run_id_of(self);
    py::object result = get(self, TV_NAME("_result"));
    py::object trace_id = get(self, TV_NAME("_otel_trace_id"));
    py::object root_span_id = get(self, TV_NAME("_otel_span_id"));
    // Runs inside the caller's send guard, so an ordinary failure while building the state is
    // logged like a failed send and the completion is not sent.
    py::object state = call_method(self, TV_NAME("_build_conversation_state"));
    return SendKeywords(TV_KWNAMES("run_id", "result", "status", "error", "error_type", "traceback",
                                   "trace_id", "root_span_id", "conversation_state"),
                        {run_id, result, st.status, st.error, st.error_type, st.traceback, trace_id,
                         root_span_id, state});
}

// Raises only when the body ended without an exception, so a verdict never replaces the error the
// body raised. A falsy `complete_result`, which is what a failed send leaves, gives no verdict.
void apply_post_execution_verdict(py::handle self, py::handle complete_result,
                                  py::handle exc_type) {
    if (!truthy(complete_result) || truthy(exc_type)) return;
    if (!truthy(get(self, TV_NAME("enforce_policy")))) return;
    if (!equals(get(complete_result, TV_NAME("governance_action")), "block")) return;
    py::object error =
        glob(TV_NAME("PolicyViolationError"))(get(complete_result, TV_NAME("governance_reason")));
    // The error is set under the type of the object just built, so the caller catches exactly what
    // the `PolicyViolationError` global produced.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

} // namespace

Task exit_body(Mode mode, Args a) {
    const BufferSend kBufferSends[] = {
        {TV_NAME("_llm_calls"), TV_KWNAMES("run_id", "calls"), TV_TWIN("record_llm_calls")},
        {TV_NAME("_steps"), TV_KWNAMES("run_id", "steps"), TV_TWIN("record_steps")},
        {TV_NAME("_scores"), TV_KWNAMES("run_id", "scores"), TV_TWIN("record_scores")},
    };
    py::handle self = a[0], exc_type = a[1], exc_val = a[2], exc_tb = a[3];
    ExitStatus st;
    // Everything up to the outcome line is guarded, because an error here would skip the teardown
    // below. The handler restores the process state and then rethrows the same error.
    try {
        st = unpack_status(
            call_method(self, TV_NAME("_determine_exit_status"), {exc_type, exc_val, exc_tb}));
        py::object elapsed = elapsed_ms_of(self);
        const bool policy_block = exits_by_policy_block(exc_type);
        write_outcome_line(self, exc_type, policy_block, st, elapsed);
    } catch (py::error_already_set& e) {
        restore_process_state(self, exc_type, exc_val, e.value());
        throw;
    }

    // Teardown comes before the run id check, so a context that never obtained a run still gives
    // back the print capture, the span and the active context.
    call_method(self, TV_NAME("_detach_stdout_capture"));
    flush_tracing_pipeline();
    call_method(self, TV_NAME("_end_otel_span"), {exc_type, exc_val});
    call_method(self, TV_NAME("_detach_otel_context"));
    call_method(self, TV_NAME("_clear_context_var"));

    py::object info = get(self, TV_NAME("_run_info"));
    // Without a run id there is nothing to send against, so the sends, the parent summary and the
    // verdict are all skipped.
    if (!truthy(info) || !truthy(get(info, TV_NAME("run_id")))) co_return py::bool_(false);

    py::object complete_result = py::none();
    // Carries a send error out of the handler. The later `if (failure)` tests whether an object is
    // held, not its Python truth value.
    py::object failure;
    try {
        // The first failing send ends the whole sequence. If `record_steps` fails, the scores, the
        // spans and `complete_run` are not sent.
        for (const BufferSend& send : kBufferSends) {
            py::object buffer = get(self, send.buffer);
            // An empty buffer makes no request.
            if (!truthy(buffer)) continue;
            SendKeywords kw(send.keywords, {run_id_of(self), buffer});
            buffer = py::object(); // the frame keeps no reference across the await
            co_await send_twin(mode, get(self, TV_NAME("client")), send.op, std::move(kw));
        }
        // Merging and deduplication must finish before the root record is inserted and `_spans` is
        // read for the send, or the batch would go out without their changes.
        call_method(self, TV_NAME("_merge_otel_spans"));
        call_method(self, TV_NAME("_deduplicate_retrieval_spans"));
        // A ValueError from the body counts as a real error. A `PolicyViolationError` or a
        // subclass of it does not, and neither does a clean exit.
        const bool real_error = truthy(exc_type) && !exits_by_policy_block(exc_type);
        py::dict root = root_span_record(self, st, real_error);
        py::object spans = get(self, TV_NAME("_spans"));
        buffer_insert_front(spans, root);
        // Both references are dropped before the next await, as in the loop above.
        root = py::dict();
        spans = py::object();
        SendKeywords span_kw(TV_KWNAMES("run_id", "spans"),
                             {run_id_of(self), get(self, TV_NAME("_spans"))});
        co_await send_twin(mode, get(self, TV_NAME("client")), TV_TWIN("record_spans"),
                           std::move(span_kw));
        SendKeywords completion = completion_keywords(self, st);
        complete_result = co_await send_twin(mode, get(self, TV_NAME("client")),
                                             TV_TWIN("complete_run"), std::move(completion));
    } catch (py::error_already_set& e) {
        // Policy violations and errors that `is_ordinary` rejects leave exit at once, skipping the
        // parent summary. Any other Python error is kept for the warning below.
        if (!is_ordinary(e) || e.matches(glob(TV_NAME("PolicyViolationError")))) throw;
        failure = e.value();
    }
    if (failure) {
        log_failure_warning("Failed to flush revuvar context: ", failure);
        complete_result = py::none();
    }

    // Runs even after a failed send, since the status is already known. An ordinary failure here
    // is only logged at debug level and does not affect the result.
    try {
        call_method(self, TV_NAME("_inject_summary_into_parent"), {st.status});
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log_with_exception(module_logger().attr(TV_NAME("debug")),
                           py::make_tuple("Failed to inject summary into parent for agent=%s",
                                          get(self, TV_NAME("agent_name"))),
                           e.value());
    }
    // Comes last because it may raise, and by then the parent already has the summary.
    apply_post_execution_verdict(self, complete_result, exc_type);
    co_return py::bool_(false);
}

} // namespace tv::lifecycle
