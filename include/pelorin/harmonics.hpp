/**
 * \file harmonics.hpp
 * \brief The whole field core: Taylor arithmetic, the Harmonics field with its potential and
 * kernels, the run-time choice of instruction set, and the field's models in the host's containers.
 */
#pragma once

#include "adaptor.hpp"  // IWYU pragma: export
#include "cpu.hpp"      // IWYU pragma: export
#include "field.hpp"    // IWYU pragma: export
#include "taylor.hpp"   // IWYU pragma: export
