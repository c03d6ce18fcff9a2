// The objects shared by every use site, made when the module is imported.
// Uses only the public C API.
#include "runtime/made_at_import.hpp"

#include <new>
#include <vector>

#include "runtime/py.hpp"

namespace tv {

namespace {

// Filled by the loader's initialisers, which run in any order: a function's own static, so it is
// built before the first of them adds to it.
struct Registered {
    std::vector<const MadeAtImport*> entries;
    bool out_of_memory = false;
};

Registered& registered() {
    static Registered r;
    return r;
}

} // namespace

bool register_made_at_import(const MadeAtImport* entry) noexcept {
    Registered& r = registered();
    try {
        r.entries.push_back(entry);
    } catch (const std::bad_alloc&) {
        r.out_of_memory = true; // reported when the module is imported
    }
    return true;
}

void make_all_at_import() {
    Registered& r = registered();
    if (r.out_of_memory) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    for (const MadeAtImport* m : r.entries) {
        if (*m->object) continue; // made by an earlier import of the module
        *m->object = m->make(m->texts, m->count);
        if (!*m->object) throw py::error_already_set();
    }
}

PyObject* make_interned(const char* const* texts, std::size_t) {
    return PyUnicode_InternFromString(texts[0]);
}

PyObject* make_kwnames_tuple(const char* const* texts, std::size_t count) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(count));
    for (std::size_t i = 0; t && i < count; ++i) {
        PyObject* s = PyUnicode_InternFromString(texts[i]);
        if (!s)
            Py_CLEAR(t);
        else
            PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
    }
    return t;
}

PyObject* make_shape_dict(const char* const* texts, std::size_t count) {
    PyObject* d = PyDict_New();
    for (std::size_t i = 0; d && i < count; ++i) {
        PyObject* key = PyUnicode_InternFromString(texts[i]);
        // The text is kept for the process lifetime, as every interned name of the module is.
        if (!key || PyDict_SetItem(d, key, Py_None) < 0) Py_CLEAR(d);
    }
    return d;
}

} // namespace tv
