// The record of one retrieval: a typed step, a "retriever" span record with the documents and
// score statistics, a tracing span, and governance either through the mid-execution trigger or,
// with automatic grounding and scores, through the grounding recorder, which runs it instead.
#include "governance/governance.hpp"
#include "lifecycle/span_record.hpp"
#include "recording/recorders.hpp"

namespace tv::recording {

namespace {

enum Slot : std::size_t { kQuery = 1, kDocuments, kSource, kDurationMs, kTopK, kScores };

bool has_scores(py::handle scores) {
    return scores.ptr() != Py_None && PyList_GET_SIZE(scores.ptr()) > 0;
}

// The largest score as max() finds it (the first of equals wins, its own type kept), and the
// mean as sum() and true division give it. Scores that cannot be compared or added raise.
void add_score_statistics(py::dict& attributes, py::handle scores) {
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
    set_item(attributes, TV_NAME("top_score"), top);
    set_item(attributes, TV_NAME("avg_score"), py::reinterpret_steal<py::object>(mean));
}

py::dict retrieval_attributes(const Args& a, py::handle doc_count) {
    py::handle source = a[kSource];
    py::dict attributes = make_dict({{TV_NAME("source"), source}});
    if (PyUnicode_GET_LENGTH(source.ptr()) > 0)
        set_item(attributes, TV_NAME("telvor.retrieval.source"), source);
    if (a[kTopK] != Py_None) set_item(attributes, TV_NAME("top_k"), a[kTopK]);
    set_item(attributes, TV_NAME("doc_count"), doc_count);
    set_item(attributes, TV_NAME("telvor.retrieval.results_count"), doc_count);
    if (has_scores(a[kScores])) add_score_statistics(attributes, a[kScores]);
    return attributes;
}

} // namespace

py::object record_retrieval(Args a) {
    py::handle self = a[0], query = a[kQuery], documents = a[kDocuments], source = a[kSource];
    py::handle scores = a[kScores];
    py::object label = PyUnicode_GET_LENGTH(source.ptr()) > 0
                           ? py::reinterpret_borrow<py::object>(source)
                           : py::object(py::str("search"));
    py::object doc_count = py::int_(PyList_GET_SIZE(documents.ptr()));

    {
        LockHold hold(self);
        py::object position = advance_position(self);
        py::dict step_output = make_dict({
            {TV_NAME("_kind"), TV_NAME("retrieval")},
            {TV_NAME("query"), query},
            {TV_NAME("doc_count"), doc_count},
        });
        append_to(self, TV_NAME("_steps"),
                  step_record(py::str("retrieval:") + label, step_output, position));
        py::dict attributes = retrieval_attributes(a, doc_count);
        py::dict output = make_dict({{TV_NAME("documents"), documents}});
        if (has_scores(scores)) set_item(output, TV_NAME("scores"), scores);
        append_to(
            self, TV_NAME("_spans"),
            span_record({
                .name = py::str("retrieve:") + label,
                .kind = TV_NAME("retriever"),
                .status = TV_NAME("ok"),
                .duration_ms = a[kDurationMs],
                .position = position,
                .start_offset_ms = elapsed_ms_of(self),
                .parent_position = get(self, TV_NAME("_current_step_position")),
                .attributes = attributes,
                .input_data = make_dict({{TV_NAME("query"), query}, {TV_NAME("top_k"), a[kTopK]}}),
                .output_data = output,
            }));
    }

    immediate_span(TV_NAME("start_retrieval_span"), TV_KWNAMES("query", "source"), {query, source});
    if (truthy(get(self, TV_NAME("_auto_grounding"))) && has_scores(scores)) {
        // The grounding recorder stores the scores as grounding data and runs the trigger.
        py::dict kw = make_dict({{TV_NAME("grounding_scores"), scores}});
        call_kw(get(self, TV_NAME("record_grounding")), kw);
        return py::none();
    }
    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::recording
