// The operations of this subsystem, as declared data.
#include "registry.hpp"

namespace tv {

std::span<const OpDecl> human_io_ops() {
    return {};
}

} // namespace tv
