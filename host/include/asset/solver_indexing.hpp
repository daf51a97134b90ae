/**
 * \file solver_indexing.hpp
 * \brief SolverIndexingData, the record of where a constraint's applications read and write, and
 * KKTLayout, the order of the KKT entries one application owns.
 *
 * Integer matrices hold one column per application; entry k of application i is at
 * i * rows + k, and only the first three entries of a column are read. With V0, V1, V2 the listed
 * inputs (also the KKT columns), K0, K1, K2 the listed constraint indices and c the constraint row
 * offset, the entries of one application are grouped by column Vj, j = 0, 1, 2; within a column
 * come the lower-triangle Hessian entries (rows Vj .. V2) when the Hessian is reserved, then the
 * Jacobian entries (rows c + K0, c + K1, c + K2) when the Jacobian is reserved:
 *
 *   both:           0..2 H col V0 | 3..5 J col V0 | 6..7 H col V1 | 8..10 J col V1 | 11 H | 12..14
 * J Jacobian only:  offset 3j + k holds (c + Kk, Vj)                                   (9 entries)
 *   Hessian only:   (V0,V0) (V1,V0) (V2,V0) (V1,V1) (V2,V1) (V2,V2)                     (6 entries)
 *
 * `getKKTSpace` writes `kkt_starts` and records the layout it reserved in `kkt_layout`; the fills
 * take their offsets from that record and refuse, with `kkt_space_mismatch_message`, space that
 * does not hold what they add.
 *
 * Example:
 * \code
 *   ASSET::KKTLayout both{true, true};
 *   both.jacobian_offset(1, 0);   // 8: J(0, 1), row c + K0, column V1
 *   both.entries();               // 15
 * \endcode
 */
#pragma once

#include <Eigen/Core>

namespace ASSET {

/// Text of the std::invalid_argument thrown by a KKT fill that has no room for its entries.
inline constexpr const char* kkt_space_mismatch_message =
    "KKT space reserved for this constraint does not hold the entries being filled";

/// Which entries of one application (3 inputs, 3 outputs) are reserved, and their offsets.
struct KKTLayout {
  static constexpr int inputs = 3;
  static constexpr int outputs = 3;

  bool jacobian = false;
  bool hessian = false;

  /// Lower-triangle Hessian entries of column j: rows Vj .. V2.
  constexpr int hessian_entries(int j) const { return hessian ? inputs - j : 0; }
  constexpr int jacobian_entries() const { return jacobian ? outputs : 0; }
  /// Offset of the first entry of column j.
  constexpr int column_start(int j) const {
    int start = 0;
    for (int q = 0; q < j; ++q) start += hessian_entries(q) + jacobian_entries();
    return start;
  }
  /// Offset of H(k, j), k >= j: row Vk, column Vj.
  constexpr int hessian_offset(int j, int k) const { return column_start(j) + (k - j); }
  /// Offset of J(k, j): row c + Kk, column Vj.
  constexpr int jacobian_offset(int j, int k) const {
    return column_start(j) + hessian_entries(j) + k;
  }
  /// Entries per application: 0, 9, 6 or 15.
  constexpr int entries() const { return column_start(inputs); }
};

/// Where each application of one constraint reads its inputs and multipliers and writes its
/// values, adjoint gradients and KKT entries.
struct SolverIndexingData {
  int application_count = 0;
  /// Jacobian entries are added without the column lock.
  bool jacobian_lock_free = false;
  /// Column i: V0, V1, V2 of application i (its input positions and KKT columns).
  Eigen::MatrixXi input_indices;
  /// Column i: K0, K1, K2 of application i (multiplier positions; KKT rows minus the offset).
  Eigen::MatrixXi constraint_indices;
  /// 1: inputs read from V0, V0 + 1, V0 + 2; anything else: from V0, V1, V2.
  Eigen::VectorXi input_contiguous;
  /// 1: multipliers read from K0, K0 + 1, K0 + 2; anything else: from K0, K1, K2.
  Eigen::VectorXi constraint_contiguous;
  /// First of application i's three values in FX.
  Eigen::VectorXi output_starts;
  /// First of application i's three adjoint-gradient values in AGX.
  Eigen::VectorXi adjoint_starts;
  /// First reserved KKT position of application i (written by getKKTSpace).
  Eigen::VectorXi kkt_starts;
  /// The layout getKKTSpace reserved for every application (nothing until it runs).
  KKTLayout kkt_layout;
};

}  // namespace ASSET
