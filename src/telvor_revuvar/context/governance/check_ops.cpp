// The operation of the explicit asynchronous governance check, as declared data. It is a
// coroutine only: synchronous code has the mid-execution check of the recorders.
#include "governance/explicit_check.hpp"
#include "registry.hpp"

namespace tv {

namespace {

constexpr Param self_only[] = {{"self"}};

constexpr OpDecl ops[] = {
    {"TelvorContext", "check_governance", Kind::Coroutine, self_only, "None",
     "Async mid-execution governance check.\n\n"
     "Sends current conversation state to the server for policy evaluation.\n"
     "Raises PolicyViolationError if any policy returns BLOCK.",
     nullptr, governance::check_governance},
};

} // namespace

std::span<const OpDecl> governance_check_ops() {
    return ops;
}

} // namespace tv
