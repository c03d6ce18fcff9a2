// The module namespace that operations read their globals from, and the builtins fixed at import.
#include "py.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "errors.hpp"

namespace tv {

namespace {
// Raw pointers on purpose: no destructor may run after the interpreter has finalised.
PyObject* g_namespace = nullptr;
ImportBuiltins g_builtins;

// Global lookups answered from a small cache, as the interpreter's own LOAD_GLOBAL caches them:
// an entry holds while the namespace's version tag is unchanged. Every insertion, replacement
// or deletion gives a dict a new tag (a process-wide counter in 3.11), so a global replaced
// between calls is seen at the next call. The entry owns its name, so the name's address
// cannot be taken by another text while cached; the value is borrowed, since an unchanged
// dict still holds it. Guarded by the GIL.
struct GlobEntry {
    PyObject* name;
    std::uint64_t tag;
    PyObject* value;
};
constexpr std::size_t kGlobSlots = 64;
GlobEntry g_glob_cache[kGlobSlots];

GlobEntry& glob_slot(PyObject* name) {
    return g_glob_cache[(reinterpret_cast<std::uintptr_t>(name) >> 4) % kGlobSlots];
}

std::uint64_t namespace_tag() {
    return reinterpret_cast<PyDictObject*>(g_namespace)->ma_version_tag;
}
// A module whose import is still running (`__spec__._initializing` set) must go through the import
// machinery, which knows how to wait for it.
bool is_initialising(PyObject* mod) {
    PyObject* spec = nullptr;
    if (_PyObject_LookupAttr(mod, TV_NAME("__spec__").ptr(), &spec) <= 0) {
        PyErr_Clear();
        return false;
    }
    PyObject* flag = nullptr;
    int r = _PyObject_LookupAttr(spec, TV_NAME("_initializing").ptr(), &flag);
    Py_DECREF(spec);
    if (r <= 0) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (truth < 0) PyErr_Clear();
    return truth == 1;
}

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
    for (GlobEntry& e : g_glob_cache) {
        Py_CLEAR(e.name);
        e = GlobEntry{};
    }
    Py_XDECREF(old);
}

py::object glob(py::handle name) {
    GlobEntry& e = glob_slot(name.ptr());
    const std::uint64_t tag = namespace_tag();
    if (e.name == name.ptr() && e.tag == tag) return py::reinterpret_borrow<py::object>(e.value);
    PyObject* value = PyDict_GetItemWithError(g_namespace, name.ptr());
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    Py_XSETREF(e.name, Py_NewRef(name.ptr()));
    e.tag = tag;
    e.value = value;
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

// Attributes of other modules (`time.monotonic`), cached as globals are: an entry holds while
// that module's namespace keeps its version tag. The entry owns the namespace and the name, so
// neither address can be taken by another object while it is remembered.
struct ModuleAttrEntry {
    PyObject* dict;
    PyObject* name;
    std::uint64_t tag;
    PyObject* value;
};
constexpr std::size_t kModuleAttrSlots = 32;
ModuleAttrEntry g_module_attr_cache[kModuleAttrSlots]; // guarded by the GIL

ModuleAttrEntry& module_attr_slot(PyObject* dict, PyObject* name) {
    const auto mix = (reinterpret_cast<std::uintptr_t>(name) >> 4) ^
                     (reinterpret_cast<std::uintptr_t>(dict) >> 6);
    return g_module_attr_cache[mix % kModuleAttrSlots];
}

} // namespace

PyObject* module_dict_lookup(PyObject* module_dict, PyObject* name) {
    ModuleAttrEntry& e = module_attr_slot(module_dict, name);
    const std::uint64_t tag = reinterpret_cast<PyDictObject*>(module_dict)->ma_version_tag;
    if (e.dict == module_dict && e.name == name && e.tag == tag) return e.value;
    PyObject* value = PyDict_GetItemWithError(module_dict, name);
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    Py_XSETREF(e.dict, Py_NewRef(module_dict));
    Py_XSETREF(e.name, Py_NewRef(name));
    e.tag = tag;
    e.value = value;
    return value;
}

py::object import_from(py::handle module, py::handle name) {
    // Once imported, the module answers from sys.modules, as the import statement would after
    // its own checks; anything unusual (absent, None, a module still initialising) takes the
    // full import machinery, which raises what the statement would.
    PyObject* package = PyDict_GetItemWithError(g_namespace, TV_NAME("__package__").ptr());
    if (!package && PyErr_Occurred()) throw py::error_already_set();
    if (package && PyUnicode_Check(package) && PyUnicode_GET_LENGTH(package) > 0) {
        auto full =
            py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%U.%U", package, module.ptr()));
        if (!full) throw py::error_already_set();
        PyObject* mod = PyImport_GetModule(full.ptr());
        if (mod) {
            auto owner = py::reinterpret_steal<py::object>(mod);
            PyObject* value = nullptr;
            if (mod != Py_None && !is_initialising(mod) &&
                _PyObject_LookupAttr(mod, name.ptr(), &value) > 0)
                return py::reinterpret_steal<py::object>(value);
            PyErr_Clear();
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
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

py::object import_module(py::handle name) {
    PyObject* mod = PyImport_GetModule(name.ptr());
    if (mod) {
        if (mod != Py_None && !is_initialising(mod)) return py::reinterpret_steal<py::object>(mod);
        Py_DECREF(mod);
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    mod = PyImport_Import(name.ptr());
    if (!mod) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mod);
}

const ImportBuiltins& import_builtins() {
    return g_builtins;
}

namespace {

// The interpreter's own `time.monotonic`, when the one found at import is it: the built-in
// function of that name bound to the time module. Kept for the process lifetime.
PyObject* g_own_monotonic = nullptr;

void snapshot_own_monotonic() {
    py::module_ time = py::module_::import("time");
    py::object fn = time.attr("monotonic");
    if (PyCFunction_CheckExact(fn.ptr()) && PyCFunction_GET_SELF(fn.ptr()) == time.ptr() &&
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml->ml_name, "monotonic") ==
            0)
        g_own_monotonic = fn.release().ptr();
}

} // namespace

bool own_monotonic_seconds(double& seconds) {
    if (!g_own_monotonic) return false;
    py::object time = glob(TV_NAME("time"));
    if (!PyModule_CheckExact(time.ptr()) ||
        module_dict_lookup(PyModule_GetDict(time.ptr()), TV_NAME("monotonic").ptr()) !=
            g_own_monotonic)
        return false;
    // As time.monotonic computes it: CLOCK_MONOTONIC in whole nanoseconds, then seconds as a
    // double (whole seconds exactly, anything else divided by 1e9; one IEEE operation each).
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false; // the function raises the error
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    seconds =
        ns % 1000000000 == 0 ? static_cast<double>(ns / 1000000000) : static_cast<double>(ns) / 1e9;
    return true;
}

void snapshot_import_builtins() {
    snapshot_own_monotonic();
    py::module_ builtins = py::module_::import("builtins");
    g_builtins.input = py::object(builtins.attr("input")).release();
    g_builtins.round = py::object(builtins.attr("round")).release();
    g_builtins.sum = py::object(builtins.attr("sum")).release();
    g_builtins.print = py::object(builtins.attr("print")).release();
}

} // namespace tv
