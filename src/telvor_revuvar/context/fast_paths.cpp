// The module-private `_fast_paths()`: whether each check that guards a fast path passed in this
// interpreter. A failed check only turns its fast path off, and every result stays the same, so
// nothing else would show that the module runs on its slow paths; the suite asserts it does not.
// Uses only the public C API; the checks are those of dict_layout, instance_attrs, lock_fast,
// log_calls, namespace and version_cache.
#include "registry.hpp"
#include "runtime/dict_layout.hpp"
#include "runtime/instance_attrs.hpp"
#include "runtime/lock_fast.hpp"
#include "runtime/log_calls.hpp"
#include "runtime/version_cache.hpp"

namespace tv {

namespace {

py::object fast_paths(Args) {
    py::dict passed;
    passed["dict_layout"] = py::bool_(dict_layout_known());
    passed["instance_inline_values"] = py::bool_(inline_values_known());
    passed["lock"] = py::bool_(lock_fast_known());
    passed["lock_semaphore"] = py::bool_(lock_fast_semaphore());
    passed["logger_shortcut"] = py::bool_(logger_shortcut_known());
    passed["own_clock"] = py::bool_(own_monotonic_known());
    passed["version_tags"] = py::bool_(version_tags_trusted());
    return passed;
}

constexpr OpDecl ops[] = {
    {nullptr,
     "_fast_paths",
     Kind::Function,
     {},
     "dict[str, bool]",
     "Each fast path's check by name, and whether it passed in this interpreter (its fast path "
     "is off when not).",
     fast_paths},
};

} // namespace

std::span<const OpDecl> fast_path_ops() {
    return ops;
}

} // namespace tv
