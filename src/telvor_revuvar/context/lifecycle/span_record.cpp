// The one builder of span records.
#include "lifecycle/span_record.hpp"

#include "context_state.hpp"

namespace tv {

namespace {

constexpr std::size_t kSpanFields = 10;
using SpanShape = RecordShape<kSpanFields>;

// A record with every field at its common value and the given kind (none: the attributes slot
// is filled per record). A copy of this exact, compact dict of text keys clones its key table,
// faster than building the ten entries, and keeps the key order.
SpanShape make_template(py::handle kind) {
    py::handle none = Py_None;
    return record_shape_of({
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
    });
}

// One template per producer's kind: the producers name their kinds with interned literals, so
// a handful of entries serve them all; any other kind is set on a copy of the generic one.
struct KindTemplate {
    PyObject* kind;
    SpanShape tmpl;
};
constexpr std::size_t kKindTemplates = 16;
KindTemplate g_templates[kKindTemplates]; // guarded by the GIL; kept for the process lifetime
std::size_t g_template_count = 0;

SpanShape template_for(py::handle kind, bool& kind_set) {
    PyObject* k = kind ? kind.ptr() : Py_None;
    for (std::size_t i = 0; i < g_template_count; ++i)
        if (g_templates[i].kind == k) return kind_set = true, g_templates[i].tmpl;
    const bool cacheable = k == Py_None || (PyUnicode_CheckExact(k) && PyUnicode_CHECK_INTERNED(k));
    if (cacheable && g_template_count < kKindTemplates) {
        SpanShape t = make_template(k);
        g_templates[g_template_count++] = {Py_NewRef(k), t};
        return kind_set = true, t;
    }
    // The generic template; the kind is set on the copy.
    SpanShape generic = template_for(py::handle(), kind_set);
    kind_set = false;
    return generic;
}

} // namespace

py::dict span_record(const SpanRecordFields& f) {
    bool kind_set = false;
    SpanShape tmpl = template_for(f.kind, kind_set);
    // Empty unless needed: a default-constructed dict would allocate one on every record.
    py::object fresh_attributes;
    if (!f.attributes) fresh_attributes = py::dict();
    return make_record(tmpl, {
                                 f.name.ptr(),
                                 kind_set ? nullptr : f.kind.ptr(),
                                 f.status.ptr(),
                                 f.duration_ms.ptr(),
                                 f.position.ptr(),
                                 f.start_offset_ms.ptr(),
                                 f.parent_position.ptr(),
                                 f.attributes ? f.attributes.ptr() : fresh_attributes.ptr(),
                                 f.input_data.ptr(),
                                 f.output_data.ptr(),
                             });
}

void append_span_record_now(py::handle ctx, SpanRecordFields f) {
    // Read in this order, as a recorder that reads them itself does.
    py::object start_offset, parent;
    if (!f.start_offset_ms) f.start_offset_ms = start_offset = elapsed_ms_of(ctx);
    if (!f.parent_position)
        f.parent_position = parent = get(ctx, TV_NAME("_current_step_position"));
    append_to(ctx, TV_NAME("_spans"), span_record(f));
}

} // namespace tv
