// The module namespace that operations read their globals from, and the builtins fixed at import.
// Relies on: _PyObject_LookupAttr; _PyType_Lookup on the module type; dict version tags of the
// namespace, module dicts and sys.modules (version_cache.hpp); importlib's
// `__spec__._initializing`; PyCFunctionObject.m_ml, to know the interpreter's time.monotonic;
// and how that function makes its value (CLOCK_MONOTONIC in nanoseconds, converted to seconds as
// _PyTime_AsSecondsDouble converts them).
// Falls back to: attribute lookup and the full import machinery for any module or name out of
// the ordinary, and a call of `time.monotonic` when it is not the interpreter's own.
#include "runtime/py.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "runtime/errors.hpp"
#include "runtime/version_cache.hpp"

namespace tv {

namespace {
// Raw pointers on purpose: no destructor may run after the interpreter has finalised.
PyObject* g_namespace = nullptr;
ImportBuiltins g_builtins;

struct NameKey {
    PyObject* name;
    bool operator==(const NameKey&) const = default;
};

// Globals of the module, cached as the interpreter's own LOAD_GLOBAL caches them: keyed on the
// name, made from the module namespace, so that a global replaced between calls is seen at the
// next call. The value is borrowed from the namespace, which holds it while unchanged.
VersionCache<NameKey, PyObject*, Depends{.dicts = 1, .held = 1}, 64> g_globals;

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
    g_globals.clear();
    Py_XDECREF(old);
}

py::object glob(py::handle name) {
    const NameKey key{name.ptr()};
    const std::uintptr_t hash = address_hash(name.ptr());
    if (PyObject* const* v = g_globals.find(key, hash, {g_namespace}))
        return py::reinterpret_borrow<py::object>(*v);
    PyObject* value = g_globals.refill(key, hash, {g_namespace}, {}, [name](auto& reads, auto& v) {
        v = PyDict_GetItemWithError(g_namespace, name.ptr());
        if (!v) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
            throw py::error_already_set();
        }
        reads.hold(name.ptr());
        return true;
    });
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

struct ModuleNameKey {
    PyObject* name;
    PyObject* dict; // compared, never read through
    bool operator==(const ModuleNameKey&) const = default;
};

// Globals of other modules (`time.monotonic`): keyed on the name and the module's dict, made
// from that dict. The module type is immutable, so what it defines never changes. The value is
// borrowed from the dict, or nullptr when attribute lookup must answer.
VersionCache<ModuleNameKey, PyObject*, Depends{.dicts = 1, .held = 1}, 32> g_module_globals;

} // namespace

PyObject* module_global(PyObject* module, PyObject* name) {
    if (!PyModule_CheckExact(module)) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    const ModuleNameKey key{name, dict};
    const std::uintptr_t hash = address_hash(name) ^ (address_hash(dict) >> 4);
    return g_module_globals.get(key, hash, {dict}, {}, [name, dict](auto& reads, auto& value) {
        if (_PyType_Lookup(&PyModule_Type, name)) {
            value = nullptr;
        } else {
            value = PyDict_GetItemWithError(dict, name);
            if (!value && PyErr_Occurred()) throw py::error_already_set();
        }
        reads.hold(name);
        return true;
    });
}

namespace {

struct ImportKey {
    PyObject* module_text; // the relative module name asked for, or the absolute one
    PyObject* name;        // the name imported from it; null for `import <module>`
    PyObject* package;     // the `__package__` a relative name is resolved against; or null
    bool operator==(const ImportKey&) const = default;
};

// Imports: keyed on what the statement names, made from `sys.modules`. A module that importlib
// has finished initialising never becomes initialising again, so the module found under a name
// stays the answer while `sys.modules` is unchanged; the name imported from it is read as
// module_global reads it. A global replaced on the module, a module replaced or removed in
// `sys.modules`, or a changed `__package__` is seen at the next call. The module is borrowed
// from `sys.modules`, which holds it while unchanged.
VersionCache<ImportKey, PyObject*, Depends{.dicts = 1, .held = 3}, 32> g_imports;

// The loaded, initialised module of that absolute name, or null for anything unusual (absent,
// None, still initialising), which the import machinery must handle.
py::object initialised_module(PyObject* full_name) {
    PyObject* mod = PyImport_GetModule(full_name);
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    auto owner = py::reinterpret_steal<py::object>(mod);
    if (mod == Py_None || is_initialising(mod)) return py::object();
    return owner;
}

py::object full_name_of(const ImportKey& key) {
    PyObject* full = key.package ? PyUnicode_FromFormat("%U.%U", key.package, key.module_text)
                                 : Py_NewRef(key.module_text);
    if (!full) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(full);
}

// The module under the key's name; null when only the import machinery can answer.
py::object loaded(const ImportKey& key) {
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) return initialised_module(full_name_of(key).ptr());
    const std::uintptr_t hash =
        address_hash(key.module_text) ^ (address_hash(key.name) >> 3) ^ address_hash(key.package);
    if (PyObject* const* mod = g_imports.find(key, hash, {modules}))
        return py::reinterpret_borrow<py::object>(*mod);
    py::object found;
    g_imports.refill(key, hash, {modules}, {}, [&](auto& reads, auto& mod) {
        found = initialised_module(full_name_of(key).ptr());
        mod = found.ptr();
        reads.hold(key.module_text);
        reads.hold(key.name);
        reads.hold(key.package);
        return mod != nullptr;
    });
    return found;
}

} // namespace

py::object import_from(py::handle module, py::handle name) {
    // Once imported, the module answers from sys.modules, as the import statement would after
    // its own checks; anything unusual (absent, None, a module still initialising) takes the
    // full import machinery, which raises what the statement would.
    PyObject* package = PyDict_GetItemWithError(g_namespace, TV_NAME("__package__").ptr());
    if (!package && PyErr_Occurred()) throw py::error_already_set();
    if (package && PyUnicode_Check(package) && PyUnicode_GET_LENGTH(package) > 0) {
        if (py::object mod = loaded({module.ptr(), name.ptr(), package})) {
            if (PyObject* v = module_global(mod.ptr(), name.ptr()))
                return py::reinterpret_borrow<py::object>(v);
            PyObject* value = nullptr;
            if (_PyObject_LookupAttr(mod.ptr(), name.ptr(), &value) > 0)
                return py::reinterpret_steal<py::object>(value);
            PyErr_Clear();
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

py::object loaded_module(py::handle name) {
    return loaded({name.ptr(), nullptr, nullptr});
}

py::object import_module(py::handle name) {
    if (py::object mod = loaded_module(name)) return mod;
    PyObject* mod = PyImport_Import(name.ptr());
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

// Whether `time.monotonic`, as an operation would look it up, is the interpreter's own: keyed on
// nothing, made from the module namespace (where `time` is read), the class of the module found
// there (a module subclass may define `monotonic` as a property) and that module's dict (where
// `monotonic` is read). Only the answer for an exact module is cached.
VersionCache<NoKey, bool, Depends{.dicts = 1, .held_dicts = 1, .held_classes = 1}> g_own_clock;

bool monotonic_is_own() {
    return g_own_clock.get({}, 0, {g_namespace}, {}, [](auto& reads, bool& own) {
        py::object time = glob(TV_NAME("time"));
        reads.held_class(time.ptr());
        if (!PyModule_CheckExact(time.ptr())) return false;
        reads.held_dict(PyModule_GetDict(time.ptr()));
        own = module_global(time.ptr(), TV_NAME("monotonic").ptr()) == g_own_monotonic;
        return true;
    });
}

} // namespace

bool own_monotonic_seconds(double& seconds) {
    if (!g_own_monotonic || !monotonic_is_own()) return false;
    // As time.monotonic computes it: CLOCK_MONOTONIC in whole nanoseconds, then seconds as a
    // double (whole seconds exactly, anything else divided by 1e9; one IEEE operation each).
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false; // the function raises the error
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    seconds =
        ns % 1000000000 == 0 ? static_cast<double>(ns / 1000000000) : static_cast<double>(ns) / 1e9;
    return true;
}

bool own_monotonic_known() {
    return g_own_monotonic != nullptr;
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
