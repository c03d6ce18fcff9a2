// The operations of the conversation with the human and of HumanTurn, as declared data.
#include "human_io/conversation.hpp"
#include "registry.hpp"

namespace tv {

namespace {

using namespace tv::human_io;

// Shared by record_user_message and record_agent_response, so a change here alters the signature
// of both.
constexpr Param message_params[] = {
    {"self"},
    {"content", "str"},
    {"metadata", "dict | None", none_default, KW},
};
// The order fixes the slots: record_human_interaction reads elapsed_ms from a[5] and metadata from
// a[6]. It takes the lengths of prompt, response and action unchecked, relying on the binder to
// admit only exact texts.
constexpr Param interaction_params[] = {
    {"self"},
    {"prompt", "str", str_default("")},
    {"response", "str", str_default("")},
    {"channel", "str", str_default("terminal")},
    {"action", "str", str_default("")},
    {"elapsed_ms", "float | int | None", none_default},
    {"metadata", "dict | None", none_default},
};
// terminal_input passes the default action "input" on, so the span name gets the "human_turn:"
// prefix; an empty action would leave plain "human_turn".
constexpr Param input_params[] = {
    {"self"},
    {"prompt", "str", str_default("")},
    {"action", "str", str_default("input"), KW},
};
constexpr Param human_turn_params[] = {
    {"self"},
    {"prompt", "str", str_default("")},
    {"channel", "str", str_default("terminal")},
    {"action", "str", str_default("")},
    {"metadata", "dict | None", none_default},
};
// No defaults here: human_turn has already filled them and passes prompt, channel, action and
// metadata by keyword, so those four names must match on both sides.
constexpr Param turn_init_params[] = {
    {"self"},           {"ctx", "'TelvorContext'"}, {"prompt", "str"},
    {"channel", "str"}, {"action", "str"},          {"metadata", "dict | None"},
};
constexpr Param set_response_params[] = {{"self"}, {"response", "str"}};
constexpr Param self_only[] = {{"self"}};
// Gathers the type, value and traceback that a with statement passes into one slot;
// human_turn_exit leaves it unread and returns False, so an exception goes on.
constexpr Param turn_exit_params[] = {{"self"}, {"exc_info", nullptr, required, Pass::VarPos}};

// terminal_input and human_turn_exit look up record_human_interaction by name on the context, so
// renaming that entry breaks both when they run.
constexpr OpDecl ops[] = {
    {"TelvorContext", "record_user_message", Kind::Method, message_params, "None",
     "Record a message the user sent to the agent (redacted like the run's inputs).",
     record_user_message},
    {"TelvorContext", "record_agent_response", Kind::Method, message_params, "None",
     "Record what the agent showed the user in reply.", record_agent_response},
    {"TelvorContext", "record_human_interaction", Kind::Method, interaction_params, "None",
     "Record one human-in-the-loop exchange whose prompt, response and wait are known.",
     record_human_interaction},
    {"TelvorContext", "input", Kind::Method, input_params, "str",
     "Drop-in replacement for input(): ask on the terminal, time the answer and record the "
     "exchange.",
     terminal_input},
    {"TelvorContext", "human_turn", Kind::Method, human_turn_params, "'HumanTurn'",
     "A context manager that times one human-in-the-loop exchange on any channel and records "
     "it when the block ends.",
     human_turn},
    {"HumanTurn", "__init__", Kind::Method, turn_init_params, "None", nullptr, human_turn_init},
    {"HumanTurn", "set_response", Kind::Method, set_response_params, "None",
     "Store the human's answer; the one present when the block ends is recorded.",
     human_turn_set_response},
    {"HumanTurn", "__enter__", Kind::Method, self_only, "'HumanTurn'", "Start timing the exchange.",
     human_turn_enter},
    {"HumanTurn", "__exit__", Kind::Method, turn_exit_params, "bool",
     "Record the exchange with its wait; exceptions of the block propagate.", human_turn_exit},
};

} // namespace

std::span<const OpDecl> conversation_ops() {
    // The table has static storage, so the span stays valid after the return.
    return ops;
}

} // namespace tv
