/**
 * \file harmonics.hpp
 * \brief The whole field core: Taylor arithmetic, the Harmonics field with its potential and
 * kernels with the engine (whose instruction set Highway chooses at run time), and the field's models in the host's containers.
 */
#pragma once

#include "adaptor.hpp"  // IWYU pragma: export
#include "field.hpp"    // IWYU pragma: export
#include "taylor.hpp"   // IWYU pragma: export
