/**
 * \file type_name.hpp
 * \brief type_name<T>(): the readable name of a type, as the host shows it for a function.
 *
 * The run-time type name of T is demangled with the ABI's `__cxa_demangle`; the demangler's buffer
 * is freed on every path. When demangling fails, the mangled name is returned.
 *
 * Example:
 * \code
 *   std::string n = ASSET::type_name<pelorin::Harmonics>();   // "pelorin::Harmonics"
 * \endcode
 */
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace ASSET {

template <class T>
std::string type_name() {
  const char* mangled = typeid(T).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return std::string(mangled);
  return std::string(demangled.get());
}

}  // namespace ASSET
