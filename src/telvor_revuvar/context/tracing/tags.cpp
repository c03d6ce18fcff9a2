// Tags and metadata: kept on the context, and put on the agent span under a prefixed key so the
// trace backend can search for them. Only a real agent span receives them.
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "tracing/bodies.hpp"

namespace tv::tracing {

namespace {

void store(py::handle self, py::handle buffer, py::handle key, py::handle value) {
    if (PyObject_SetItem(get(self, buffer).ptr(), key.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

py::object prefixed(py::handle prefix_name, py::handle key) {
    py::object prefix = get(glob(TV_NAME("TelvorAttributes")), prefix_name);
    PyObject* joined = PyNumber_Add(prefix.ptr(), key.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

} // namespace

// Arguments: self, key, value.
py::object set_tag(Args a) {
    py::handle self = a[0], key = a[1], value = a[2];
    store(self, TV_NAME("_tags"), key, value);
    py::object span = get(self, TV_NAME("_span"));
    if (is_real_agent_span(span))
        guarded([&] {
            get(span, TV_NAME("set_attribute"))(prefixed(TV_NAME("TAG_PREFIX"), key), value);
        });
    return py::none();
}

// Arguments: self, key, value. The value is stored as given; the span gets the tracing layer's
// attribute-safe form of it.
py::object set_metadata(Args a) {
    py::handle self = a[0], key = a[1], value = a[2];
    store(self, TV_NAME("_metadata_kv"), key, value);
    py::object span = get(self, TV_NAME("_span"));
    if (is_real_agent_span(span))
        guarded([&] {
            py::object safe_attr = import_from(TV_NAME("tracing._compat"), TV_NAME("_safe_attr"));
            py::object attr_key = prefixed(TV_NAME("META_PREFIX"), key);
            get(span, TV_NAME("set_attribute"))(attr_key, safe_attr(value));
        });
    return py::none();
}

} // namespace tv::tracing
