// The engine's entry instances for Taylor order 1 (one point and four lanes, every instruction
// set), compiled once for the whole build: every other translation unit of the project sees only
// their declarations (PELORIN_ENGINE_PRECOMPILED, see pelorin/detail/engine.hpp).
#define PELORIN_ENGINE_DEFINITIONS
#include <pelorin/detail/engine.hpp>

namespace pelorin::detail {
template Status expand_point<1>(const FieldArrays&, const double*, double*);
template bool expand_lanes<1>(const FieldArrays&, const double (*)[4], double (*)[4]);
}  // namespace pelorin::detail
