// Waiting until the cache has kept its size limit. The module keeps the limit after
// each pass of its worker: a pass handles the requests queued when it began, then
// evicts, least recently used first, until the files it holds fit the limit, then the
// next pass begins. Nothing tells a host when that step has run, and a host that says
// what was evicted (or that lowered the limit and wants the files gone before it goes
// on) must know.
//
// The answer to a request is delivered by the pass that handles it, before that pass's
// size-limit step; a request posted once that answer has arrived is in a later batch,
// so its answer comes after the step. Two requests in turn therefore prove that the
// step has run after everything the host did before the first: a limit it set, files
// it opened, a list that brought files in.
#pragma once

#include <chrono>

#include "quorbel/host/record_sink.h"
#include "quorbel/quorbel.h"

namespace quorbel::host {

// Returns once the size-limit step has run after everything the host posted or set
// before the call: posts two requests that touch nothing (closes of a key no file has),
// each once the answer to the one before has arrived in sink, the module's sink. False
// when a wait ends first (timeout, each wait's own; the sink's cancel flag, Abandon).
bool WaitForSizeLimitStep(IQuorbel& module, RecordSink& sink,
                          std::chrono::milliseconds timeout = RecordSink::kForever);

}  // namespace quorbel::host
