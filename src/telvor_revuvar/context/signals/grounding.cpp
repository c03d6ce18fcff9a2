// Grounding data of one retrieval-and-synthesis step: its record, a "grounding_check" step at
// one new position, up to four derived scores, then the trigger. Retrieved documents: their
// record and the running mean of the positive relevance scores.
#include "governance/governance.hpp"
#include "lifecycle/step_record.hpp"
#include "runtime/context_state.hpp"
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
    if (given(scores)) set_item(record, TV_NAME("grounding_scores"), scores);
    if (given(citations)) set_item(record, TV_NAME("citations"), citations);
    if (given(unsupported)) set_item(record, TV_NAME("unsupported_claims"), unsupported);
    if (given(confidence)) set_item(record, TV_NAME("output_confidence"), confidence);
    {
        LockHold lock(self);
        append_to(self, TV_NAME("_grounding_data"), record);
        py::object position = advance_position(self);
        py::object step_scores =
            has_scores ? py::reinterpret_borrow<py::object>(scores) : py::object(py::list());
        py::int_ citation_count(given(citations) ? length(citations) : 0);
        py::dict output = make_record(
            TV_RECORD_SHAPE("_kind", "grounding_scores", "citation_count", "output_confidence"),
            {TV_NAME("grounding_data").ptr(), step_scores.ptr(), citation_count.ptr(),
             confidence.ptr()});
        append_step_record(self, TV_NAME("grounding_check"), output, position);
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

namespace {

// The sum and count of the strictly positive relevance scores in the buffer, when it is an exact
// list of exact dicts whose scores are exact floats; false (nothing learnt) otherwise.
bool positive_float_scores(PyObject* results, double& sum, Py_ssize_t& count) {
    if (!PyList_CheckExact(results)) return false;
    sum = 0.0;
    count = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); ++i) {
        PyObject* result = PyList_GET_ITEM(results, i);
        if (!PyDict_CheckExact(result)) return false;
        PyObject* score = PyDict_GetItemWithError(result, TV_NAME("relevance_score").ptr());
        if (!score || !PyFloat_CheckExact(score)) {
            PyErr_Clear(); // the general walk meets the same key again and raises what it raises
            return false;
        }
        const double value = PyFloat_AS_DOUBLE(score);
        if (value > 0.0) {
            sum += value;
            ++count;
        }
    }
    return true;
}

// The strictly positive relevance scores in the buffer, read as the interpreter reads them.
py::list positive_scores(py::handle results) {
    py::list positive;
    py::float_ zero(0.0);
    for (py::handle result : results) {
        py::object score = result[TV_NAME("relevance_score")];
        if (score > zero) positive.append(score);
    }
    return positive;
}

} // namespace

// Arguments: self, relevance_score, source, collection, age_days.
py::object record_retrieval_result(Args a) {
    py::handle self = a[0], relevance = a[1];
    // Strictly above zero: 0.0, negative and not-a-number scores enter no mean.
    const bool relevant = PyFloat_AS_DOUBLE(relevance.ptr()) > 0.0;
    py::dict record =
        make_record(TV_RECORD_SHAPE("relevance_score", "source", "collection", "age_days"),
                    {relevance.ptr(), a[2], a[3], a[4]});
    Py_ssize_t count = 0;
    bool float_scores = false;
    double sum = 0.0;
    Py_ssize_t positive_count = 0;
    py::list positive;
    {
        // The count and the scores of the mean describe one state of the buffer.
        LockHold lock(self);
        py::object results = get(self, TV_NAME("_retrieval_results"));
        list_append(results, record);
        count = py::len(results);
        if (relevant) {
            float_scores = positive_float_scores(results.ptr(), sum, positive_count);
            if (!float_scores) positive = positive_scores(results);
        }
    }

    if (relevant) {
        py::object mean = float_scores ? float_mean(sum, positive_count) : rounded_mean(positive);
        record_derived_score(self, TV_NAME("retrieval_relevance"), mean,
                             count_comment("Avg across ", count, " documents"));
    }

    governance::mid_execution_trigger(self);
    return py::none();
}

} // namespace tv::signals
