// Grounding data of one retrieval-and-synthesis step: its record, a "grounding_check" step at
// one new position, up to four derived scores, then the trigger. Retrieved documents: their
// record and the running mean of the positive relevance scores.
#include "context_state.hpp"
#include "governance/governance.hpp"
#include "signals/derived_scores.hpp"
#include "signals/recorders.hpp"

namespace tv::signals {

namespace {

bool given(py::handle value) {
    return value.ptr() != Py_None;
}

// The binder admits only exact lists here.
Py_ssize_t length(py::handle list) {
    return PyList_GET_SIZE(list.ptr());
}

py::float_ as_float(Py_ssize_t n) {
    return py::float_(static_cast<double>(n));
}

} // namespace

// Arguments: self, grounding_scores, citations, unsupported_claims, output_confidence.
py::object record_grounding(Args a) {
    py::handle self = a[0], scores = a[1], citations = a[2], unsupported = a[3], confidence = a[4];
    const bool has_scores = given(scores) && length(scores) > 0;

    py::dict record;
    if (given(scores)) record[TV_NAME("grounding_scores")] = scores;
    if (given(citations)) record[TV_NAME("citations")] = citations;
    if (given(unsupported)) record[TV_NAME("unsupported_claims")] = unsupported;
    if (given(confidence)) record[TV_NAME("output_confidence")] = confidence;
    {
        LockHold lock(self);
        append_to(self, TV_NAME("_grounding_data"), record);
        py::object position = advance_position(self);
        py::object step_scores =
            has_scores ? py::reinterpret_borrow<py::object>(scores) : py::object(py::list());
        py::int_ citation_count(given(citations) ? length(citations) : 0);
        append_to(
            self, TV_NAME("_steps"),
            make_dict({{TV_NAME("step_name"), TV_NAME("grounding_check")},
                       {TV_NAME("output"), make_dict({{TV_NAME("_kind"), TV_NAME("grounding_data")},
                                                      {TV_NAME("grounding_scores"), step_scores},
                                                      {TV_NAME("citation_count"), citation_count},
                                                      {TV_NAME("output_confidence"), confidence}})},
                       {TV_NAME("position"), position}}));
    }

    if (has_scores)
        record_derived_score(self, TV_NAME("grounding_score"), rounded_mean(scores),
                             count_comment("Avg of ", length(scores), " claims"));
    if (given(confidence))
        record_derived_score(self, TV_NAME("output_confidence"), round4(confidence));
    if (given(citations))
        record_derived_score(self, TV_NAME("citation_count"), as_float(length(citations)));
    if (given(unsupported) && length(unsupported) > 0)
        record_derived_score(self, TV_NAME("unsupported_claims"), as_float(length(unsupported)));

    governance::mid_execution_trigger(self);
    return py::none();
}

// Arguments: self, relevance_score, source, collection, age_days.
py::object record_retrieval_result(Args a) {
    py::handle self = a[0], relevance = a[1];
    // Strictly above zero: 0.0, negative and not-a-number scores enter no mean.
    const bool relevant = PyFloat_AS_DOUBLE(relevance.ptr()) > 0.0;
    py::dict record = make_dict({{TV_NAME("relevance_score"), relevance},
                                 {TV_NAME("source"), a[2]},
                                 {TV_NAME("collection"), a[3]},
                                 {TV_NAME("age_days"), a[4]}});
    Py_ssize_t count = 0;
    py::list positive;
    {
        // The count and the scores of the mean describe one state of the buffer.
        LockHold lock(self);
        py::object results = get(self, TV_NAME("_retrieval_results"));
        append_to(self, TV_NAME("_retrieval_results"), record);
        count = py::len(results);
        if (relevant) {
            py::float_ zero(0.0);
            for (py::handle result : results) {
                py::object score = result[TV_NAME("relevance_score")];
                if (score > zero) positive.append(score);
            }
        }
    }

    if (relevant)
        record_derived_score(self, TV_NAME("retrieval_relevance"), rounded_mean(positive),
                             count_comment("Avg across ", count, " documents"));

    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::signals
