// Removal of terminal colour and style codes (SGR sequences) from printed text.
#include "human_io/human_io.hpp"
#include "runtime/context_state.hpp"

namespace tv::human_io {

namespace {

// ESC, "[", digits and semicolons, "m": colour and style codes only; cursor movement and
// erasing sequences stay.
constexpr const char* kAnsiPattern = R"re(\x1b\[[0-9;]*m)re";

} // namespace

// Arguments: text. The compiled pattern is kept in the module's `_ANSI_RE` after first use; two
// threads that both find it empty both compile, and either result serves.
py::object strip_ansi(Args a) {
    py::object pattern = glob(TV_NAME("_ANSI_RE"));
    if (pattern.is_none()) {
        pattern = get(import_module(TV_NAME("re")), TV_NAME("compile"))(py::str(kAnsiPattern));
        module_namespace()[TV_NAME("_ANSI_RE")] = pattern;
    }
    return get(pattern, TV_NAME("sub"))(TV_NAME(""), py::handle(a[0]));
}

// Arguments: text. Leaves caching to the `re` module.
py::object strip_ansi_uncached(Args a) {
    return get(import_module(TV_NAME("re")), TV_NAME("sub"))(py::str(kAnsiPattern), TV_NAME(""),
                                                             py::handle(a[0]));
}

} // namespace tv::human_io
