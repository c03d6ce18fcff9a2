// The operations of this part of the lifecycle, as declared data.
#include "registry.hpp"

namespace tv {

std::span<const OpDecl> run_ops() {
    return {};
}

} // namespace tv
