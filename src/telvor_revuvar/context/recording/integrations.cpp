// Instrumentor hooks: the framework that made the latest LLM call, and the integrations found.
#include "recording/recorders.hpp"

namespace tv::recording {

namespace {

// The record's attributes mapping; a new, unstored mapping when it has none.
py::object attributes_of(py::handle record) {
    py::object attributes = get_item(record, TV_NAME("attributes"), Py_None);
    return truthy(attributes) ? attributes : py::object(py::dict());
}

} // namespace

py::object annotate_framework(Args a) {
    py::handle self = a[0], framework = a[1], model = a[2];
    const bool any_model = PyUnicode_GET_LENGTH(model.ptr()) == 0;
    LockHold hold(self);
    py::object spans = get(self, TV_NAME("_spans"));
    // Newest first: the framework instrumentor reports right after the LLM instrumentor.
    for (Py_ssize_t i = py::len(spans) - 1; i >= 0; --i) {
        py::object record = spans[py::int_(i)];
        if (!equals(get_item(record, TV_NAME("kind"), Py_None), "llm")) continue;
        py::object attributes = attributes_of(record);
        if (!any_model && !equals(get_item(attributes, TV_NAME("model"), Py_None), model)) continue;
        // A framework named earlier, by this hook or by the recorder, is kept.
        int has = PySequence_Contains(attributes.ptr(), TV_NAME("telvor.framework").ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) attributes[TV_NAME("telvor.framework")] = framework;
        break;
    }
    return py::none();
}

py::object record_integration(Args a) {
    py::handle self = a[0], name = a[1], category = a[2];
    LockHold hold(self);
    py::object integrations = get(self, TV_NAME("_detected_integrations"));
    if (PyObject_SetItem(integrations.ptr(), name.ptr(), category.ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

} // namespace tv::recording
