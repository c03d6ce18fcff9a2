// The operations of execution recording, as declared data.
#include "recording/recording.hpp"
#include "registry.hpp"

namespace tv {

namespace {

using namespace tv::recording;

// Only output declares a default, so step_name has none to fall back on.
constexpr Param record_step_params[] = {
    {"self"},
    {"step_name", "str"},
    {"output", "dict | None", none_default},
};

constexpr OpDecl ops[] = {
    {"TelvorContext", "record_step", Kind::Method, record_step_params, "None",
     "Record a named step of the agent's work; it becomes the parent of the records after it.",
     record_step},
};

} // namespace

// The returned span owns nothing; it views the namespace-scope array, whose static storage keeps
// it valid after the call.
std::span<const OpDecl> recording_ops() {
    return ops;
}

} // namespace tv
