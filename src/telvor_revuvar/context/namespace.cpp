// The module namespace that operations read their globals from, and the builtins fixed at import.
#include "py.hpp"

#include "errors.hpp"

namespace tv {

namespace {
// Raw pointers on purpose: no destructor may run after the interpreter has finalised.
PyObject* g_namespace = nullptr;
ImportBuiltins g_builtins;
} // namespace

PyObject* intern_forever(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

py::dict module_namespace() {
    return py::reinterpret_borrow<py::dict>(g_namespace);
}

void set_module_namespace(py::dict ns) {
    PyObject* old = g_namespace;
    g_namespace = ns.release().ptr();
    Py_XDECREF(old);
}

py::object glob(py::handle name) {
    PyObject* value = PyDict_GetItemWithError(g_namespace, name.ptr());
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object import_from(py::handle module, py::handle name) {
    py::tuple fromlist = py::make_tuple(name);
    PyObject* mod =
        PyImport_ImportModuleLevelObject(module.ptr(), g_namespace, nullptr, fromlist.ptr(), 1);
    if (!mod) throw py::error_already_set();
    auto owner = py::reinterpret_steal<py::object>(mod);
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(mod, name.ptr(), &value) < 0) throw py::error_already_set();
    if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U'", name.ptr(),
                     module.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

const ImportBuiltins& import_builtins() {
    return g_builtins;
}

void snapshot_import_builtins() {
    py::module_ builtins = py::module_::import("builtins");
    g_builtins.input = py::object(builtins.attr("input")).release();
    g_builtins.round = py::object(builtins.attr("round")).release();
}

} // namespace tv
