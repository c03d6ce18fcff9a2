// The redaction function a context installs: a small native callable over its replacement pairs.
// Its repr names no fragment, so a debug dump of a context does not show what it hides.
#include "human_io/human_io.hpp"
#include "runtime/binder.hpp"
#include "runtime/errors.hpp"
#include "runtime/static_type.hpp"

namespace tv::human_io {

namespace {

struct RedactionFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* pairs; // tuple of (fragment, marker); never changed after creation
};

constexpr Param redact_params[] = {{"text", "str"}};
constexpr OpDecl redact_decl{
    nullptr, "_redact", Kind::Function, redact_params, "str", nullptr, nullptr,
};

// Compiled once and kept for the interpreter's lifetime: no destructor may run after finalising.
const CompiledOp& redact_op() {
    static const CompiledOp* const op = new CompiledOp(compile_op(redact_decl));
    return *op;
}

// Plain text replacement, pair by pair, each on the result of the one before: a fragment is
// never read as a pattern, whatever characters it holds.
py::object apply_pairs(PyObject* pairs, PyObject* text) {
    py::object current = py::reinterpret_borrow<py::object>(text);
    const Py_ssize_t n = PyTuple_GET_SIZE(pairs);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyTuple_GET_ITEM(pairs, i);
        PyObject* replaced = PyUnicode_Replace(current.ptr(), PyTuple_GET_ITEM(pair, 0),
                                               PyTuple_GET_ITEM(pair, 1), -1);
        if (!replaced) throw py::error_already_set();
        current = py::reinterpret_steal<py::object>(replaced);
    }
    return current;
}

PyObject* redaction_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept {
    try {
        const CompiledOp& op = redact_op();
        Bound bound;
        bind_args(op, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
        auto* f = reinterpret_cast<RedactionFunction*>(self);
        return apply_pairs(f->pairs, bound.slot[0]).release().ptr();
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

void redaction_dealloc(PyObject* self) noexcept {
    Py_XDECREF(reinterpret_cast<RedactionFunction*>(self)->pairs);
    Py_TYPE(self)->tp_free(self);
}

PyObject* redaction_repr(PyObject*) noexcept {
    return PyUnicode_FromString("<telvor_revuvar.context redaction function>");
}

// Holds only texts, so it can take part in no reference cycle and needs no GC support.
PyTypeObject redaction_type = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "telvor_revuvar.context.redaction_function";
    t.tp_basicsize = sizeof(RedactionFunction);
    t.tp_dealloc = redaction_dealloc;
    t.tp_vectorcall_offset = offsetof(RedactionFunction, vectorcall);
    t.tp_repr = redaction_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_doc = "Replaces each sensitive fragment found in a run's inputs by its marker.";
    return t;
}();

} // namespace

bool is_redaction_function(PyObject* fn) {
    return Py_IS_TYPE(fn, &redaction_type);
}

py::object make_redaction_function(py::tuple pairs) {
    if (!(redaction_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&redaction_type) < 0)
        throw py::error_already_set();
    auto* f = PyObject_New(RedactionFunction, &redaction_type);
    if (!f) throw py::error_already_set();
    f->vectorcall = redaction_vectorcall;
    f->pairs = pairs.release().ptr();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

} // namespace tv::human_io
