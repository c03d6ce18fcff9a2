// The operations of the run context lifecycle, as declared data.
#include "lifecycle/lifecycle.hpp"
#include "registry.hpp"

namespace tv {

namespace {

using namespace tv::lifecycle;

// Only `self` and `agent_name` carry no default. The type texts are written as Python annotations,
// so a name such as `TelvorRevuvarClient` or `Optional` has to be among the globals that
// `build_module` binds.
constexpr Param init_params[] = {
    {"self"},
    {"agent_name", "str"},
    {"workflow_name", "str", str_default("default")},
    {"inputs", "dict | None", none_default},
    {"metadata", "dict | None", none_default},
    {"client", "Optional[TelvorRevuvarClient]", none_default},
    {"enforce_policy", "bool", true_default},
    {"session_id", "str", str_default("")},
    {"user_id", "str", str_default("")},
    {"user_group", "str", str_default("")},
    {"mid_execution_governance", "bool", false_default},
    {"auto_grounding", "bool", false_default},
    {"on_policy_block", nullptr, none_default},
};
constexpr Param self_only[] = {{"self"}};
constexpr Param set_result_params[] = {{"self"}, {"result", "dict"}};

// A null owner marks a module function, which is bound only when `build_module` asks for it by
// name; any other owner must equal the class name exactly, or the entry is passed over without an
// error. The kind picks the wrapper: `_get_parent_ctx` becomes a staticmethod and `run_id` a
// property. Entries enter the class namespace in this order, and a repeated name would replace the
// earlier one.
constexpr OpDecl ops[] = {
    {nullptr,
     "generate_session_id",
     Kind::Function,
     {},
     "str",
     "Return a new session id: \"sess_\" followed by 16 random hexadecimal digits.",
     generate_session_id},
    {"TelvorContext", "__init__", Kind::Method, init_params, "None",
     "Build the run context of one agent run; a child inherits client, session, user, user "
     "group and policy-block handler from the active context when not given.",
     init},
    {"TelvorContext",
     "_get_parent_ctx",
     Kind::StaticMethod,
     {},
     "Optional['TelvorContext']",
     "The run context active in this thread or task, or None.",
     get_parent_ctx},
    {"TelvorContext", "_elapsed_ms", Kind::Method, elapsed_ms_params, "int",
     "Whole milliseconds since entry on the monotonic clock; 0 before entry.", elapsed_ms},
    {"TelvorContext", "run_id", Kind::Property, self_only, "str",
     "The run id of the started run, or \"\" when no run was started.", run_id},
    {"TelvorContext", "set_result", Kind::Method, set_result_params, "None",
     "Set the run's result, sent when the run completes.", set_result},
};

} // namespace

// The span borrows a constexpr array with static storage, so pointers to its entries stay valid
// after the call.
std::span<const OpDecl> lifecycle_ops() {
    return ops;
}

} // namespace tv
