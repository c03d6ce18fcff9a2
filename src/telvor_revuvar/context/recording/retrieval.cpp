// The record of one retrieval: a typed step, a "retriever" span record with the documents and
// score statistics, a tracing span, and governance either through the mid-execution trigger or,
// with automatic grounding and scores, through the grounding recorder, which runs it instead.
#include "governance/governance.hpp"
#include "lifecycle/span_record.hpp"
#include "lifecycle/step_record.hpp"
#include "recording/recorders.hpp"
#include "runtime/joined_names.hpp"

namespace tv::recording {

namespace {

enum Slot : std::size_t { kQuery = 1, kDocuments, kSource, kDurationMs, kTopK, kScores };

bool has_scores(py::handle scores) {
    return scores.ptr() != Py_None && PyList_GET_SIZE(scores.ptr()) > 0;
}

bool all_floats(PyObject* list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!PyFloat_CheckExact(PyList_GET_ITEM(list, i))) return false;
    return true;
}

// The largest score as max() finds it (the first of equals wins, its own type kept), and the
// mean as sum() and true division give it. Scores that cannot be compared or added raise.
std::pair<py::object, py::object> score_statistics(py::handle scores) {
    if (all_floats(scores.ptr())) {
        // Exact floats compare and add as the doubles they hold, and no code of the caller's
        // runs on the way: the same maximum, and the same sum as sum() and repeated addition
        // (0 + first, then each in turn) give.
        PyObject* list = scores.ptr();
        const Py_ssize_t n = PyList_GET_SIZE(list);
        PyObject* top = PyList_GET_ITEM(list, 0);
        double total = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* score = PyList_GET_ITEM(list, i);
            if (PyFloat_AS_DOUBLE(score) > PyFloat_AS_DOUBLE(top)) top = score;
            total += PyFloat_AS_DOUBLE(score);
        }
        auto mean =
            py::reinterpret_steal<py::object>(PyFloat_FromDouble(total / static_cast<double>(n)));
        if (!mean) throw py::error_already_set();
        return {py::reinterpret_borrow<py::object>(top), std::move(mean)};
    }
    py::list elements = py::reinterpret_steal<py::list>(PySequence_List(scores.ptr()));
    if (!elements) throw py::error_already_set();
    // The builtins' own order: the whole maximum first (never comparing the first element with
    // itself), then the sum.
    const Py_ssize_t n = PyList_GET_SIZE(elements.ptr());
    py::object top = elements[0];
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject* score = PyList_GET_ITEM(elements.ptr(), i);
        int greater = PyObject_RichCompareBool(score, top.ptr(), Py_GT);
        if (greater < 0) throw py::error_already_set();
        if (greater) top = py::reinterpret_borrow<py::object>(score);
    }
    py::object total = py::int_(0);
    for (py::handle score : elements)
        total = total + py::reinterpret_borrow<py::object>(score);
    PyObject* mean = PyNumber_TrueDivide(total.ptr(), py::int_(py::len(elements)).ptr());
    if (!mean) throw py::error_already_set();
    return {top, py::reinterpret_steal<py::object>(mean)};
}

py::dict retrieval_attributes(const Args& a, py::handle doc_count) {
    py::handle source = a[kSource], top_k = a[kTopK];
    const bool named = PyUnicode_GET_LENGTH(source.ptr()) > 0;
    if (named && top_k.ptr() != Py_None && has_scores(a[kScores])) {
        // The shape of an agent's usual report: every key present, in the order below.
        auto [top, mean] = score_statistics(a[kScores]);
        return make_record(TV_RECORD_SHAPE("source", "telvor.retrieval.source", "top_k",
                                           "doc_count", "telvor.retrieval.results_count",
                                           "top_score", "avg_score"),
                           {source.ptr(), source.ptr(), top_k.ptr(), doc_count.ptr(),
                            doc_count.ptr(), top.ptr(), mean.ptr()});
    }
    py::dict attributes = make_dict({{TV_NAME("source"), source}});
    if (named) set_item(attributes, TV_NAME("telvor.retrieval.source"), source);
    if (top_k.ptr() != Py_None) set_item(attributes, TV_NAME("top_k"), top_k);
    set_item(attributes, TV_NAME("doc_count"), doc_count);
    set_item(attributes, TV_NAME("telvor.retrieval.results_count"), doc_count);
    if (has_scores(a[kScores])) {
        auto [top, mean] = score_statistics(a[kScores]);
        set_item(attributes, TV_NAME("top_score"), top);
        set_item(attributes, TV_NAME("avg_score"), mean);
    }
    return attributes;
}

} // namespace

py::object record_retrieval(Args a) {
    static JoinedNames span_names(TV_NAME("retrieve:"));
    static JoinedNames step_names(TV_NAME("retrieval:"));
    py::handle self = a[0], query = a[kQuery], documents = a[kDocuments], source = a[kSource];
    py::handle scores = a[kScores];
    py::handle label = PyUnicode_GET_LENGTH(source.ptr()) > 0 ? source : TV_NAME("search");
    auto doc_count =
        py::reinterpret_steal<py::object>(PyLong_FromSsize_t(PyList_GET_SIZE(documents.ptr())));
    if (!doc_count) throw py::error_already_set();

    {
        LockHold hold(self);
        py::object position = advance_position(self);
        py::dict step_output =
            make_record(TV_RECORD_SHAPE("_kind", "query", "doc_count"),
                        {TV_NAME("retrieval").ptr(), query.ptr(), doc_count.ptr()});
        append_step_record(self, step_names(label), step_output, position);
        py::dict attributes = retrieval_attributes(a, doc_count);
        py::dict output = has_scores(scores) ? make_record(TV_RECORD_SHAPE("documents", "scores"),
                                                           {documents.ptr(), scores.ptr()})
                                             : make_dict({{TV_NAME("documents"), documents}});
        append_span_record_now(
            self, {
                      .name = span_names(label),
                      .kind = TV_NAME("retriever"),
                      .status = TV_NAME("ok"),
                      .duration_ms = a[kDurationMs],
                      .position = position,
                      .attributes = attributes,
                      .input_data =
                          make_record(TV_RECORD_SHAPE("query", "top_k"), {query.ptr(), a[kTopK]}),
                      .output_data = output,
                  });
    }

    immediate_span(TV_NAME("start_retrieval_span"), TV_KWNAMES("query", "source"), {query, source});
    if (truthy(get(self, TV_NAME("_auto_grounding"))) && has_scores(scores)) {
        // The grounding recorder stores the scores as grounding data and runs the trigger.
        call_method(self, TV_NAME("record_grounding"), {scores}, TV_KWNAMES("grounding_scores"));
        return py::none();
    }
    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::recording
