// The merge of captured tracing spans into the run's span records. Kinds the context records by
// other means are left out, a captured LLM span folds into the context's own record of the same
// model, and captured parents become parent positions so that HTTP and database spans nest
// under the tool span that issued them. Nothing is caught: the callers decide.
#include <optional>
#include <vector>

#include "lifecycle/lifecycle.hpp"
#include "lifecycle/span_record.hpp"
#include "runtime/buffers.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "tracing/bodies.hpp"
#include "tracing/mapping_ops.hpp"
#include "tracing/tracing.hpp"

namespace tv {

namespace {

using tracing::contains;
using tracing::get_plain;
using tracing::item;

py::object empty_text() {
    return py::reinterpret_borrow<py::object>(TV_NAME(""));
}

// (record.get("attributes") or {}).get(key, "")
py::object attribute_or_empty(py::handle record, py::handle key) {
    py::object attrs = get_plain(record, TV_NAME("attributes"));
    if (!truthy(attrs)) return empty_text();
    return get_item(attrs, key, TV_NAME(""));
}

bool set_contains(const py::set& s, py::handle value) {
    int found = PySet_Contains(s.ptr(), value.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void set_add(py::set& s, py::handle value) {
    if (PySet_Add(s.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool dict_contains(const py::dict& d, py::handle key) {
    int found = PyDict_Contains(d.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object dict_at(const py::dict& d, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void dict_put(const py::dict& d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Milliseconds from the run's entry to the captured start, truncated toward zero and never
// negative; without either clock, the time of the merge.
py::object start_offset(py::handle ctx, py::handle start_ns, py::handle run_started_wall_ms) {
    if (!truthy(start_ns) || !truthy(run_started_wall_ms)) return lifecycle::elapsed_ms_of(ctx);
    py::object start_ms = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(start_ns.ptr(), py::int_(1000000).ptr()));
    if (!start_ms) throw py::error_already_set();
    py::object diff = py::reinterpret_steal<py::object>(
        PyNumber_Subtract(start_ms.ptr(), run_started_wall_ms.ptr()));
    if (!diff) throw py::error_already_set();
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Long(diff.ptr()));
    if (!whole) throw py::error_already_set();
    int negative = PyObject_RichCompareBool(whole.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    return negative ? py::int_(0) : whole;
}

struct MergedEntry {
    py::object captured;
    py::dict merged;
    py::object span_id;
};

// A unique object that no captured record holds: tells a missing key from one holding none.
py::object missing_marker() {
    PyObject* marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!marker) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(marker);
}

py::dict merged_record(py::handle ctx, py::handle captured, py::handle kind, py::handle position,
                       py::handle offset, py::handle missing) {
    py::object name = get_item(captured, TV_NAME("name"), TV_NAME("otel-span"));
    py::object status = get_item(captured, TV_NAME("status"), TV_NAME("ok"));
    py::object duration = get_item(captured, TV_NAME("duration_ms"), Py_None);
    py::object parent_position = get(ctx, TV_NAME("_current_step_position"));
    // The captured mapping itself, not a copy; a new one only when the key is missing.
    py::object attributes = get_item(captured, TV_NAME("attributes"), missing);
    py::object input = get_item(captured, TV_NAME("input_data"), Py_None);
    py::object output = get_item(captured, TV_NAME("output_data"), Py_None);
    SpanRecordFields f;
    f.name = name;
    f.kind = kind;
    f.status = status;
    f.duration_ms = duration;
    f.position = position;
    f.start_offset_ms = offset;
    f.parent_position = parent_position;
    if (!attributes.is(missing)) f.attributes = attributes;
    f.input_data = input;
    f.output_data = output;
    return span_record(f);
}

void merge(py::handle ctx, bool take_lock) {
    if (!truthy(get(ctx, TV_NAME("_otel_spans")))) return;

    py::list spans_snapshot, otel_snapshot;
    {
        std::optional<LockHold> hold;
        if (take_lock) hold.emplace(ctx);
        spans_snapshot = buffer_snapshot(get(ctx, TV_NAME("_spans")));
        otel_snapshot = buffer_snapshot(get(ctx, TV_NAME("_otel_spans")));
    }

    py::set llm_models, retrieval_sources;
    for (py::handle record : spans_snapshot) {
        py::object kind = get_plain(record, TV_NAME("kind"));
        if (equals(kind, "llm")) {
            py::object model = attribute_or_empty(record, TV_NAME("model"));
            if (truthy(model)) set_add(llm_models, model);
        } else if (equals(kind, "retriever")) {
            py::object source = attribute_or_empty(record, TV_NAME("retrieval.source"));
            if (truthy(source)) set_add(retrieval_sources, source);
        }
    }

    py::object run_started_wall_ms = get(ctx, TV_NAME("_context_start_wall_ms"));
    py::object missing = missing_marker();
    py::dict id_to_position;
    std::vector<MergedEntry> entries;
    entries.reserve(static_cast<std::size_t>(PyList_GET_SIZE(otel_snapshot.ptr())));

    for (py::handle captured : otel_snapshot) {
        py::object kind = get_item(captured, TV_NAME("kind"), TV_NAME("chain"));
        if (equals(kind, "governance") || equals(kind, "agent")) continue;
        if (equals(kind, "llm")) {
            py::object model = attribute_or_empty(captured, TV_NAME("model"));
            if (truthy(model) && set_contains(llm_models, model)) {
                get(ctx, TV_NAME("_enrich_manual_span"))(model, captured);
                continue;
            }
        }
        if (equals(kind, "retriever") && PySet_GET_SIZE(retrieval_sources.ptr()) > 0) {
            py::object source = attribute_or_empty(captured, TV_NAME("retrieval.source"));
            if (truthy(source) && set_contains(retrieval_sources, source)) continue;
        }
        py::object start_ns = get_item(captured, TV_NAME("_otel_start_ns"), py::int_(0));
        py::object offset = start_offset(ctx, start_ns, run_started_wall_ms);
        py::object position = advance_position(ctx);
        py::dict merged = merged_record(ctx, captured, kind, position, offset, missing);
        py::object span_id = get_item(captured, TV_NAME("_otel_span_id"), TV_NAME(""));
        if (truthy(span_id)) dict_put(id_to_position, span_id, position);
        entries.push_back({py::reinterpret_borrow<py::object>(captured), merged, span_id});
    }

    // Complete before linking, so a child captured before its parent still finds it.
    py::dict id_to_name;
    for (const MergedEntry& e : entries)
        if (truthy(e.span_id)) dict_put(id_to_name, e.span_id, dict_at(e.merged, TV_NAME("name")));

    for (const MergedEntry& e : entries) {
        py::object parent_id = get_item(e.captured, TV_NAME("_otel_parent_id"), TV_NAME(""));
        if (truthy(parent_id) && dict_contains(id_to_position, parent_id)) {
            py::object parent_name = get_item(id_to_name, parent_id, TV_NAME(""));
            // A same-name child repeats its parent (a wrapper span around the real call); its
            // position stays consumed and its own children keep pointing at it.
            if (truthy(parent_name) && equals(parent_name, dict_at(e.merged, TV_NAME("name"))))
                continue;
            dict_put(e.merged, TV_NAME("parent_position"), dict_at(id_to_position, parent_id));
        }
        // Never a kept reference: `_spans` is whatever list the context holds now.
        get(get(ctx, TV_NAME("_spans")), TV_NAME("append"))(e.merged);
    }
}

// key.startswith(prefixes), in C for plain texts.
bool starts_with_any(py::handle key, py::handle prefixes) {
    if (PyUnicode_CheckExact(key.ptr()) && PyTuple_CheckExact(prefixes.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(prefixes.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_ssize_t hit = PyUnicode_Tailmatch(key.ptr(), PyTuple_GET_ITEM(prefixes.ptr(), i), 0,
                                                 PY_SSIZE_T_MAX, -1);
            if (hit < 0) throw py::error_already_set();
            if (hit) return true;
        }
        return false;
    }
    return truthy(get(key, TV_NAME("startswith"))(prefixes));
}

// Lends the manual record what only the captured span knows; whatever the manual record already
// has, none included, stays.
void lend_attributes(py::handle ctx, py::handle s_attrs, py::handle otel_attrs) {
    for (py::handle key : {TV_NAME("finish_reasons"), TV_NAME("response_model"), TV_NAME("system")})
        if (contains(otel_attrs, key) && !contains(s_attrs, key))
            set_item(s_attrs, key, item(otel_attrs, key));

    py::object prefixes = get(ctx, TV_NAME("_FRAMEWORK_ATTR_PREFIXES"));
    py::object items = get(otel_attrs, TV_NAME("items"))();
    for (py::handle pair : items) {
        auto [key, value] = tracing::unpack_pair(pair);
        if (starts_with_any(key, prefixes) && !contains(s_attrs, key))
            set_item(s_attrs, key, value);
    }
}

} // namespace

void merge_otel_spans_unlocked(py::handle ctx) {
    merge(ctx, false);
}

namespace tracing {

py::object merge_otel_spans(Args a) {
    merge(a[0], true);
    return py::none();
}

// Arguments: self, model (exact text), otel_span (exact dict).
py::object enrich_manual_span(Args a) {
    py::handle self = a[0], model = a[1], otel_span = a[2];
    PyObject* found = PyDict_GetItemWithError(otel_span.ptr(), TV_NAME("attributes").ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object otel_attrs = found ? py::reinterpret_borrow<py::object>(found) : py::dict();

    for (py::handle record : get(self, TV_NAME("_spans"))) {
        if (!equals(get_plain(record, TV_NAME("kind")), "llm")) continue;
        py::object s_attrs = get_plain(record, TV_NAME("attributes"));
        if (!truthy(s_attrs)) continue; // an empty mapping has no model to match
        if (!equals(get_plain(s_attrs, TV_NAME("model")), model)) continue;

        lend_attributes(self, s_attrs, otel_attrs);
        if (!truthy(get_plain(record, TV_NAME("duration_ms")))) {
            PyObject* found_duration =
                PyDict_GetItemWithError(otel_span.ptr(), TV_NAME("duration_ms").ptr());
            if (!found_duration && PyErr_Occurred()) throw py::error_already_set();
            if (found_duration) {
                py::object captured = py::reinterpret_borrow<py::object>(found_duration);
                if (truthy(captured)) set_item(record, TV_NAME("duration_ms"), captured);
            }
        }
        break;
    }
    return py::none();
}

} // namespace tracing

} // namespace tv
