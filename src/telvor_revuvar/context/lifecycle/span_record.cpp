// The one builder of span records.
#include "lifecycle/span_record.hpp"

namespace tv {

namespace {

void add(py::dict& d, py::handle key, py::handle value, py::handle fallback) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), (value ? value : fallback).ptr()) < 0)
        throw py::error_already_set();
}

} // namespace

py::dict span_record(const SpanRecordFields& f) {
    // Presized for the ten keys and the root record's "events".
    auto d = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(11));
    if (!d) throw py::error_already_set();
    py::handle none = Py_None;
    add(d, TV_NAME("name"), f.name, none);
    add(d, TV_NAME("kind"), f.kind, none);
    add(d, TV_NAME("status"), f.status, TV_NAME("ok"));
    add(d, TV_NAME("duration_ms"), f.duration_ms, none);
    add(d, TV_NAME("position"), f.position, none);
    add(d, TV_NAME("start_offset_ms"), f.start_offset_ms, none);
    add(d, TV_NAME("parent_position"), f.parent_position, none);
    if (f.attributes)
        add(d, TV_NAME("attributes"), f.attributes, none);
    else
        add(d, TV_NAME("attributes"), py::dict(), none);
    add(d, TV_NAME("input_data"), f.input_data, none);
    add(d, TV_NAME("output_data"), f.output_data, none);
    return d;
}

} // namespace tv
