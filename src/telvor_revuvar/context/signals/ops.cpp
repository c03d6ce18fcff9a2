// The operations of the governance signals, as declared data.
#include "registry.hpp"
#include "signals/signals.hpp"

namespace tv {

namespace {

using namespace tv::signals;

// The order is the index order the recorder reads: depth is a[2]. It must stay an int, because the
// depth comparison hands it straight to an integer conversion.
constexpr Param record_delegation_params[] = {
    {"self"},
    {"delegate", "str", required, KW},
    {"depth", "int", int_default(1), KW},
    {"approved", "bool", true_default, KW},
    {"policies_inherited", "bool", true_default, KW},
};

constexpr OpDecl ops[] = {
    {"TelvorContext", "record_delegation", Kind::Method, record_delegation_params, "None",
     "Record that this agent delegated work to another agent.", record_delegation},
};

} // namespace

// The array has static storage, so the returned span stays valid.
std::span<const OpDecl> signals_ops() {
    return ops;
}

} // namespace tv
