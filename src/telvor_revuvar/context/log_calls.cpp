// Log calls on the module's loggers that skip what would certainly do nothing.
#include "log_calls.hpp"

#include <cstdint>

#include "context_state.hpp"
#include "errors.hpp"

namespace tv {

namespace {

// The standard logger class and the functions whose behaviour the shortcut relies on, taken
// once from the standard module (not the module global, which a test may replace).
struct StandardLogger {
    PyTypeObject* type = nullptr;
    PyObject* is_enabled_for = nullptr;
    PyObject* debug = nullptr;
    PyObject* info = nullptr;
    PyObject* warning = nullptr;
};

// Raw pointers on purpose: no destructor may run after the interpreter has finalised.
const StandardLogger* standard_logger() {
    static const StandardLogger* const known = []() -> const StandardLogger* {
        auto* s = new StandardLogger;
        PyObject* logging = PyImport_ImportModule("logging");
        PyObject* cls = logging ? PyObject_GetAttrString(logging, "Logger") : nullptr;
        Py_XDECREF(logging);
        if (!cls || !PyType_Check(cls)) {
            Py_XDECREF(cls);
            PyErr_Clear();
            return s; // no shortcut: every call is made
        }
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        // Borrowed from the class's own dictionary, which keeps them while the class lives;
        // the class is kept alive by the reference taken above.
        s->is_enabled_for = _PyType_Lookup(type, TV_NAME("isEnabledFor").ptr());
        s->debug = _PyType_Lookup(type, TV_NAME("debug").ptr());
        s->info = _PyType_Lookup(type, TV_NAME("info").ptr());
        s->warning = _PyType_Lookup(type, TV_NAME("warning").ptr());
        Py_XINCREF(s->is_enabled_for);
        Py_XINCREF(s->debug);
        Py_XINCREF(s->info);
        Py_XINCREF(s->warning);
        s->type = type;
        return s;
    }();
    return known;
}

PyObject* standard_method(const StandardLogger& s, int level) {
    switch (level) {
    case kDebug:
        return s.debug;
    case kInfo:
        return s.info;
    case kWarning:
        return s.warning;
    default:
        return nullptr;
    }
}

} // namespace

py::handle level_method(int level) {
    switch (level) {
    case kDebug:
        return TV_NAME("debug");
    case kInfo:
        return TV_NAME("info");
    default:
        return TV_NAME("warning");
    }
}

namespace {

// The instance dictionary's value for `name`, or nullptr (never an error: a failed lookup
// only means the shortcut does not apply).
PyObject* own_value(PyObject* dict, py::handle name) {
    PyObject* v = PyDict_GetItemWithError(dict, name.ptr());
    if (!v) PyErr_Clear();
    return v;
}

// The full test, from the logger's own state.
bool silent_by_state(PyObject* dict, int level, py::handle method) {
    if (own_value(dict, method) || own_value(dict, TV_NAME("isEnabledFor"))) return false;
    PyObject* disabled = own_value(dict, TV_NAME("disabled"));
    if (disabled == Py_True) return true;
    if (disabled != Py_False) return false;
    PyObject* cache = own_value(dict, TV_NAME("_cache"));
    if (!cache || !PyDict_CheckExact(cache)) return false;
    // The level methods pass small integers, which the interpreter keeps as shared objects.
    auto key = py::reinterpret_steal<py::object>(PyLong_FromLong(level));
    if (!key) {
        PyErr_Clear();
        return false;
    }
    return own_value(cache, key) == Py_False;
}

// A "silent" verdict stays true while nothing it was read from has changed: the logger's
// dictionary and its level cache (every change gives a dict a new version tag, unique in the
// process), and the class (assigning a class attribute gives it a new version tag).
struct SilentVerdict {
    PyObject* dict = nullptr;
    std::uint64_t dict_tag = 0;
    PyObject* cache = nullptr;
    std::uint64_t cache_tag = 0;
    unsigned int type_tag = 0;
};
SilentVerdict g_verdicts[3]; // debug, info, warning; guarded by the GIL

SilentVerdict* verdict_slot(int level) {
    switch (level) {
    case kDebug:
        return &g_verdicts[0];
    case kInfo:
        return &g_verdicts[1];
    case kWarning:
        return &g_verdicts[2];
    default:
        return nullptr;
    }
}

bool type_tag_valid(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

} // namespace

bool certainly_silent(py::handle logger, int level) {
    const StandardLogger& s = *standard_logger();
    py::handle method = level_method(level);
    PyObject* obj = logger.ptr();
    if (!s.type || Py_TYPE(obj) != s.type) return false;
    PyObject** slot = _PyObject_GetDictPtr(obj);
    PyObject* dict = slot ? *slot : nullptr;
    if (!dict || !PyDict_CheckExact(dict)) return false;
    SilentVerdict* v = verdict_slot(level);
    if (!v) return false;
    // The level cache a remembered verdict read is still the logger's while its dictionary is
    // unchanged, so its address may be read for the tag.
    if (v->dict == dict && v->dict_tag == dict_version_tag(dict) &&
        dict_version_tag(v->cache) == v->cache_tag && type_tag_valid(s.type) &&
        s.type->tp_version_tag == v->type_tag)
        return true;
    *v = SilentVerdict{};
    if (_PyType_Lookup(s.type, method.ptr()) != standard_method(s, level) ||
        _PyType_Lookup(s.type, TV_NAME("isEnabledFor").ptr()) != s.is_enabled_for)
        return false;
    if (!silent_by_state(dict, level, method)) return false;
    PyObject* cache = own_value(dict, TV_NAME("_cache"));
    if (cache && PyDict_CheckExact(cache) && type_tag_valid(s.type))
        *v = SilentVerdict{dict, dict_version_tag(dict), cache, dict_version_tag(cache),
                           s.type->tp_version_tag};
    return true;
}

void log_call(py::handle logger, int level, std::initializer_list<py::handle> args) {
    if (certainly_silent(logger, level)) return;
    call_method(logger, level_method(level), args);
}

bool module_log_silent(int level) {
    return certainly_silent(module_logger(), level);
}

void module_log(int level, std::initializer_list<py::handle> args) {
    log_call(module_logger(), level, args);
}

bool logger_shortcut_known() {
    return standard_logger()->type != nullptr;
}

} // namespace tv
