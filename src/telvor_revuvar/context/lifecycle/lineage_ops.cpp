// The operations of the active context and lineage, as declared data.
#include "lifecycle/lineage.hpp"
#include "registry.hpp"

namespace tv {

namespace {

using namespace tv::lineage;

// The three methods take nothing but the context, so they share this row.
constexpr Param self_only[] = {{"self"}};

// Detection reads the same variable that activation sets, so it has to run first: once this
// context is active, the run would find itself there instead of its parent.
constexpr OpDecl ops[] = {
    {"TelvorContext", "_detect_parent_context", Kind::Method, self_only, "tuple[str, str]",
     "The lineage of the run about to start: (parent workflow id, root workflow id) from the "
     "active context's run, \"\" for each when there is none.",
     detect_parent_context},
    {"TelvorContext", "_activate_context_var", Kind::Method, self_only, "None",
     "Make this context the active one and keep the reset token.", activate_context_var},
    {"TelvorContext", "_clear_context_var", Kind::Method, self_only, "None",
     "Restore the context that was active before this one; does nothing when not active.",
     clear_context_var},
};

} // namespace

// The span views the static table above, so it stays valid after the return.
std::span<const OpDecl> lineage_ops() {
    return ops;
}

} // namespace tv
