// Small helpers over a run context's state, shared by every subsystem.
#include "context_state.hpp"

#include <climits>
#include <cstdint>

#include "address_cache.hpp"
#include "body_args.hpp"
#include "instance_attrs.hpp"

#include "lifecycle/lifecycle.hpp"
#include "lock_fast.hpp"

namespace tv {

PyTypeObject* context_type = nullptr;
PyObject* context_elapsed_ms = nullptr;
PyObject* context_own_namespace = nullptr;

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
    return next;
}

namespace {

// Whether the class still holds its own `_elapsed_ms`; the answer is kept against the class's
// version tag, which the interpreter gives a new value whenever an attribute of the class or of
// a base changes.
unsigned int g_elapsed_checked_tag = 0;

TV_RENEWAL bool renew_class_elapsed_answer() {
    if (_PyType_Lookup(context_type, TV_NAME("_elapsed_ms").ptr()) != context_elapsed_ms)
        return false;
    // The lookup has just given the class a valid tag when it can have one.
    if (PyType_HasFeature(context_type, Py_TPFLAGS_VALID_VERSION_TAG))
        g_elapsed_checked_tag = context_type->tp_version_tag;
    return true;
}

bool class_elapsed_is_own() {
    const bool tagged = PyType_HasFeature(context_type, Py_TPFLAGS_VALID_VERSION_TAG);
    if (tagged && g_elapsed_checked_tag != 0 &&
        context_type->tp_version_tag == g_elapsed_checked_tag)
        return true;
    return renew_class_elapsed_answer();
}

// That the state dict of one context holds no `_elapsed_ms` of its own: the answer of a lookup,
// kept while the dict's version tag is the one it had then, so any change of the dict, however
// made, ends it (a new dict at the same address has a new tag too); only this module's own
// stores of other names carry it over to the tag they give (put_state). Without it, the probe
// for the absent name would run on every recorder call, the longer for each key whose hash lies
// in its path. Guarded by the GIL.
struct AbsentElapsed {
    PyObject* dict = nullptr; // compared, never read through
    std::uint64_t tag = 0;
};
AbsentElapsed g_absent_elapsed;

bool answered_absent(PyObject* dict) {
    return g_absent_elapsed.dict == dict && g_absent_elapsed.tag == dict_version_tag(dict);
}

TV_RENEWAL bool renew_elapsed_absent(PyObject* dict) {
    const std::uint64_t tag = dict_version_tag(dict);
    if (dict_lookup(dict, TV_NAME("_elapsed_ms").ptr())) return false;
    // A lookup that ran code of the keys' own which changed the dict leaves nothing to keep.
    if (dict_version_tag(dict) == tag) g_absent_elapsed = {dict, tag};
    return true;
}

bool elapsed_absent(PyObject* dict) {
    return answered_absent(dict) || renew_elapsed_absent(dict);
}

// Whether storing `name` into `dict` runs no code but the store: an exact interned text (its
// hash kept, compared by identity) into a combined table of text keys.
bool plain_store(PyObject* dict, PyObject* name) {
    return dict_layout_known() && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) &&
           dict_detail::text_table(dict);
}

} // namespace

void put_state(PyObject* dict, PyObject* name, PyObject* value) {
    // A store of any other name leaves `_elapsed_ms` absent, so a kept answer follows the new
    // tag. The value replaced is held over the store: its release can run any code, and must
    // come after the new tag is taken (interned texts differ by identity, so the name is not
    // `_elapsed_ms` spelt apart).
    if (!answered_absent(dict) || name == TV_NAME("_elapsed_ms").ptr() ||
        !plain_store(dict, name)) {
        if (PyDict_SetItem(dict, name, value) < 0) throw py::error_already_set();
        return;
    }
    PyObject* replaced = Py_XNewRef(dict_lookup(dict, name));
    const int failed = PyDict_SetItem(dict, name, value);
    if (!failed) g_absent_elapsed.tag = dict_version_tag(dict);
    Py_XDECREF(replaced);
    if (failed) throw py::error_already_set();
}

py::object elapsed_ms_of(py::handle ctx) {
    // The body itself for a plain context; a subclass or an instance may put its own in place.
    PyObject* self = ctx.ptr();
    if (PyObject* dict = state_dict(self)) {
        if (elapsed_absent(dict) && class_elapsed_is_own()) {
            // The start is read from the state dict already in hand; a missing one raises as
            // the attribute read of the body would.
            if (PyObject* start = dict_lookup(dict, TV_NAME("_context_start_ms").ptr()))
                return lifecycle::elapsed_ms_since(start);
            return lifecycle::elapsed_ms(BodyArgs<lifecycle::elapsed_ms_params, "self">(ctx));
        }
    }
    return call_method(ctx, TV_NAME("_elapsed_ms"));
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

namespace {

// Whether the class still holds its own method of a name, kept against the class's version tag,
// which the interpreter changes whenever the class or a base changes.
struct ClassVerdict {
    PyObject* name; // owned
    unsigned int tag;
    bool own;
};
constexpr std::size_t kVerdictSlots = 16;
ClassVerdict g_verdicts[kVerdictSlots]; // guarded by the GIL

bool class_holds_own(PyObject* name) {
    const bool tagged = PyType_HasFeature(context_type, Py_TPFLAGS_VALID_VERSION_TAG);
    const unsigned int tag = context_type->tp_version_tag;
    ClassVerdict& v = window_slot(
        g_verdicts, kVerdictSlots, reinterpret_cast<std::uintptr_t>(name) ^ tag,
        [&](const ClassVerdict& e) { return e.name == name && e.tag == tag; },
        [](const ClassVerdict& e) { return !e.name; });
    if (tagged && v.name == name && v.tag == tag) return v.own;
    PyObject* original = dict_lookup(context_own_namespace, name);
    // The lookup also gives the class a valid version tag when it can have one.
    const bool own = original && _PyType_Lookup(context_type, name) == original;
    // Only the code's own interned names are kept, so texts from outside are never held.
    if (PyUnicode_CHECK_INTERNED(name) &&
        PyType_HasFeature(context_type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        Py_XSETREF(v.name, Py_NewRef(name)); // freeing a text runs no code
        v.tag = context_type->tp_version_tag;
        v.own = own;
    }
    return own;
}

} // namespace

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
