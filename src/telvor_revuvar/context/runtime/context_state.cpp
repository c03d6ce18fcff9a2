// Small helpers over a run context's state, shared by every subsystem.
// Relies on: _PyType_Lookup; the interned bit of a str (PyUnicode_CHECK_INTERNED); type and dict
// version tags (version_cache.hpp); the 3.11 dict layout (dict_layout.hpp), inline values
// (instance_attrs.hpp) and lock layout (lock_fast.hpp), each behind its own probe.
// Falls back to: PyObject_GetAttr and PyObject_SetAttr, PyDict_SetItem, the lock's acquire() and
// release(), and the method call (PyObject_VectorcallMethod) wherever a check fails.
#include "runtime/context_state.hpp"

#include <climits>
#include <cstdint>

#include "runtime/body_args.hpp"
#include "runtime/instance_attrs.hpp"

#include "runtime/lock_fast.hpp"

namespace tv {

PyTypeObject* context_type = nullptr;
PyObject* context_own_namespace = nullptr;

// Keyed on nothing, made from the run context class (and its bases, whose changes change its
// tag): whether the class uses the generic attribute get and set, and holds, under no name but a
// special one, anything that is or might become a data descriptor, other than its own attributes
// as the module made them (its properties, which are not state names).
StateClassCache state_class_cache;

namespace {

// `__name__`: the interpreter's special names, never a state name.
bool special_name(PyObject* key) {
    if (!PyUnicode_CheckExact(key) || PyUnicode_READY(key) < 0) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(key, i); };
    return n > 4 && at(0) == '_' && at(1) == '_' && at(n - 2) == '_' && at(n - 1) == '_';
}

// Whether the class or a base holds, under a state name, what attribute access would put in
// front of the instance dict (now or once its type changes).
bool holds_state_descriptor() {
    PyObject* mro = context_type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (dict && PyDict_Next(dict, &pos, &key, &value)) {
            if (special_name(key) || class_value_yields(value)) continue;
            PyObject* own = PyDict_GetItemWithError(context_own_namespace, key);
            if (!own) PyErr_Clear();
            if (own != value) return true;
        }
    }
    return !mro;
}

} // namespace

[[gnu::cold, gnu::noinline]] bool refill_state_class() {
    return state_class_cache.refill({}, 0, {}, {context_type}, [](auto&, bool& in_dict) {
        // Reading the class's dicts runs no code.
        in_dict = context_type->tp_getattro == PyObject_GenericGetAttr &&
                  context_type->tp_setattro == PyObject_GenericSetAttr && context_own_namespace &&
                  !holds_state_descriptor();
        return true;
    });
}

LockHold::LockHold(py::handle ctx) : lock_(get(ctx, TV_NAME("_lock"))) {
    PyObject* lock = lock_.ptr();
    if (try_acquire_fast(lock)) {
        fast_ = true;
        return;
    }
    PyObject* r = PyObject_VectorcallMethod(TV_NAME("acquire").ptr(), &lock, 1, nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

LockHold::~LockHold() {
    // Runs while C++ unwinds too; the Python error of that unwinding is held by its carrier, so
    // the error indicator is clear here and a failure of release can only be reported.
    PyObject* lock = lock_.ptr();
    if (fast_ && release_fast(lock)) return;
    PyObject* r = PyObject_VectorcallMethod(TV_NAME("release").ptr(), &lock, 1, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
}

[[gnu::noinline]] py::object get(py::handle obj, py::handle name) {
    if (PyObject* dict = state_dict(obj.ptr())) {
        if (PyObject* v = dict_lookup(dict, name.ptr()))
            return py::reinterpret_borrow<py::object>(v);
    }
    if (PyModule_CheckExact(obj.ptr())) {
        if (PyObject* v = module_global(obj.ptr(), name.ptr()))
            return py::reinterpret_borrow<py::object>(v);
    } else if (PyObject* v = inline_instance_attr(obj.ptr(), name.ptr())) {
        return py::reinterpret_borrow<py::object>(v);
    }
    // Methods, properties, other objects, and missing state (whose AttributeError this raises).
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

[[gnu::noinline]] void append_to(py::handle ctx, py::handle buffer_name, py::handle item) {
    list_append(get(ctx, buffer_name), item);
}

py::object plus_one(py::handle value) {
    int overflow = 0;
    const long n =
        PyLong_CheckExact(value.ptr()) ? PyLong_AsLongAndOverflow(value.ptr(), &overflow) : 0;
    PyObject* next;
    if (PyLong_CheckExact(value.ptr()) && !overflow && n < LONG_MAX) {
        next = PyLong_FromLong(n + 1);
    } else {
        static PyObject* const one = PyLong_FromLong(1); // kept for the process lifetime
        next = PyNumber_Add(value.ptr(), one); // any other number adds as the interpreter adds it
    }
    if (!next) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(next);
}

py::object advance_position(py::handle ctx) {
    py::object next = plus_one(get(ctx, TV_NAME("_step_counter")));
    put(ctx, TV_NAME("_step_counter"), next);
    // Read back as `self._step_counter += 1; position = self._step_counter` reads it: what a
    // descriptor of the name answers, which may differ from what it was given.
    if (state_dict(ctx.ptr())) return next;
    return get(ctx, TV_NAME("_step_counter"));
}

namespace {

struct NameKey {
    PyObject* name;
    bool operator==(const NameKey&) const = default;
};

// Whether the run context class still holds its own method of a name, as the module made it:
// keyed on the name, made from the class.
VersionCache<NameKey, bool, Depends{.types = 1, .held = 1}, 16> g_own_methods;

// The same for `_elapsed_ms`, which every recorder asks for: one entry, keyed on nothing.
VersionCache<NoKey, bool, Depends{.types = 1}> g_own_elapsed;

bool class_holds_own_elapsed() {
    return g_own_elapsed.get({}, 0, {}, {context_type}, [](auto&, bool& own) {
        PyObject* name = TV_NAME("_elapsed_ms").ptr();
        PyObject* original = dict_lookup(context_own_namespace, name);
        own = original && _PyType_Lookup(context_type, name) == original;
        return true;
    });
}

bool class_holds_own(PyObject* name) {
    return g_own_methods.get({name}, address_hash(name), {}, {context_type},
                             [name](auto& reads, bool& own) {
                                 PyObject* original = dict_lookup(context_own_namespace, name);
                                 own = original && _PyType_Lookup(context_type, name) == original;
                                 reads.hold(name); // freeing a text runs no code
                                 // Only the code's own interned names are cached, so texts from
                                 // outside are never held.
                                 return PyUnicode_CHECK_INTERNED(name) != 0;
                             });
}

// Whether a context's state dict holds an `_elapsed_ms` of its own: one entry, made from the
// dict (given, so the entry is for that dict). Without the cache, the probe for the absent name
// would run on every recorder call, the longer for each key whose hash lies in its path. The
// dict is not held: a finished context's state is freed with it (a dict made later at the same
// address has a tag of its own).
VersionCache<NoKey, bool, Depends{.dicts = 1}> g_elapsed_in_dict;

bool elapsed_in_dict(PyObject* dict) {
    return g_elapsed_in_dict.get({}, 0, {dict}, {}, [dict](auto&, bool& held) {
        held = dict_lookup(dict, TV_NAME("_elapsed_ms").ptr()) != nullptr;
        return true;
    });
}

// Whether storing `name` into `dict` runs no code but the store: an exact interned text (its
// hash kept, compared by identity) into a combined table of text keys.
bool plain_store(PyObject* dict, PyObject* name) {
    return dict_layout_known() && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) &&
           dict_detail::text_table(dict);
}

} // namespace

void put_state(PyObject* dict, PyObject* name, PyObject* value) {
    // A store of any other name leaves `_elapsed_ms` where it was, so the cached answer for the
    // dict follows the store to the dict's new tag. The value replaced is held over the store:
    // its release can run any code, and must come after the new tag is taken (interned texts
    // differ by identity, so the name is not `_elapsed_ms` spelt apart).
    auto carry = g_elapsed_in_dict.carry_over({}, 0, {dict}, {}, 0);
    if (!carry || name == TV_NAME("_elapsed_ms").ptr() || !plain_store(dict, name)) {
        if (PyDict_SetItem(dict, name, value) < 0) throw py::error_already_set();
        return;
    }
    PyObject* replaced = Py_XNewRef(dict_lookup(dict, name));
    const int failed = PyDict_SetItem(dict, name, value);
    if (!failed) carry.follow();
    Py_XDECREF(replaced);
    if (failed) throw py::error_already_set();
}

PyObject* own_elapsed_state(py::handle ctx) {
    PyObject* dict = state_dict(ctx.ptr());
    return dict && !elapsed_in_dict(dict) && class_holds_own_elapsed() ? dict : nullptr;
}

py::object vcall(py::handle callable, std::initializer_list<py::handle> args, PyObject* kwnames) {
    constexpr std::size_t kMax = 16;
    PyObject* stack[kMax + 1];
    if (args.size() > kMax) throw std::length_error("too many arguments");
    std::size_t i = 1;
    for (py::handle h : args)
        stack[i++] = h.ptr();
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject* r = PyObject_Vectorcall(
        callable.ptr(), stack + 1, (args.size() - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_kw(py::handle callable, py::handle kwargs) {
    static PyObject* const empty = PyTuple_New(0);
    PyObject* r = PyObject_Call(callable.ptr(), empty, kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                       PyObject* kwnames) {
    constexpr std::size_t kMax = 8;
    PyObject* stack[kMax + 1];
    if (args.size() > kMax) throw std::length_error("too many arguments");
    stack[0] = obj.ptr();
    std::size_t i = 1;
    for (py::handle h : args)
        stack[i++] = h.ptr();
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    const std::size_t nargs = args.size() + 1 - nkw;
    // Held for the call, as the generic lookup holds what it finds: the call may take it out of
    // its class.
    auto method = py::reinterpret_borrow<py::object>(class_method_of(obj.ptr(), name.ptr()));
    PyObject* r = method ? PyObject_Vectorcall(method.ptr(), stack, nargs, kwnames)
                         : PyObject_VectorcallMethod(name.ptr(), stack, nargs, kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool own_method(py::handle ctx, py::handle name) {
    PyObject* dict = state_dict(ctx.ptr());
    if (!dict || !context_own_namespace) return false;
    if (dict_lookup(dict, name.ptr())) return false;
    return class_holds_own(name.ptr());
}

void list_append(py::handle lst, py::handle item) {
    if (PyList_CheckExact(lst.ptr())) {
        if (PyList_Append(lst.ptr(), item.ptr()) < 0) throw py::error_already_set();
        return;
    }
    call_method(lst, TV_NAME("append"), {item});
}

py::object get_item(py::handle mapping, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyObject* v = dict_lookup(mapping.ptr(), key.ptr()))
            return py::reinterpret_borrow<py::object>(v);
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return call_method(mapping, TV_NAME("get"), {key, dflt});
}

py::dict make_dict(std::initializer_list<std::pair<py::handle, py::handle>> items) {
    // Not presized: a presized dict of more than five entries gets a general key table, twice
    // the size of the compact table that text keys inserted one by one keep (as a dict display
    // builds it).
    PyObject* d = PyDict_New();
    if (!d) throw py::error_already_set();
    auto owner = py::reinterpret_steal<py::dict>(d);
    for (const auto& [k, v] : items)
        if (PyDict_SetItem(d, k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    return owner;
}

} // namespace tv
