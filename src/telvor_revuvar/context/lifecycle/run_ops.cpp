// The operations of run entry and exit, as declared data. Each coroutine and its synchronous
// twin share one body.
#include "lifecycle/lifecycle.hpp"
#include "registry.hpp"

namespace tv {

namespace {

using namespace tv::lifecycle;

constexpr Param self_only[] = {{"self"}};
// The two ids stand in the order in which _detect_parent_context returns its pair, parent first
// and root second.
constexpr Param lineage_params[] = {
    {"self"}, {"parent_workflow_id", "str"}, {"root_workflow_id", "str"}};
constexpr Param root_params[] = {{"self"}, {"root_workflow_id", "str"}};
// The three values a with statement passes on leaving, all None when the block ended without an
// exception.
constexpr Param exit_params[] = {{"self"}, {"exc_type"}, {"exc_val"}, {"exc_tb"}};
// Unlike at exit, the traceback may be left out here and is then None; nullptr only holds the
// annotation's place before that default.
constexpr Param status_params[] = {
    {"self"}, {"exc_type"}, {"exc_val"}, {"exc_tb", nullptr, none_default}};
constexpr Param summary_params[] = {{"self"}, {"status", "str"}};

constexpr const char* kEnterDoc =
    "Enter the run: policy check, run start, agent span, active context.";
constexpr const char* kExitDoc =
    "Leave the run: send the buffered records, complete the run and report to the parent.";

// Entry and exit rows leave the plain function null and name a body in the slot after it. The
// coroutine and its twin name the same body, which learns from its Mode argument how it is being
// run, so a change to a body reaches both forms. The other rows give a plain function and no body.
constexpr OpDecl ops[] = {
    {"TelvorContext", "__aenter__", Kind::Coroutine, self_only, "'TelvorContext'", kEnterDoc,
     nullptr, entry_body},
    {"TelvorContext", "__enter__", Kind::Method, self_only, "'TelvorContext'", kEnterDoc, nullptr,
     entry_body},
    {"TelvorContext", "_start_run_kwargs", Kind::Method, lineage_params, "dict",
     "The keywords of the run start, in the order the client receives them.", start_run_kwargs},
    {"TelvorContext", "_post_start_run", Kind::Method, root_params, "None",
     "Record the lineage root once the run start has returned.", post_start_run},
    {"TelvorContext", "_determine_exit_status", Kind::Method, status_params, "tuple",
     "Status, error text, error type and traceback text of a finished run.", determine_exit_status},
    {"TelvorContext", "__aexit__", Kind::Coroutine, exit_params, "bool", kExitDoc, nullptr,
     exit_body},
    {"TelvorContext", "__exit__", Kind::Method, exit_params, "bool", kExitDoc, nullptr, exit_body},
    {"TelvorContext", "_inject_summary_into_parent", Kind::Method, summary_params, "None",
     "Append this finished child's summary span and totals to its parent.",
     inject_summary_into_parent},
};

} // namespace

// The view stays valid because the table is static.
std::span<const OpDecl> run_ops() {
    return ops;
}

} // namespace tv
