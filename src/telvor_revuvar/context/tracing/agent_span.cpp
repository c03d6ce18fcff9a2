// The agent span: one tracing span over the whole run, made the current OpenTelemetry span while
// the run is active. Every tracing call stands in a guard: tracing never breaks the agent.
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "tracing/bodies.hpp"
#include "tracing/mapping_ops.hpp"

namespace tv::tracing {

namespace {

bool has_otel() {
    return truthy(glob(TV_NAME("_HAS_OTEL")));
}

// The session, user and user group of the run, each only when set.
py::dict agent_extra_attrs(py::handle self) {
    py::object attrs = glob(TV_NAME("TelvorAttributes"));
    py::dict extra;
    const std::pair<py::handle, py::handle> fields[] = {
        {TV_NAME("session_id"), TV_NAME("SESSION_ID")},
        {TV_NAME("user_id"), TV_NAME("USER_ID")},
        {TV_NAME("user_group"), TV_NAME("USER_GROUP")},
    };
    for (const auto& [field, key] : fields) {
        py::object value = get(self, field);
        if (truthy(value)) extra[get(attrs, key)] = value;
    }
    return extra;
}

py::object run_id_or_empty(py::handle self) {
    py::object info = get(self, TV_NAME("_run_info"));
    if (truthy(info)) return get(info, TV_NAME("run_id"));
    return py::reinterpret_borrow<py::object>(TV_NAME(""));
}

py::object format_hex(py::handle id, py::handle spec) {
    PyObject* text = PyObject_Format(id.ptr(), spec.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object pair_of(py::handle a, py::handle b) {
    PyObject* t = PyTuple_Pack(2, a.ptr(), b.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

} // namespace

bool is_real_agent_span(py::handle span) {
    if (!truthy(span)) return false;
    int noop = PyObject_IsInstance(span.ptr(), glob(TV_NAME("NoOpSpan")).ptr());
    if (noop < 0) throw py::error_already_set();
    return noop == 0;
}

py::object create_otel_span(Args a) {
    py::handle self = a[0];
    const bool started = guarded([&] {
        py::dict extra = agent_extra_attrs(self);
        py::object agent = get(self, TV_NAME("agent_name"));
        py::object workflow = get(self, TV_NAME("workflow_name"));
        py::object run_id = run_id_or_empty(self);
        put(self, TV_NAME("_span"),
            vcall(glob(TV_NAME("start_agent_span")), {agent, workflow, run_id, extra},
                  TV_KWNAMES("agent_name", "workflow_name", "run_id", "extra_attrs")));
    });
    if (!started) put(self, TV_NAME("_span"), vcall(glob(TV_NAME("NoOpSpan")), {}));

    auto [trace_id, span_id] =
        unpack_pair(call_method(self, TV_NAME("_extract_otel_trace_context")));
    put(self, TV_NAME("_otel_trace_id"), trace_id);
    put(self, TV_NAME("_otel_span_id"), span_id);

    if (has_otel() && is_real_agent_span(get(self, TV_NAME("_span")))) {
        guarded([&] {
            py::object trace = import_module(TV_NAME("opentelemetry.trace"));
            py::object context = import_module(TV_NAME("opentelemetry.context"));
            py::object current =
                call_method(trace, TV_NAME("set_span_in_context"), {get(self, TV_NAME("_span"))});
            put(self, TV_NAME("_otel_token"), call_method(context, TV_NAME("attach"), {current}));
        });
    }
    return py::none();
}

py::object extract_otel_trace_context(Args a) {
    py::handle self = a[0];
    py::handle empty = TV_NAME("");
    py::object ids = pair_of(empty, empty);
    if (!has_otel()) return ids;
    py::object span = get(self, TV_NAME("_span"));
    if (!is_real_agent_span(span)) return ids;
    guarded([&] {
        py::object span_context = call_method(span, TV_NAME("get_span_context"));
        if (!truthy(span_context)) return;
        py::object trace_id = get(span_context, TV_NAME("trace_id"));
        if (!truthy(trace_id)) return;
        // Formatted by the interpreter: trace ids are 128-bit integers.
        ids = pair_of(format_hex(trace_id, TV_NAME("032x")),
                      format_hex(get(span_context, TV_NAME("span_id")), TV_NAME("016x")));
    });
    return ids;
}

// Arguments: self, exc_type, exc_val. A policy block is the governance working, not a failure of
// the agent, so its span ends OK.
py::object end_otel_span(Args a) {
    py::handle self = a[0], exc_type = a[1], exc_val = a[2];
    py::object span = get(self, TV_NAME("_span"));
    if (!is_real_agent_span(span)) return py::none();
    guarded([&] {
        if (!has_otel()) return;
        py::object trace = import_module(TV_NAME("opentelemetry.trace"));
        py::object status = get(trace, TV_NAME("Status"));
        py::object code = get(trace, TV_NAME("StatusCode"));
        bool failed = truthy(exc_type);
        if (failed) {
            int blocked =
                PyObject_IsSubclass(exc_type.ptr(), glob(TV_NAME("PolicyViolationError")).ptr());
            if (blocked < 0) throw py::error_already_set();
            failed = blocked == 0;
        }
        if (failed) {
            call_method(span, TV_NAME("set_status"),
                        {vcall(status, {get(code, TV_NAME("ERROR")), py::str(exc_val)})});
            call_method(span, TV_NAME("record_exception"), {exc_val});
            py::dict kw;
            kw[TV_NAME("escaped")] = py::bool_(true);
            import_from(TV_NAME("utils.exception_attrs"),
                        TV_NAME("set_exception_attrs"))(span, exc_val, **kw);
        } else {
            call_method(span, TV_NAME("set_status"), {vcall(status, {get(code, TV_NAME("OK"))})});
        }
    });
    // Ended in a guard of its own: a span that is never ended is never exported, and the run's
    // whole trace would be lost because a status or an exception record failed.
    guarded([&] { call_method(span, TV_NAME("end")); });
    return py::none();
}

py::object detach_otel_context(Args a) {
    py::handle self = a[0];
    py::object token = get(self, TV_NAME("_otel_token"));
    if (token.is_none()) return py::none();
    guarded([&] {
        call_method(import_module(TV_NAME("opentelemetry.context")), TV_NAME("detach"), {token});
    });
    put(self, TV_NAME("_otel_token"), py::none());
    return py::none();
}

} // namespace tv::tracing
