// The operations of this subsystem, as declared data.
#include "registry.hpp"

namespace tv {

std::span<const OpDecl> recording_ops() {
    return {};
}

} // namespace tv
