// The objects shared by every use site, made when the module is imported.
#include "made_at_import.hpp"

#include "py.hpp"

namespace tv {

namespace {
// Linked by the loader's initialisers, which may run in any order: constant-initialised, so it
// is empty before the first of them.
constinit MadeAtImport* g_first = nullptr;
} // namespace

MadeAtImport::MadeAtImport(Maker make, const char* const* texts, std::size_t count) noexcept
    : make_(make), texts_(texts), count_(count), next_(g_first) {
    g_first = this;
}

void make_all_at_import() {
    for (MadeAtImport* m = g_first; m; m = m->next_) {
        if (m->object) continue; // made by an earlier import of the module
        m->object = m->make_(m->texts_, m->count_);
        if (!m->object) throw py::error_already_set();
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
