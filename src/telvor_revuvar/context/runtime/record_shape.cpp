// Record shapes made at run time, and the build's own check that a record takes one value a key.
// Uses only the public C API.
#include "runtime/record_shape.hpp"

namespace tv {

PyObject* make_shape_from(const ShapeEntry* entries, std::size_t count) {
    // Built by insertion, key by key, as the shapes made at import are: the compact table of
    // text keys that the record builder copies.
    PyObject* d = PyDict_New();
    for (std::size_t i = 0; d && i < count; ++i)
        if (PyDict_SetItem(d, entries[i].key.ptr(), entries[i].value.ptr()) < 0) Py_CLEAR(d);
    return d;
}

namespace {

// Whether a record of a shape of `Keys` keys can be made from `Values` values.
template <std::size_t Keys, std::size_t Values>
concept record_takes = requires(RecordShape<Keys> shape, PyObject* const (&values)[Values]) {
    make_record(shape, values);
};

static_assert(record_takes<1, 1> && record_takes<3, 3>);
static_assert(!record_takes<3, 2>, "a value short leaves a key at the shape's value");
static_assert(!record_takes<2, 3>, "a value over has no key");

} // namespace

} // namespace tv
