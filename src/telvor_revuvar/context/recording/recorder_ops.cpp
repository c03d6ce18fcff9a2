// The operations of this part of the subsystem, as declared data.
#include "registry.hpp"

namespace tv {

std::span<const OpDecl> execution_recorder_ops() {
    return {};
}

} // namespace tv
