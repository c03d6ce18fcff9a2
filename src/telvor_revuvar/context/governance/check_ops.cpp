// The operations of this part of the subsystem, as declared data.
#include "registry.hpp"

namespace tv {

std::span<const OpDecl> governance_check_ops() {
    return {};
}

} // namespace tv
