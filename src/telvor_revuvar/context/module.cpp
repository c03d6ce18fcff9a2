// The module body: the import steps in their order, binding the module globals, the module
// functions and the two classes with their operations and constants.
// Uses only the public C API (and pybind11's shared state, built at import). The module keeps
// process-wide state, so a sub-interpreter is refused.
#include <functional>
#include <string>
#include <string_view>

#include "recording/recorders.hpp"
#include "registry.hpp"
#include "runtime/context_class.hpp"
#include "runtime/context_state.hpp"
#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/native_function.hpp"

namespace tv {

namespace {

constexpr const char* kModuleDoc =
    "Run context of an agent run.\n\n"
    "TelvorContext is a context manager used with ``async with`` or ``with`` around one agent "
    "run: it reports the run to the controlplane, records what happens inside it and applies "
    "the controlplane's policies.";

constexpr const char* kContextDoc =
    "The run context of one agent run.\n\n"
    "On entry: checks the policies when enforce_policy is true, starts the run on the "
    "controlplane and opens the agent span when tracing is set up.\n"
    "On exit: sends the buffered LLM calls and steps, completes the run with its result or "
    "error, and ends the agent span.";

constexpr const char* kHumanTurnDoc =
    "Captures one human-in-the-loop interaction as a timed span.\n\n"
    "    with ctx.human_turn(prompt=\"Approve?\", channel=\"cli\") as turn:\n"
    "        turn.set_response(input(\"Approve? \"))";

template <class F> void for_each_op(F&& f) {
    for (auto ops :
         {lifecycle_ops(), lineage_ops(), run_ops(), tracing_ops(), flush_ops(), recording_ops(),
          execution_recorder_ops(), governance_ops(), governance_check_ops(), signals_ops(),
          signal_recorder_ops(), human_io_ops(), conversation_ops(), fast_path_ops()})
        for (const OpDecl& d : ops)
            f(d);
}

const OpDecl* find_module_function(std::string_view name) {
    const OpDecl* found = nullptr;
    for_each_op([&](const OpDecl& d) {
        if (!d.owner && name == d.name) found = &d;
    });
    return found;
}

void bind_module_function(py::dict ns, py::str module_name, const char* name) {
    if (const OpDecl* d = find_module_function(name)) ns[name] = make_function(*d, module_name);
}

// The class member for one operation: the function itself, or the interpreter's own
// staticmethod or property around it.
py::object class_member(const OpDecl& d, py::str module_name) {
    py::object fn = make_function(d, module_name);
    if (d.kind == Kind::StaticMethod)
        return py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    if (d.kind == Kind::Property) return py::module_::import("builtins").attr("property")(fn);
    return fn;
}

// Puts a class's operations into `members` in table order, then its constants.
void add_class_members(py::dict members, const char* name, py::str module_name,
                       const std::function<void(py::dict)>& constants) {
    for_each_op([&](const OpDecl& d) {
        if (d.owner && std::string_view(d.owner) == name)
            members[d.name] = class_member(d, module_name);
    });
    if (constants) constants(members);
}

// The class a class statement makes: its module, qualified name and doc, then its members.
py::object make_class(const char* name, const char* doc, py::str module_name,
                      const std::function<void(py::dict)>& constants) {
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = py::str(doc);
    add_class_members(ns, name, module_name, constants);
    py::object type_ =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type_(py::str(name),
                 py::make_tuple(py::reinterpret_borrow<py::object>(
                     reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                 ns);
}

py::tuple text_tuple(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items)
        l.append(py::str(s));
    return py::tuple(l);
}

} // namespace

void build_module(py::module_ m) {
    py::dict ns = m.attr("__dict__");
    set_module_namespace(ns);
    ready_function_type();
    ready_coroutine_types();
    snapshot_import_builtins();
    m.doc() = kModuleDoc;
    py::str module_name = m.attr("__name__");

    std::string name = module_name;
    std::string package = name.substr(0, name.rfind('.'));
    auto from_package = [&](const char* sub) {
        return py::module_::import((package + "." + sub).c_str());
    };

    // Standard modules, then the typing names that annotation texts resolve against.
    ns["logging"] = py::module_::import("logging");
    ns["threading"] = py::module_::import("threading");
    ns["time"] = py::module_::import("time");
    ns["_traceback_mod"] = py::module_::import("traceback");
    ns["uuid"] = py::module_::import("uuid");
    ns["Token"] = py::module_::import("contextvars").attr("Token");
    py::module_ typing = py::module_::import("typing");
    ns["Any"] = typing.attr("Any");
    ns["Optional"] = typing.attr("Optional");

    // The package's neighbours.
    ns["TelvorRevuvarClient"] = from_package("client").attr("TelvorRevuvarClient");
    ns["estimate_cost"] = from_package("cost").attr("estimate_cost");
    ns["PolicyViolationError"] = from_package("errors").attr("PolicyViolationError");
    py::module_ compat = from_package("tracing._compat");
    ns["_HAS_OTEL"] = compat.attr("_HAS_OTEL");
    ns["NoOpSpan"] = compat.attr("NoOpSpan");
    ns["TelvorAttributes"] = from_package("tracing.attributes").attr("TelvorAttributes");
    py::module_ spans = from_package("tracing.spans");
    for (const char* starter :
         {"_infer_provider", "start_agent_span", "start_decision_span", "start_governance_span",
          "start_llm_span", "start_reasoning_span", "start_retrieval_span", "start_retry_span",
          "start_step_span", "start_tool_span"})
        ns[starter] = spans.attr(starter);
    py::module_ types = from_package("types");
    ns["PolicyCheckResult"] = types.attr("PolicyCheckResult");
    ns["RunInfo"] = types.attr("RunInfo");

    py::object logging = ns["logging"];
    ns["logger"] = logging.attr("getLogger")(module_name);
    bind_module_function(ns, module_name, "_safe_json_payload");
    recording::adopt_own_payload_function(ns["_safe_json_payload"]);
    bind_module_function(ns, module_name, "generate_session_id");

    py::module_ builtins = py::module_::import("builtins");
    ns["_builtins"] = builtins;
    ns["_original_print"] = builtins.attr("print");
    ns["_print_logger"] = logging.attr("getLogger")("telvor.stdout");
    ns["_ANSI_RE"] = py::none();
    bind_module_function(ns, module_name, "_strip_ansi");
    bind_module_function(ns, module_name, "_capturing_print");

    // The run context's class keeps its instances' dict at a slot of its own.
    py::dict context_members;
    add_class_members(context_members, "TelvorContext", module_name, [&](py::dict cls) {
        py::dict levels;
        for (const char* level : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
            levels[level] = logging.attr(level);
        cls["_LOG_LEVEL_MAP"] = levels;
        cls["_FRAMEWORK_ATTR_PREFIXES"] =
            text_tuple({"telvor.langchain.", "telvor.crewai.", "telvor.autogen.", "telvor.agno.",
                        "telvor.langroid.", "telvor.composio.", "telvor.camel.",
                        "telvor.pydanticai.", "telvor.smolagents.", "telvor.letta."});
        cls["_PLACEHOLDER_ID_PREFIXES"] = text_tuple({"hit_", "match_", "row_", "result_"});
    });
    ns["TelvorContext"] =
        make_context_class("TelvorContext", kContextDoc, module_name, context_members);
    // Kept alive for good: the state fast path compares instance types against it.
    context_type = reinterpret_cast<PyTypeObject*>(py::object(ns["TelvorContext"]).release().ptr());
    // Keyed by interned names, as the operations ask with them: a position hint is then
    // found by pointer instead of being searched for at every check.
    py::dict own_namespace;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(context_type->tp_dict, &pos, &key, &value)) {
        PyObject* name = Py_NewRef(key);
        if (PyUnicode_CheckExact(name)) PyUnicode_InternInPlace(&name);
        auto owner = py::reinterpret_steal<py::object>(name);
        if (PyDict_SetItem(own_namespace.ptr(), name, value) < 0) throw py::error_already_set();
    }
    Py_XSETREF(context_own_namespace, own_namespace.release().ptr());
    ns["HumanTurn"] = make_class("HumanTurn", kHumanTurnDoc, module_name, nullptr);
    bind_module_function(ns, module_name, "_fast_paths");
}

} // namespace tv

namespace {

// The module's own init (not pybind11's), so that a failure of any import step reaches the
// importer as it was raised, not wrapped in another ImportError.
int exec_module(PyObject* m) noexcept {
    // The module keeps process-wide state (its namespace, interned names, static types), so it
    // lives in the main interpreter only.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "telvor_revuvar.context cannot be imported in a sub-interpreter");
        return -1;
    }
    try {
        // pybind11 builds its shared state on first need, which the module's plain types never
        // create; the first need is otherwise the release of an error_already_set. Built at the
        // recursion limit, that state fails to build and pybind11's report of the failure
        // recurses without end. Built here, at import, it costs nothing later.
        py::detail::get_internals();
        tv::make_all_at_import();
        tv::build_module(py::reinterpret_borrow<py::module_>(m));
        return 0;
    } catch (...) {
        tv::restore_current_exception();
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = [] {
    PyModuleDef d{};
    d.m_base = PyModuleDef_HEAD_INIT;
    d.m_name = "context";
    d.m_size = 0;
    d.m_slots = module_slots;
    return d;
}();

} // namespace

PyMODINIT_FUNC PyInit_context() {
    return PyModuleDef_Init(&module_def);
}
