// The one builder of span records.
#include "lifecycle/span_record.hpp"

#include "lifecycle/lifecycle.hpp"

#include "runtime/context_state.hpp"
#include "runtime/version_cache.hpp"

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

struct KindKey {
    PyObject* kind; // an interned text, or None for the generic template
    bool operator==(const KindKey&) const = default;
};

// One template per producer's kind, keyed on the kind: the producers name their kinds with
// interned literals, so a handful of entries serve them all; any other kind is set on a copy of
// the generic one. A template depends on nothing (a text never changes); its entry holds it for
// the process lifetime (a full window caches no more), so a template in use is never freed.
VersionCache<KindKey, SpanShape, Depends{.held = 2}, 32, false> g_templates;

// The template for `kind`: borrowed from the cache, or owned by `made` when not cached.
SpanShape template_for(py::handle kind, bool& kind_set, py::object& made) {
    PyObject* k = kind ? kind.ptr() : Py_None;
    if (k != Py_None && !(PyUnicode_CheckExact(k) && PyUnicode_CHECK_INTERNED(k))) {
        // The generic template; the kind is set on the copy.
        SpanShape generic = template_for(py::handle(), kind_set, made);
        kind_set = false;
        return generic;
    }
    kind_set = true;
    return g_templates.get({k}, address_hash(k), {}, {}, [k, &made](auto& reads, SpanShape& tmpl) {
        tmpl = make_template(k);
        made = py::reinterpret_steal<py::object>(tmpl.dict());
        reads.hold(k);
        reads.hold(tmpl.dict()); // freeing a dict of texts and None runs no code
        return true;
    });
}

} // namespace

py::dict span_record(const SpanRecordFields& f) {
    bool kind_set = false;
    py::object made;
    SpanShape tmpl = template_for(f.kind, kind_set, made);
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
    if (!f.start_offset_ms) f.start_offset_ms = start_offset = lifecycle::elapsed_ms_of(ctx);
    if (!f.parent_position)
        f.parent_position = parent = get(ctx, TV_NAME("_current_step_position"));
    append_to(ctx, TV_NAME("_spans"), span_record(f));
}

} // namespace tv
