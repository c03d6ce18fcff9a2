// Removal of placeholder retrieval records. A retrieval library's auto-instrumentor records the
// hits with synthetic ids only ("hit_0", "row_3"); when the agent's own code records the same
// source with the real documents, the placeholder record is dropped so the retrieval is reported
// once, with its content.
#include <vector>

#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "tracing/bodies.hpp"
#include "tracing/mapping_ops.hpp"
#include "tracing/tracing.hpp"

namespace tv {

namespace {

using tracing::get_plain;
using tracing::item;

// The source a retrieval record is grouped under; false when it has none.
py::object retrieval_source(py::handle record) {
    py::object attrs = get_plain(record, TV_NAME("attributes"));
    if (!truthy(attrs)) return py::reinterpret_borrow<py::object>(TV_NAME(""));
    py::object source = get_item(attrs, TV_NAME("telvor.retrieval.source"), Py_None);
    if (truthy(source)) return source;
    return get_item(attrs, TV_NAME("source"), TV_NAME(""));
}

bool only_key_is_id(py::handle document) {
    py::object keys = get(document, TV_NAME("keys"))();
    py::object key_set = py::reinterpret_steal<py::object>(PySet_New(keys.ptr()));
    if (!key_set) throw py::error_already_set();
    return equals(key_set, py::set(py::make_tuple(TV_NAME("id"))));
}

// A mapping holding nothing but a synthetic id with one of the known prefixes.
bool is_placeholder_document(py::handle document) {
    if (!only_key_is_id(document)) return false;
    if (!PyUnicode_Check(get_plain(document, TV_NAME("id")).ptr())) return false;
    py::object id = item(document, TV_NAME("id"));
    // Read from the class at each test, as a class constant is meant to be.
    py::object prefixes = get(glob(TV_NAME("TelvorContext")), TV_NAME("_PLACEHOLDER_ID_PREFIXES"));
    for (py::handle prefix : prefixes) {
        Py_ssize_t hit = PyUnicode_Tailmatch(id.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (hit < 0) throw py::error_already_set();
        if (hit) return true;
    }
    return false;
}

py::object spans_of(py::handle ctx) {
    return get(ctx, TV_NAME("_spans"));
}

// record.get("kind") == "retriever"; an exact text is told apart by its length first, so the
// records of other kinds cost no comparison of their characters.
bool is_retriever_record(py::handle record) {
    py::object kind = get_item(record, TV_NAME("kind"), Py_None);
    PyObject* k = kind.ptr();
    if (k == TV_NAME("retriever").ptr()) return true;
    if (PyUnicode_CheckExact(k) && PyUnicode_GET_LENGTH(k) != 9) return false;
    return equals(kind, "retriever");
}

// Appends `i` to the indices of `source`; the dict is made at the first retrieval record.
void note_source(py::object& by_source, py::handle source, Py_ssize_t i) {
    if (!by_source) by_source = py::dict();
    PyObject* indices = PyDict_GetItemWithError(by_source.ptr(), source.ptr());
    if (!indices) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::list fresh;
        if (PyDict_SetItem(by_source.ptr(), source.ptr(), fresh.ptr()) < 0)
            throw py::error_already_set();
        indices = fresh.ptr();
    }
    if (PyList_Append(indices, py::int_(i).ptr()) < 0) throw py::error_already_set();
}

} // namespace

// Runs in three passes over `_spans`, each reading the attribute afresh, and assigns the new list
// only at the end, so a failure on the way leaves `_spans` as it was.
void deduplicate_retrieval_spans(py::handle ctx) {
    // Source -> indices of its records, in the order of each source's first record; none until a
    // retrieval record with a source turns up.
    py::object by_source;
    auto visit = [&](py::handle record, Py_ssize_t i) {
        if (!is_retriever_record(record)) return;
        py::object source = retrieval_source(record);
        if (truthy(source)) note_source(by_source, source, i);
    };
    py::object spans = spans_of(ctx);
    if (PyList_CheckExact(spans.ptr())) {
        // By index, as the list's own iterator walks it: the length is read again at each step,
        // and each record is held while it is looked at.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spans.ptr()); ++i)
            visit(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(spans.ptr(), i)), i);
    } else {
        Py_ssize_t index = 0;
        for (py::handle record : spans)
            visit(record, index++);
    }
    if (!by_source) return;

    std::vector<Py_ssize_t> doomed;
    py::object is_placeholder; // read when a source first has two records to tell apart
    for (auto entry : py::reinterpret_borrow<py::dict>(by_source)) {
        py::list indices = py::reinterpret_borrow<py::list>(entry.second);
        if (indices.size() < 2) continue;
        if (!is_placeholder) is_placeholder = get(ctx, TV_NAME("_is_placeholder_retrieval"));
        std::vector<Py_ssize_t> placeholders;
        bool has_real = false;
        for (py::handle i : indices) {
            if (truthy(is_placeholder(item(spans_of(ctx), i))))
                placeholders.push_back(PyLong_AsSsize_t(i.ptr()));
            else
                has_real = true;
        }
        if (has_real) doomed.insert(doomed.end(), placeholders.begin(), placeholders.end());
    }
    if (doomed.empty()) return;

    spans = spans_of(ctx);
    const Py_ssize_t n = PyObject_Length(spans.ptr());
    if (n < 0) throw py::error_already_set();
    std::vector<bool> drop(static_cast<std::size_t>(n), false);
    for (Py_ssize_t i : doomed)
        if (i < n) drop[static_cast<std::size_t>(i)] = true;
    py::list kept;
    Py_ssize_t index = 0;
    for (py::handle record : spans) {
        const Py_ssize_t i = index++;
        if (i < n && drop[static_cast<std::size_t>(i)]) continue;
        kept.append(record);
    }
    put(ctx, TV_NAME("_spans"), kept);
}

namespace tracing {

py::object deduplicate_retrieval_spans(Args a) {
    tv::deduplicate_retrieval_spans(a[0]);
    return py::none();
}

// Arguments: span (exact dict). A record with no documents, or with none but synthetic ids,
// carries no content of its own.
py::object is_placeholder_retrieval(Args a) {
    py::handle span = a[0];
    PyObject* found = PyDict_GetItemWithError(span.ptr(), TV_NAME("output_data").ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object output = found ? py::reinterpret_borrow<py::object>(found) : py::none();
    if (!truthy(output)) output = py::dict();
    py::object documents = get_item(output, TV_NAME("documents"), py::list());
    if (!truthy(documents)) return py::bool_(true);
    for (py::handle document : documents) {
        if (!PyDict_Check(document.ptr())) continue;
        if (!is_placeholder_document(document)) return py::bool_(false);
    }
    return py::bool_(true);
}

} // namespace tracing

} // namespace tv
