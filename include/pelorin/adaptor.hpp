/**
 * \file adaptor.hpp
 * \brief The field as the host sees it: the two type-erased models that hold a Harmonics.
 *
 * `FunctionModel` is the function-composition model inside GenericFunction<-1, -1> (and its
 * GFTE<-1, -1>); `ConstraintModel` the constraint-composition model behind ConstraintInterface.
 * Each holds one Harmonics by value in rubber_types::detail::Holder<Harmonics> and forwards every
 * operation to it; their chains and tables are laid out in asset/containers.hpp.
 *
 * Example:
 * \code
 *   ASSET::GenericFunction<-1, -1> f(field);
 *   auto* model = dynamic_cast<pelorin::FunctionModel*>(f.function().get());
 *   const pelorin::Harmonics& held = model->obj;
 * \endcode
 */
#pragma once

#include <asset/host.hpp>

#include "detail/fp_contract.hpp"
#include "field.hpp"

PELORIN_CONTRACT_OFF_BEGIN

namespace pelorin {

using FieldHolder = rubber_types::detail::Holder<Harmonics>;
using FunctionModel = ASSET::FunctionComposition<-1, -1>::Model<FieldHolder>;
using ConstraintModel = ASSET::ConstraintComposition::Model<FieldHolder>;

}  // namespace pelorin

PELORIN_CONTRACT_OFF_END
