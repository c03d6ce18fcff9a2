// The print hook: prints exactly as the print beneath it would, then logs the printed text,
// cleaned of colour codes, to the "telvor.stdout" logger.
#include "human_io/human_io.hpp"
#include "runtime/context_state.hpp"

namespace tv::human_io {

namespace {

// Raw on purpose: no destructor may run after the interpreter has finalised.
PyObject* g_print_beneath = nullptr;

// What the hook is doing on this thread. A print made while the hook forwards (a print beneath
// that itself calls `builtins.print`, such as a wrapper installed over the hook) goes to the
// print found at import; one made while the hook logs (a log handler that prints) goes to the
// print beneath without being logged. Either way a print never re-enters the hook without bound.
enum class Phase : unsigned char { Idle, Forwarding, Logging };
thread_local Phase t_phase = Phase::Idle;

class PhaseScope {
  public:
    explicit PhaseScope(Phase p) : saved_(t_phase) { t_phase = p; }
    ~PhaseScope() { t_phase = saved_; }
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;

  private:
    Phase saved_;
};

// The caller's keywords are copied so the print called cannot change what is logged.
void forward(py::handle print, py::handle args, py::handle kwargs) {
    py::object kw;
    if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        kw = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr()));
        if (!kw) throw py::error_already_set();
    }
    PyObject* r = PyObject_Call(print.ptr(), args.ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// The printed text as one line: each argument's text joined by the separator, colour codes
// removed, whitespace stripped at both ends.
py::object cleaned_text(py::handle args, py::handle kwargs) {
    PyObject* sep = PyDict_GetItemWithError(kwargs.ptr(), TV_NAME("sep").ptr());
    if (!sep && PyErr_Occurred()) throw py::error_already_set();
    if (!sep || sep == Py_None) sep = TV_NAME(" ").ptr();

    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    py::list texts(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* arg = PyTuple_GET_ITEM(args.ptr(), i);
        PyObject* text = PyUnicode_Check(arg) ? Py_NewRef(arg) : PyObject_Str(arg);
        if (!text) throw py::error_already_set();
        PyList_SET_ITEM(texts.ptr(), i, text);
    }
    PyObject* joined = PyUnicode_Join(sep, texts.ptr());
    if (!joined) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(joined);
    py::object stripped = glob(TV_NAME("_strip_ansi"))(text);
    return get(stripped, TV_NAME("strip"))();
}

} // namespace

void set_print_beneath(PyObject* print) {
    Py_XINCREF(print);
    Py_XSETREF(g_print_beneath, print);
}

py::object print_beneath() {
    if (g_print_beneath) return py::reinterpret_borrow<py::object>(g_print_beneath);
    return glob(TV_NAME("_original_print"));
}

// Arguments: args (tuple), kwargs (dict).
py::object capturing_print(Args a) {
    py::handle args = a[0], kwargs = a[1];
    const Phase phase = t_phase;
    if (phase == Phase::Forwarding) {
        forward(glob(TV_NAME("_original_print")), args, kwargs);
        return py::none();
    }
    {
        PhaseScope forwarding(Phase::Forwarding);
        forward(print_beneath(), args, kwargs);
    }
    if (phase == Phase::Logging) return py::none();

    PhaseScope logging(Phase::Logging);
    py::object clean = cleaned_text(args, kwargs);
    if (truthy(clean)) get(glob(TV_NAME("_print_logger")), TV_NAME("info"))(clean);
    return py::none();
}

} // namespace tv::human_io
