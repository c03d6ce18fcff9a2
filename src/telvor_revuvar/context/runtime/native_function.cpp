// The native function type: vectorcall entry, binding to instances, and the function-like
// attributes (`__code__`, `__defaults__`, `__kwdefaults__`, `__annotations__`, `__signature__`)
// through which `inspect` and `asyncio` treat it as an ordinary function.
// Relies on: the thread state's recursion_remaining, through enter_frame (stack_guard.hpp).
// Falls back to: Py_EnterRecursiveCall once that budget is spent; for the field itself none:
// 3.11 only, refused at build time by the version check in py.hpp.
#include "runtime/native_function.hpp"

#include <type_traits>
#include <variant>

#include <structmember.h>

#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/stack_guard.hpp"
#include "runtime/static_type.hpp"

namespace tv {

namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    CompiledOp* op;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* code;
    PyObject* signature; // built on first use
};

// The result, or nullptr: with the interpreter's error set, or, for a synchronous twin (called
// through twin_vectorcall, which passes `body_error`), with its body's error moved there.
PyObject* call_body(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    FetchedError* body_error) {
    const CompiledOp& op = *f->op;
    const OpDecl& decl = *op.decl;
    Bound bound;
    bind_args(op, args, nargs, kwnames, bound);
    if (decl.kind == Kind::Coroutine) {
        // The coroutine owns its arguments: the body borrows them across suspensions.
        py::tuple owned(bound.n);
        for (std::size_t i = 0; i < bound.n; ++i) {
            Py_INCREF(bound.slot[i]);
            PyTuple_SET_ITEM(owned.ptr(), static_cast<Py_ssize_t>(i), bound.slot[i]);
        }
        return make_coroutine(decl, f->code, std::move(owned)).release().ptr();
    }
    py::object result = decl.coro ? run_sync(decl.coro(Mode::Sync, bound.args()), *body_error)
                                  : decl.body(bound.args());
    if (!result) return nullptr;
    return check_result(op, std::move(result)).release().ptr();
}

// The entry of an operation: an operation is a frame to the recursion budget, as the same
// function written in Python would be; and the C stack is checked, for threads whose stack the
// budget alone outgrows. A synchronous twin (`Twin`) also holds a place for its body's error,
// put back once the bound arguments are let go of, so that no C++ runs with the error indicator
// set; an entry of its own keeps that place off every other operation's calls.
template <bool Twin>
PyObject* entry_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    if (check_stack("") < 0) return nullptr;
    PyThreadState* ts = enter_frame();
    if (!ts) return nullptr;
    PyObject* result;
    // Nothing at all in the entry of the other operations, the module's hot paths.
    [[maybe_unused]] std::conditional_t<Twin, FetchedError, std::monostate> body_error;
    FetchedError* error_place = nullptr;
    if constexpr (Twin) error_place = &body_error;
    try {
        result = call_body(f, args, PyVectorcall_NARGS(nargsf), kwnames, error_place);
    } catch (...) {
        restore_current_exception();
        result = nullptr;
    }
    if constexpr (Twin)
        if (body_error) body_error.restore();
    leave_frame(ts);
    return result;
}

constexpr vectorcallfunc function_vectorcall = entry_vectorcall<false>;
constexpr vectorcallfunc twin_vectorcall = entry_vectorcall<true>;

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

void function_dealloc(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->annotations);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->kwdefaults);
    Py_XDECREF(f->code);
    Py_XDECREF(f->signature);
    delete f->op;
    Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<native function %U>", f->qualname);
}

py::object build_signature(const FunctionObject& f) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::list params;
    const CompiledOp& op = *f.op;
    for (std::size_t i = 0; i < op.names.size(); ++i) {
        const Param& p = op.decl->params[i];
        const char* kind_name = p.pass == Pass::KwOnly   ? "KEYWORD_ONLY"
                                : p.pass == Pass::VarPos ? "VAR_POSITIONAL"
                                : p.pass == Pass::VarKw  ? "VAR_KEYWORD"
                                                         : "POSITIONAL_OR_KEYWORD";
        py::dict kw;
        kw["default"] = op.defaults[i] ? op.defaults[i] : empty;
        kw["annotation"] = p.annotation ? py::object(py::str(p.annotation)) : empty;
        params.append(parameter(op.names[i], parameter.attr(kind_name), **kw));
    }
    py::object ret = op.decl->result ? py::object(py::str(op.decl->result))
                                     : inspect.attr("Signature").attr("empty");
    py::dict kw;
    kw["return_annotation"] = ret;
    return inspect.attr("Signature")(params, **kw);
}

PyObject* get_signature(PyObject* self, void*) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        if (!f->signature) f->signature = build_signature(*f).release().ptr();
        return Py_NewRef(f->signature);
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(FunctionObject, annotations), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(FunctionObject, kwdefaults), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject function_type = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "telvor_revuvar.context.native_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A native operation of telvor_revuvar.context.";
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    return t;
}();

// A code object with the operation's parameter layout, so that `inspect` and `asyncio` take the
// function for an ordinary one (and for a coroutine function where it is one). It never runs.
py::object build_code(const CompiledOp& op, py::handle name, py::handle qualname) {
    const OpDecl& decl = *op.decl;
    py::list varnames;
    int argcount = 0, kwonly = 0, flags = 0;
    for (const Param& p : decl.params)
        if (p.pass == Pass::PosOrKw) varnames.append(py::str(p.name)), ++argcount;
    for (const Param& p : decl.params)
        if (p.pass == Pass::KwOnly) varnames.append(py::str(p.name)), ++kwonly;
    for (const Param& p : decl.params)
        if (p.pass == Pass::VarPos) varnames.append(py::str(p.name)), flags |= CO_VARARGS;
    for (const Param& p : decl.params)
        if (p.pass == Pass::VarKw) varnames.append(py::str(p.name)), flags |= CO_VARKEYWORDS;
    if (decl.kind == Kind::Coroutine) flags |= CO_COROUTINE;
    py::object stub = py::module_::import("builtins").attr("eval")("(lambda: None).__code__");
    py::dict kw;
    kw["co_argcount"] = argcount;
    kw["co_posonlyargcount"] = 0;
    kw["co_kwonlyargcount"] = kwonly;
    kw["co_nlocals"] = py::len(varnames);
    kw["co_varnames"] = py::tuple(varnames);
    kw["co_flags"] = stub.attr("co_flags").cast<int>() | flags;
    kw["co_name"] = name;
    kw["co_qualname"] = qualname;
    return stub.attr("replace")(**kw);
}

} // namespace

void ready_function_type() {
    if (PyType_Ready(&function_type) < 0) throw py::error_already_set();
}

py::object make_function(const OpDecl& decl, py::str module_name) {
    auto op = std::make_unique<CompiledOp>(compile_op(decl));
    py::str name(decl.name);
    py::tuple positional_defaults;
    {
        py::list defs;
        for (std::size_t i = 0; i < op->names.size(); ++i)
            if (decl.params[i].pass == Pass::PosOrKw && op->defaults[i])
                defs.append(op->defaults[i]);
        positional_defaults = py::tuple(defs);
    }
    py::dict kwdefaults, annotations;
    for (std::size_t i = 0; i < op->names.size(); ++i) {
        const Param& p = decl.params[i];
        if (p.pass == Pass::KwOnly && op->defaults[i]) kwdefaults[op->names[i]] = op->defaults[i];
        if (p.annotation) annotations[op->names[i]] = py::str(p.annotation);
    }
    if (decl.result) annotations["return"] = py::str(decl.result);
    py::object code = build_code(*op, name, op->qualname);

    auto* f = PyObject_New(FunctionObject, &function_type);
    if (!f) throw py::error_already_set();
    f->vectorcall =
        decl.coro && decl.kind != Kind::Coroutine ? twin_vectorcall : function_vectorcall;
    f->name = name.release().ptr();
    f->qualname = py::object(op->qualname).release().ptr();
    f->module = module_name.release().ptr();
    f->doc = decl.doc ? py::str(decl.doc).release().ptr() : Py_NewRef(Py_None);
    f->annotations = annotations.release().ptr();
    f->defaults = PyTuple_GET_SIZE(positional_defaults.ptr()) ? positional_defaults.release().ptr()
                                                              : Py_NewRef(Py_None);
    f->kwdefaults =
        PyDict_GET_SIZE(kwdefaults.ptr()) ? kwdefaults.release().ptr() : Py_NewRef(Py_None);
    f->code = code.release().ptr();
    f->signature = nullptr;
    f->op = op.release();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

} // namespace tv
