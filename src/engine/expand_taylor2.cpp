// The engine's entry points of Taylor order 2, compiled once for the whole build, for every
// instruction set (Highway's foreach_target) with its dispatch table: every other translation unit
// of the project sees only their declarations (PELORIN_ENGINE_PRECOMPILED, see
// pelorin/detail/engine.hpp).
#define PELORIN_ENGINE_DEFINITIONS
#define PELORIN_ENGINE_TAYLOR_ORDER 2
#include <pelorin/detail/engine.hpp>
