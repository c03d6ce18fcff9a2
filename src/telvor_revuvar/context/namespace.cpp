// The module namespace that operations read their globals from, and the builtins fixed at import.
#include "py.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "address_cache.hpp"
#include "dict_layout.hpp"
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
    return window_slot(
        g_glob_cache, kGlobSlots, reinterpret_cast<std::uintptr_t>(name),
        [&](const GlobEntry& e) { return e.name == name; },
        [](const GlobEntry& e) { return !e.name; });
}

std::uint64_t namespace_tag() {
    return dict_version_tag(g_namespace);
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

namespace {

// The global read afresh and kept in `e`.
TV_RENEWAL py::object renew_glob(GlobEntry& e, py::handle name, std::uint64_t tag) {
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

} // namespace

py::object glob(py::handle name) {
    GlobEntry& e = glob_slot(name.ptr());
    const std::uint64_t tag = namespace_tag();
    if (e.name == name.ptr() && e.tag == tag) return py::reinterpret_borrow<py::object>(e.value);
    return renew_glob(e, name, tag);
}

namespace {

// Globals of other modules (`time.monotonic`), answered like glob's: an entry holds while the
// module dictionary's version tag is unchanged. The module type is immutable, so what it
// defines is checked once, when an entry is made.
struct ModuleGlobalEntry {
    PyObject* name;
    PyObject* dict;
    std::uint64_t tag;
    PyObject* value;
};
constexpr std::size_t kModuleGlobalSlots = 32;
ModuleGlobalEntry g_module_globals[kModuleGlobalSlots];

ModuleGlobalEntry& module_global_slot(PyObject* name, PyObject* dict) {
    return window_slot(
        g_module_globals, kModuleGlobalSlots, reinterpret_cast<std::uintptr_t>(name),
        [&](const ModuleGlobalEntry& e) { return e.name == name && e.dict == dict; },
        [](const ModuleGlobalEntry& e) { return !e.name; });
}

} // namespace

PyObject* module_global(PyObject* module, PyObject* name) {
    PyObject* dict = PyModule_GetDict(module);
    const std::uint64_t tag = dict_version_tag(dict);
    ModuleGlobalEntry& e = module_global_slot(name, dict);
    if (e.name == name && e.dict == dict && e.tag == tag) return e.value;
    if (_PyType_Lookup(Py_TYPE(module), name)) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    // The entry owns its name and dict, so neither address can be taken by another object.
    Py_XSETREF(e.name, Py_NewRef(name));
    Py_XSETREF(e.dict, Py_NewRef(dict));
    e.tag = tag;
    e.value = value;
    return value;
}

namespace {

// Imports answered from a small cache while nothing they depend on has changed. A module that
// importlib has finished initialising never becomes initialising again, so the module found under
// a name stays the answer while `sys.modules` is unchanged (its version tag, as for globals); the
// name imported from it is read as module_global reads it. A global replaced on the module, a
// module replaced or removed in `sys.modules`, or a changed `__package__` is seen at the next
// call. Entries own the texts, the package and the module they were made for, so no address is
// reused while cached. Guarded by the GIL.
struct ImportEntry {
    PyObject* module_text; // the relative module name asked for, or the absolute one
    PyObject* name;        // the name imported from it; null for `import <module>`
    PyObject* package;     // the `__package__` the relative name was resolved against
    PyObject* full_name;   // interned absolute module name
    PyObject* module;      // sys.modules[full_name] when last seen, fully initialised
    std::uint64_t modules_tag;
};
constexpr std::size_t kImportSlots = 32;
ImportEntry g_import_cache[kImportSlots];

ImportEntry& import_slot(PyObject* module, PyObject* name, PyObject* package) {
    const auto key =
        reinterpret_cast<std::uintptr_t>(module) ^ (reinterpret_cast<std::uintptr_t>(name) >> 3);
    return window_slot(
        g_import_cache, kImportSlots, key,
        [&](const ImportEntry& e) {
            return e.module_text == module && e.name == name && e.package == package;
        },
        [](const ImportEntry& e) { return !e.module_text; });
}

// The tag of sys.modules, or 0 (never a live tag) when it is not an exact dict.
std::uint64_t modules_tag() {
    PyObject* modules = PyImport_GetModuleDict();
    return PyDict_CheckExact(modules) ? dict_version_tag(modules) : 0;
}

void clear_entry(ImportEntry& e) {
    Py_CLEAR(e.module_text);
    Py_CLEAR(e.name);
    Py_CLEAR(e.package);
    Py_CLEAR(e.full_name);
    Py_CLEAR(e.module);
    e = ImportEntry{};
}

// The loaded, initialised module of that absolute name, or null for anything unusual (absent,
// None, still initialising), which the import machinery must handle.
PyObject* loaded_module(PyObject* full_name) {
    PyObject* mod = PyImport_GetModule(full_name);
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    if (mod == Py_None || is_initialising(mod)) {
        Py_DECREF(mod);
        return nullptr;
    }
    return mod;
}

// The entry for (module_text, name, package), made afresh when it was made for anything else.
ImportEntry& entry_for(PyObject* module_text, PyObject* name, PyObject* package) {
    ImportEntry& e = import_slot(module_text, name, package);
    if (e.module_text == module_text && e.name == name && e.package == package) return e;
    clear_entry(e);
    PyObject* full =
        package ? PyUnicode_FromFormat("%U.%U", package, module_text) : Py_NewRef(module_text);
    if (!full) throw py::error_already_set();
    PyUnicode_InternInPlace(&full);
    e.module_text = Py_NewRef(module_text);
    e.name = Py_XNewRef(name);
    e.package = Py_XNewRef(package);
    e.full_name = full;
    return e;
}

// The module under the entry's name, from the cache while sys.modules is unchanged; null when
// only the import machinery can answer.
PyObject* cached_module(ImportEntry& e) {
    const std::uint64_t tag = modules_tag();
    if (e.module && tag && e.modules_tag == tag) return e.module;
    PyObject* mod = loaded_module(e.full_name);
    Py_XSETREF(e.module, mod);
    e.modules_tag = mod ? tag : 0;
    return mod;
}

} // namespace

py::object import_from(py::handle module, py::handle name) {
    // Once imported, the module answers from sys.modules, as the import statement would after
    // its own checks; anything unusual (absent, None, a module still initialising) takes the
    // full import machinery, which raises what the statement would.
    PyObject* package = PyDict_GetItemWithError(g_namespace, TV_NAME("__package__").ptr());
    if (!package && PyErr_Occurred()) throw py::error_already_set();
    if (package && PyUnicode_Check(package) && PyUnicode_GET_LENGTH(package) > 0) {
        ImportEntry& e = entry_for(module.ptr(), name.ptr(), package);
        if (PyObject* mod = cached_module(e)) {
            if (PyModule_CheckExact(mod))
                if (PyObject* v = module_global(mod, name.ptr()))
                    return py::reinterpret_borrow<py::object>(v);
            PyObject* value = nullptr;
            if (_PyObject_LookupAttr(mod, name.ptr(), &value) > 0)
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

py::object import_module(py::handle name) {
    ImportEntry& e = entry_for(name.ptr(), nullptr, nullptr);
    if (PyObject* mod = cached_module(e)) return py::reinterpret_borrow<py::object>(mod);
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

// The last verdict that `time.monotonic`, as an operation would look it up, is the interpreter's
// own: held while neither the module namespace (where `time` is read) nor the time module's dict
// (where `monotonic` is read) has changed since, by their version tags. The dict is owned, so
// its address cannot be taken by another dict while the verdict is kept.
std::uint64_t g_verdict_namespace_tag = 0;
PyObject* g_verdict_time_dict = nullptr;
std::uint64_t g_verdict_time_tag = 0;

// The verdict made afresh.
TV_RENEWAL bool renew_monotonic_verdict(std::uint64_t ns_tag) {
    py::object time = glob(TV_NAME("time"));
    if (!PyModule_CheckExact(time.ptr()) ||
        module_global(time.ptr(), TV_NAME("monotonic").ptr()) != g_own_monotonic)
        return false;
    PyObject* dict = PyModule_GetDict(time.ptr());
    Py_XSETREF(g_verdict_time_dict, Py_NewRef(dict));
    g_verdict_time_tag = dict_version_tag(dict);
    g_verdict_namespace_tag = ns_tag;
    return true;
}

bool monotonic_is_own() {
    const std::uint64_t ns_tag = namespace_tag();
    if (g_verdict_time_dict && ns_tag == g_verdict_namespace_tag &&
        dict_version_tag(g_verdict_time_dict) == g_verdict_time_tag)
        return true;
    return renew_monotonic_verdict(ns_tag);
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
