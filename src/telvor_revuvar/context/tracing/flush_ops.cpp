// The operations of the incremental flush, as declared data.
#include "registry.hpp"

namespace tv {

std::span<const OpDecl> flush_ops() { return {}; }

} // namespace tv
