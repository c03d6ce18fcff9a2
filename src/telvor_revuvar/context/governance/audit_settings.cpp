// The run's audit settings and code-review flag, taken on entry from the metadata of the
// pre-execution evaluations. Nothing is validated or converted: readers use truth values.
#include "governance/bodies.hpp"
#include "runtime/context_state.hpp"

namespace tv::governance {

namespace {

// The evaluation's "category" (none when missing) equals `category` exactly.
bool has_category(py::handle evaluation, const char* category) {
    return equals(get_item(evaluation, TV_NAME("category"), py::none()), category);
}

py::object metadata_of(py::handle evaluation) {
    return get_item(evaluation, TV_NAME("metadata"), py::dict());
}

void apply_log_config(py::handle self, py::handle log_config) {
    py::object level_name =
        get(get_item(log_config, TV_NAME("min_log_level"), TV_NAME("INFO")), TV_NAME("upper"))();
    py::object info = get(glob(TV_NAME("logging")), TV_NAME("INFO"));
    put(self, TV_NAME("_log_min_level"),
        get_item(get(self, TV_NAME("_LOG_LEVEL_MAP")), level_name, info));
    put(self, TV_NAME("_log_max_entries"),
        get_item(log_config, TV_NAME("max_log_entries"), py::int_(500)));
    put(self, TV_NAME("_log_capture_stdout"),
        get_item(log_config, TV_NAME("capture_stdout"), py::bool_(false)));
}

void apply_audit_rules(py::handle self, py::handle rules) {
    py::handle yes = Py_True;
    put(self, TV_NAME("_log_inputs"), get_item(rules, TV_NAME("log_inputs"), yes));
    put(self, TV_NAME("_log_outputs"), get_item(rules, TV_NAME("log_outputs"), yes));
    put(self, TV_NAME("_log_steps"), get_item(rules, TV_NAME("log_steps"), yes));
    put(self, TV_NAME("_log_tool_calls"), get_item(rules, TV_NAME("log_tool_calls"), yes));
}

} // namespace

// Every audit evaluation with a true "log_config" sets all three log settings and every one with
// true "audit_rules" all four switches, so the last of each kind decides.
py::object apply_audit_log_config(Args a) {
    py::handle self = a[0];
    for (py::handle evaluation : get(self, TV_NAME("_pre_execution_evaluations"))) {
        if (!has_category(evaluation, "audit")) continue;
        py::object meta = metadata_of(evaluation);
        py::object log_config = get_item(meta, TV_NAME("log_config"), py::dict());
        if (truthy(log_config)) apply_log_config(self, log_config);
        py::object audit_rules = get_item(meta, TV_NAME("audit_rules"), py::dict());
        if (truthy(audit_rules)) apply_audit_rules(self, audit_rules);
    }
    return py::none();
}

// One reviewing code-execution evaluation anywhere in the list is enough; nothing clears it.
py::object apply_code_execution_config(Args a) {
    py::handle self = a[0];
    for (py::handle evaluation : get(self, TV_NAME("_pre_execution_evaluations"))) {
        if (!has_category(evaluation, "code-execution")) continue;
        if (truthy(get_item(metadata_of(evaluation), TV_NAME("require_review"), Py_False)))
            put(self, TV_NAME("_code_review_required"), Py_True);
    }
    return py::none();
}

} // namespace tv::governance
