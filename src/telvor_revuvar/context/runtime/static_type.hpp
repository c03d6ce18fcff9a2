// A zeroed static type object with the header a static type needs, filled slot by slot by its
// file (designated initialisers would warn for every slot left out).
// Uses only the public C API (static types belong to the full API, not the limited one).
#pragma once

#include <Python.h>

namespace tv {

inline PyTypeObject blank_type() {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);
    return t;
}

} // namespace tv
