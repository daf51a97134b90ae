/**
 * \file fp_contract.hpp
 * \brief Floating-point contraction off for the library's own code, whatever the consumer's flags.
 *
 * The results follow the written operations to the bit: a multiply and an add fuse only where the
 * code calls std::fma. PELORIN_CONTRACT_OFF_BEGIN / _END enclose each header's code; the regions
 * nest, and the consumer's own setting holds again after them. clang honours its pragma under its
 * default (-ffp-contract=on) and =off, not under =fast, which ignores pragmas by definition; GCC's
 * optimize pragma holds under every setting. The header target also carries -ffp-contract=off.
 */
#pragma once

#if defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#define PELORIN_CONTRACT_OFF_BEGIN _Pragma("float_control(push)") _Pragma("clang fp contract(off)")
#define PELORIN_CONTRACT_OFF_END _Pragma("float_control(pop)")
#elif defined(__clang__)
// clang 14 has no float_control on other targets (aarch64), so the consumer's setting cannot be
// restored: contraction stays off from the first of these headers to the end of the translation
// unit.
#define PELORIN_CONTRACT_OFF_BEGIN _Pragma("clang fp contract(off)")
#define PELORIN_CONTRACT_OFF_END
#elif defined(__GNUC__)
#define PELORIN_CONTRACT_OFF_BEGIN \
  _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\")")
#define PELORIN_CONTRACT_OFF_END _Pragma("GCC pop_options")
#else
#define PELORIN_CONTRACT_OFF_BEGIN
#define PELORIN_CONTRACT_OFF_END
#endif
