// The one builder of span records.
#include "lifecycle/span_record.hpp"

#include "context_state.hpp"

namespace tv {

namespace {

// The record with every field at its common value except the fresh attributes mapping. A copy
// of this exact, compact dict of text keys is made by cloning its key table, faster than
// building the ten entries, and keeps the key order.
PyObject* span_record_template() {
    static PyObject* const tmpl = [] {
        py::handle none = Py_None;
        py::dict d = make_dict({
            {TV_NAME("name"), none},
            {TV_NAME("kind"), none},
            {TV_NAME("status"), TV_NAME("ok")},
            {TV_NAME("duration_ms"), none},
            {TV_NAME("position"), none},
            {TV_NAME("start_offset_ms"), none},
            {TV_NAME("parent_position"), none},
            {TV_NAME("attributes"), none},
            {TV_NAME("input_data"), none},
            {TV_NAME("output_data"), none},
        });
        return d.release().ptr();
    }();
    return tmpl;
}

void replace(PyObject* d, py::handle key, py::handle value) {
    if (value && PyDict_SetItem(d, key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

} // namespace

py::dict span_record(const SpanRecordFields& f) {
    auto d = py::reinterpret_steal<py::dict>(PyDict_Copy(span_record_template()));
    if (!d) throw py::error_already_set();
    PyObject* r = d.ptr();
    replace(r, TV_NAME("name"), f.name);
    replace(r, TV_NAME("kind"), f.kind);
    replace(r, TV_NAME("status"), f.status);
    replace(r, TV_NAME("duration_ms"), f.duration_ms);
    replace(r, TV_NAME("position"), f.position);
    replace(r, TV_NAME("start_offset_ms"), f.start_offset_ms);
    replace(r, TV_NAME("parent_position"), f.parent_position);
    if (f.attributes)
        replace(r, TV_NAME("attributes"), f.attributes);
    else
        replace(r, TV_NAME("attributes"), py::dict());
    replace(r, TV_NAME("input_data"), f.input_data);
    replace(r, TV_NAME("output_data"), f.output_data);
    return d;
}

} // namespace tv
