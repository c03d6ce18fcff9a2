// The operation tables of the subsystems, gathered by the module body.
// Uses only the public C API (declarations only).
#pragma once

#include <span>

#include "runtime/decl.hpp"

namespace tv {

std::span<const OpDecl> lifecycle_ops(); // construction, surface
std::span<const OpDecl> lineage_ops();   // active context and lineage
std::span<const OpDecl> run_ops();       // entry, exit status, exit, parent summary
std::span<const OpDecl> tracing_ops();
std::span<const OpDecl> flush_ops(); // incremental flush
std::span<const OpDecl> recording_ops();
std::span<const OpDecl> execution_recorder_ops(); // LLM calls, tools, retrievals, scores, code
std::span<const OpDecl> governance_check_ops();   // explicit asynchronous governance check
std::span<const OpDecl> governance_ops();
std::span<const OpDecl> signals_ops();
std::span<const OpDecl> signal_recorder_ops(); // communications, data, grounding, outputs
std::span<const OpDecl> human_io_ops();
std::span<const OpDecl> conversation_ops(); // user messages, responses, human turns
std::span<const OpDecl> fast_path_ops();    // the fast paths' checks, for the suite

} // namespace tv
