/*
 * Forwards each call straight to the target without buffering, so bytes leave in the order the
 * lines arrive.
 */
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"

void LineFlattener::Begin(std::uint64_t) { target_->Begin(); }

void LineFlattener::Text(UText<UTF8> piece) { target_->WriteBytes(piece); }

void LineFlattener::LineBreak(std::uint64_t, std::uint64_t) { target_->WriteBytes(lineBreak_); }

void LineFlattener::End(std::uint64_t) { target_->End(); }
