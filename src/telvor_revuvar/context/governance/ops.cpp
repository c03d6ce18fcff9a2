// The operations of this subsystem, as declared data.
#include "registry.hpp"

namespace tv {

std::span<const OpDecl> governance_ops() {
    return {};
}

} // namespace tv
