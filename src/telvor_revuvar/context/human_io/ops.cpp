// The operations of human interaction and content protection, as declared data.
#include "human_io/human_io.hpp"
#include "registry.hpp"

namespace tv {

namespace {

using namespace tv::human_io;

constexpr Param self_only[] = {{"self"}};
// There is no self, even for the static method: both strip functions read the text from a[0].
constexpr Param text_only[] = {{"text", "str"}};
// capturing_print gets the positional values as a tuple in a[0] and the keywords as a dict in
// a[1]. It forwards them all, so end or file reach the print beneath, and itself reads only sep,
// to build the logged line.
constexpr Param print_params[] = {
    {"args", nullptr, required, Pass::VarPos},
    {"kwargs", nullptr, required, Pass::VarKw},
};
constexpr Param setup_redaction_params[] = {
    {"self"},
    {"original_inputs", "dict | None"},
    {"redacted_inputs", "dict"},
};
constexpr Param redact_text_params[] = {{"self"}, {"text", "str"}};
// The type is Any because redact_dict hands back a value that is neither text, dict nor list as
// the same object: 5 gives 5.
constexpr Param redact_dict_params[] = {{"self"}, {"data", "Any"}};

// The print hook finds _strip_ansi, and attach and detach find _capturing_print, by module-level
// name at each call, so renaming either entry means changing those lookups too.
constexpr OpDecl ops[] = {
    {nullptr, "_strip_ansi", Kind::Function, text_only, "str",
     "Remove terminal colour and style codes from text.", strip_ansi},
    {nullptr, "_capturing_print", Kind::Function, print_params, "None",
     "Print exactly as print() does, then log the printed text to the \"telvor.stdout\" logger.",
     capturing_print},
    {"TelvorContext", "_strip_ansi", Kind::StaticMethod, text_only, "str",
     "Remove terminal colour and style codes from text.", strip_ansi_uncached},
    {"TelvorContext", "_attach_stdout_capture", Kind::Method, self_only, "None",
     "Capture everything the process prints into the \"telvor.stdout\" logger until exit.",
     attach_stdout_capture},
    {"TelvorContext", "_detach_stdout_capture", Kind::Method, self_only, "None",
     "Stop the print capture this context started.", detach_stdout_capture},
    {"TelvorContext", "_setup_content_redaction", Kind::Method, setup_redaction_params, "None",
     "Build a redaction function from the diff between original and redacted inputs.",
     setup_content_redaction},
    {"TelvorContext", "_redact_text", Kind::Method, redact_text_params, "str",
     "Replace the sensitive fragments found in the run's inputs by their markers.", redact_text},
    {"TelvorContext", "_redact_dict", Kind::Method, redact_dict_params, "Any",
     "Redact the texts inside nested mappings and lists; mappings and lists come back new.",
     redact_dict},
};

} // namespace

std::span<const OpDecl> human_io_ops() {
    return ops;
}

} // namespace tv
