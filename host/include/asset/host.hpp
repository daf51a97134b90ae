/**
 * \file host.hpp
 * \brief The host framework's C++ interface as this project uses it: type erasure
 * (rubber_types), the interfaces and their compositions, the containers GFTE, ConstraintInterface
 * and GenericFunction, the solver record, the assignment tags, the four-lane scalar and the CRTP
 * bases through which a function supplies only its kernels.
 *
 * A dense function with fixed sizes derives from DenseFunctionBase<Derived, IR, OR> and supplies
 * compute_impl, compute_jacobian_impl and compute_jacobian_adjointgradient_adjointhessian_impl;
 * the bases supply every other operation, and GenericFunction<-1, -1>(function) carries a copy of
 * it into the host.
 */
#pragma once

#include "computable_base.hpp"              // IWYU pragma: export
#include "containers.hpp"                   // IWYU pragma: export
#include "crtp_base.hpp"                    // IWYU pragma: export
#include "deep_copy_interface.hpp"          // IWYU pragma: export
#include "dense_function_base.hpp"          // IWYU pragma: export
#include "dense_function_interface.hpp"     // IWYU pragma: export
#include "generic_function.hpp"             // IWYU pragma: export
#include "jacobian_product.hpp"             // IWYU pragma: export
#include "sizable_interface.hpp"            // IWYU pragma: export
#include "solver_constraint_interface.hpp"  // IWYU pragma: export
#include "solver_indexing.hpp"              // IWYU pragma: export
#include "super_scalar.hpp"                 // IWYU pragma: export
#include "tags.hpp"                         // IWYU pragma: export
#include "type_erasure.hpp"                 // IWYU pragma: export
#include "type_name.hpp"                    // IWYU pragma: export
#include "views.hpp"                        // IWYU pragma: export
