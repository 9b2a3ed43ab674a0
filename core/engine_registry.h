#pragma once

// The process-wide list of engines, in registration order. It holds engines
// by pointer and never owns or removes them. It is not locked: registration
// must be finished before other threads list engines or load models.

#include <vector>

#include "core/engine.h"
#include "core/export.h"

namespace quorvel {

// Appends `engine` and returns true; returns false, changing nothing, for a
// null engine, an empty name, or a name already registered (compared
// exactly). Sets no last error; an allocation failure propagates.
QUORVEL_EXPORT bool register_engine(Engine* engine);

// The registered engines; created empty on first use.
const std::vector<Engine*>& registered_engines() noexcept;

}  // namespace quorvel
