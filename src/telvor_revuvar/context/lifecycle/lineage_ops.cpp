// The operations of this part of the lifecycle, as declared data.
#include "registry.hpp"

namespace tv {

std::span<const OpDecl> lineage_ops() {
    return {};
}

} // namespace tv
