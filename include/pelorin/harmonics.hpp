/**
 * \file harmonics.hpp
 * \brief The whole field core: Taylor arithmetic, the Harmonics field, its potential and kernels.
 */
#pragma once

#include "field.hpp"   // IWYU pragma: export
#include "taylor.hpp"  // IWYU pragma: export
