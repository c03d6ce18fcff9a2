// The one builder of span records.
#include "lifecycle/span_record.hpp"

#include "context_state.hpp"

namespace tv {

namespace {

// A record with every field at its common value and the given kind (none: the attributes slot
// is filled per record). A copy of this exact, compact dict of text keys clones its key table,
// faster than building the ten entries, and keeps the key order.
PyObject* make_template(py::handle kind) {
    py::handle none = Py_None;
    return make_dict({
                         {TV_NAME("name"), none},
                         {TV_NAME("kind"), kind},
                         {TV_NAME("status"), TV_NAME("ok")},
                         {TV_NAME("duration_ms"), none},
                         {TV_NAME("position"), none},
                         {TV_NAME("start_offset_ms"), none},
                         {TV_NAME("parent_position"), none},
                         {TV_NAME("attributes"), none},
                         {TV_NAME("input_data"), none},
                         {TV_NAME("output_data"), none},
                     })
        .release()
        .ptr();
}

// One template per producer's kind: the producers name their kinds with interned literals, so
// a handful of entries serve them all; any other kind is set on a copy of the generic one.
struct KindTemplate {
    PyObject* kind;
    PyObject* tmpl;
};
constexpr std::size_t kKindTemplates = 16;
KindTemplate g_templates[kKindTemplates]; // guarded by the GIL; kept for the process lifetime
std::size_t g_template_count = 0;

PyObject* template_for(py::handle kind, bool& kind_set) {
    PyObject* k = kind ? kind.ptr() : Py_None;
    for (std::size_t i = 0; i < g_template_count; ++i)
        if (g_templates[i].kind == k) return kind_set = true, g_templates[i].tmpl;
    const bool cacheable = k == Py_None || (PyUnicode_CheckExact(k) && PyUnicode_CHECK_INTERNED(k));
    if (cacheable && g_template_count < kKindTemplates) {
        PyObject* t = make_template(k);
        g_templates[g_template_count++] = {Py_NewRef(k), t};
        return kind_set = true, t;
    }
    // The generic template; the kind is set on the copy.
    PyObject* generic = template_for(py::handle(), kind_set);
    kind_set = false;
    return generic;
}

// Sets a field unless it is left empty or already holds that very value in the copy.
void replace(PyObject* d, py::handle key, py::handle value, PyObject* common) {
    if (!value || value.ptr() == common) return;
    if (PyDict_SetItem(d, key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

} // namespace

py::dict span_record(const SpanRecordFields& f) {
    bool kind_set = false;
    PyObject* tmpl = template_for(f.kind, kind_set);
    auto d = py::reinterpret_steal<py::dict>(PyDict_Copy(tmpl));
    if (!d) throw py::error_already_set();
    PyObject* r = d.ptr();
    PyObject* none = Py_None;
    replace(r, TV_NAME("name"), f.name, none);
    if (!kind_set) replace(r, TV_NAME("kind"), f.kind, none);
    replace(r, TV_NAME("status"), f.status, TV_NAME("ok").ptr());
    replace(r, TV_NAME("duration_ms"), f.duration_ms, none);
    replace(r, TV_NAME("position"), f.position, none);
    replace(r, TV_NAME("start_offset_ms"), f.start_offset_ms, none);
    replace(r, TV_NAME("parent_position"), f.parent_position, none);
    if (f.attributes)
        replace(r, TV_NAME("attributes"), f.attributes, nullptr);
    else
        replace(r, TV_NAME("attributes"), py::dict(), nullptr);
    replace(r, TV_NAME("input_data"), f.input_data, none);
    replace(r, TV_NAME("output_data"), f.output_data, none);
    return d;
}

} // namespace tv
