// Log calls on the module's loggers that skip what would certainly do nothing.
// Relies on: _PyType_Lookup; _PyObject_GetDictPtr (which makes a logger's dict out of its inline
// values the first time); dict and type version tags (version_cache.hpp); how logging.Logger
// answers isEnabledFor, from its `disabled` flag and `_cache` of levels (private to logging).
// Falls back to: the log call itself, for any logger, class or state the test does not know.
#include "runtime/log_calls.hpp"

#include <cstdint>

#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "runtime/instance_attrs.hpp"
#include "runtime/version_cache.hpp"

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

// Whether the class's level method and `isEnabledFor` are the standard ones, and `disabled` and
// `_cache` are read from the instance dict as those methods read them (no data descriptor of
// either name on the class or a base, nor an attribute lookup of its own).
bool class_reads_as_standard(const StandardLogger& s, int level, py::handle method) {
    PyTypeObject* type = s.type;
    return type->tp_getattro == PyObject_GenericGetAttr &&
           _PyType_Lookup(type, method.ptr()) == standard_method(s, level) &&
           _PyType_Lookup(type, TV_NAME("isEnabledFor").ptr()) == s.is_enabled_for &&
           class_value_yields(_PyType_Lookup(type, TV_NAME("disabled").ptr())) &&
           class_value_yields(_PyType_Lookup(type, TV_NAME("_cache").ptr()));
}

// Whether a standard logger's level method would certainly do nothing, one cache of one entry
// a level: made from the logger's instance dict (given, so the entry is for that logger), the
// logger's class (its bases' changes change its tag) and the level cache dict the logger holds
// (`setLevel`, `logging.disable` and the handler changes that matter clear it).
constexpr Depends kSilenceDepends{.dicts = 1, .types = 1, .held_dicts = 1};
VersionCache<NoKey, bool, kSilenceDepends> g_silence[3]; // debug, info, warning

// The full test, from the class and the logger's own state.
bool silent_by_state(const StandardLogger& s, PyObject* dict, int level, py::handle method,
                     Reads<kSilenceDepends>& reads) {
    if (!class_reads_as_standard(s, level, method)) return false;
    if (own_value(dict, method) || own_value(dict, TV_NAME("isEnabledFor"))) return false;
    PyObject* cache = own_value(dict, TV_NAME("_cache"));
    const bool cache_is_dict = cache && PyDict_CheckExact(cache);
    if (cache_is_dict) reads.held_dict(cache);
    PyObject* disabled = own_value(dict, TV_NAME("disabled"));
    if (disabled == Py_True) return true;
    if (disabled != Py_False || !cache_is_dict) return false;
    // The level methods pass small integers, which the interpreter keeps as shared objects.
    auto key = py::reinterpret_steal<py::object>(PyLong_FromLong(level));
    if (!key) {
        PyErr_Clear();
        return false;
    }
    return own_value(cache, key) == Py_False;
}

} // namespace

bool certainly_silent(py::handle logger, int level) {
    const StandardLogger& s = *standard_logger();
    PyObject* obj = logger.ptr();
    if (!s.type || Py_TYPE(obj) != s.type) return false;
    if (level != kDebug && level != kInfo && level != kWarning) return false;
    PyObject** slot = _PyObject_GetDictPtr(obj);
    PyObject* dict = slot ? *slot : nullptr;
    if (!dict || !PyDict_CheckExact(dict)) return false;
    auto& cache = g_silence[level / 10 - 1];
    return cache.get({}, 0, {dict}, {s.type}, [&s, dict, level](auto& reads, bool& silent) {
        silent = silent_by_state(s, dict, level, level_method(level), reads);
        return true; // cached only when read with the level cache, its one held dependency
    });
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
