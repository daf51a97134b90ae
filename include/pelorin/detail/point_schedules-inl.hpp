/**
 * \file point_schedules-inl.hpp
 * \brief The one-point schedules: orders side by side. Part of the engine's body
 * (engine_body-inl.hpp), which includes it once per target; no include guard, on purpose.
 *
 * One order's vertical pass is a chain of dependent steps. The passes of different orders m are
 * independent once their sectoral pairs are known, so one point runs several orders at once,
 * each doing exactly its own pass's operations, and their terms enter the sum in the literal
 * reading's order (m ascending, then n ascending):
 *
 *   PackedPairsSum       Taylor order 1: each order's four coefficients in one Pack<4>
 *                        (PackedRep), orders m and m + 1 side by side; order m + 1's terms are
 *                        held and summed after order m's last.
 *   OrderGroupsSum       Taylor orders 2 and 3 (and 1 on AVX-512): orders m0..m0 + 3 (a group)
 *                        in the four lanes of a Pack<4> per coefficient; each step's terms c V
 *                        and s W are stored as rows of each order's coefficients and summed
 *                        (TermsFold) after the group, lane 0 over n ascending, then lane 1, and
 *                        so on. The sectoral pairs come from one chain over m (SectoralChain),
 *                        whose four products run in the four lanes of one register per
 *                        coefficient. On AVX-512 (Width 8, at every Taylor order from
 *                        eight_orders_from_degree on) the orders in groups run eight at a time
 *                        from a multiple of eight on, in one 512-bit register per coefficient
 *                        (EightOrdersGroup), the same operations per lane, their terms summed in
 *                        the same order while the next group's steps run; at Taylor orders 2
 *                        and 3 an unscaled group runs V's pass, then W's.
 *
 * Each is a sum that `expansion` (engine_body-inl.hpp) calls between the seeds and the finish, as
 * it calls the recursion's. Which schedule an instruction set runs is decided in engine.hpp
 * (`schedules`). Both keep their terms in the thread's scratch block (scratch.hpp), not in their
 * frames; without one (memory ran out) they run every order alone, as they do the orders that do
 * not fit.
 */

#include "scratch.hpp"

HWY_BEFORE_NAMESPACE();
namespace pelorin::detail::HWY_NAMESPACE {

// ---- Taylor order 1: two orders at a time -----------------------------------------------------

/// Order m + 1's column longest held: 128 KiB of terms.
constexpr int pair_capacity = 2048;

/// c V and s W of each degree m + 1 + j of order m + 1, in the scratch block.
struct PairTerms {
  alignas(64) double t[pair_capacity][2][4];

  HWY_INLINE void hold(int j, double c, double s, const Pack<4>& V, const Pack<4>& W) {
    op_store(op_mul(splat<Pack<4>>(c), V), t[j][0]);
    op_store(op_mul(splat<Pack<4>>(s), W), t[j][1]);
  }
  /// sum = (c V + sum) + s W for j = first..last - 1.
  HWY_INLINE void sum_into(int first, int last, Pack<4>& acc) const {
    for (int j = first; j < last; ++j)
      acc = op_add(op_add(load<Pack<4>>(t[j][0]), acc), load<Pack<4>>(t[j][1]));
  }
};

/// The values of orders m and m + 1 at one degree each.
struct TwoOrders {
  Pack<4> m0, m1;
};

/// The passes of orders m and m + 1 from their sectoral pairs, order m's terms summed into acc,
/// order m + 1's held and summed after them. `ab` moves past both columns.
HWY_INLINE void paired_pass(const FieldArrays& f, int m, const PackedLeft1& rho,
                            const PackedLeft1& Zrho, const Pack<4>& V0, const Pack<4>& W0,
                            const Pack<4>& V1, const Pack<4>& W1, const double*& ab,
                            PairTerms& held, Pack<4>& acc) {
  Pack<4> sum = acc;  // carried in a local, as in unscaled_pass
  using R = PackedRep;
  const double* C0 = f.C_column(m);
  const double* S0 = f.S_column(m);
  const double* C1 = f.C_column(m + 1);
  const double* S1 = f.S_column(m + 1);
  const double* ab0 = ab;
  const double* ab1 = ab + 2 * (f.degree - m);
  const int steps = f.degree - m;  // order m + 1 takes one step fewer
  TwoOrders Va{V0, V1}, Wa{W0, W1}, Vb{R::zero(), R::zero()}, Wb = Vb;
  // Degree m + j of order m is summed when m + j >= 2, degree m + 1 + j of order m + 1 when
  // m + 1 + j >= 2 (degrees 0 and 1 are not summed): order 0 takes its first step before the
  // loop, and the loop tests nothing. The factors are read in step order, so each column's
  // pointer just moves on.
  const double* a0 = ab0;
  const double* a1 = ab1;
  const auto step = [&](int j, const TwoOrders& nv, const TwoOrders& nw, TwoOrders& ov,
                        TwoOrders& ow, bool summed) PELORIN_INLINE_LAMBDA {
    vertical_step<R>(rho, Zrho, a0, nv.m0, nw.m0, ov.m0, ow.m0);
    vertical_step<R>(rho, Zrho, a1, nv.m1, nw.m1, ov.m1, ow.m1);
    a0 += 2;
    a1 += 2;
    if (summed) R::accumulate(C0[j], S0[j], ov.m0, ow.m0, sum);
    held.hold(j, C1[j], S1[j], ov.m1, ow.m1);
  };
  if (m >= 2) R::accumulate(C0[0], S0[0], Va.m0, Wa.m0, sum);
  held.hold(0, C1[0], S1[0], Va.m1, Wa.m1);
  int first = 1;
  if (m == 0 && steps - 1 >= 1) {
    step(1, Va, Wa, Vb, Wb, false);
    std::swap(Va, Vb);
    std::swap(Wa, Wb);
    first = 2;
  }
  alternating_steps(first, steps - 1, Va, Wa, Vb, Wb,
                    [&](int j, const TwoOrders& nv, const TwoOrders& nw, TwoOrders& ov,
                        TwoOrders& ow) PELORIN_INLINE_LAMBDA { step(j, nv, nw, ov, ow, true); });
  // Order m's last degree.
  vertical_step<R>(rho, Zrho, a0, Va.m0, Wa.m0, Vb.m0, Wb.m0);
  R::accumulate(C0[steps], S0[steps], Vb.m0, Wb.m0, sum);
  held.sum_into(m + 1 >= 2 ? 0 : 1, steps, sum);
  ab += 2 * (steps + steps - 1);
  acc = sum;
}

/// The sum of one point at Taylor order 1, orders two at a time where both sectoral pairs are
/// unscaled and order m + 1's column fits `pair_capacity`; any other order runs alone.
struct PackedPairsSum {
  using Rep = PackedRep;
  using Number = double;
  static constexpr int taylor_order = 1;

  HWY_INLINE static Pack<4> run(const FieldArrays& f, const Seeds<double, 1>& s) {
    using R = PackedRep;
    const PackedLeft1 rho = R::left(s.rho), Xrho = R::left(s.Xrho), Yrho = R::left(s.Yrho),
                      Zrho = R::left(s.Zrho);
    Pack<4> V = R::value(s.inv_r), W = R::zero(), acc = R::zero();
    PairScale<1> scale;
    const double* ab = f.vertical;
    static_assert(sizeof(PairTerms) <= scratch_bytes && alignof(PairTerms) <= scratch_alignment);
    const ScratchLease lease;
    PairTerms* const held = static_cast<PairTerms*>(lease.get());
    const int last = std::min(f.order, f.degree);
    int m = 0;
    while (m <= last) {
      // (V, W) is order m's pair.
      if (held == nullptr || scale.scaled() || m == last || f.degree - m > pair_capacity) {
        order_pass<R>(f, m, rho, Zrho, V, W, scale, ab, acc);
        if (++m <= last) sectoral_step<R>(f, m, Xrho, Yrho, V, W, scale);
        continue;
      }
      const Pack<4> Vm = V, Wm = W;
      sectoral_step<R>(f, m + 1, Xrho, Yrho, V, W, scale);
      if (scale.scaled()) {  // order m + 1 is scaled: order m alone, order m + 1 next time round
        unscaled_pass<R>(f, m, rho, Zrho, Vm, Wm, ab, acc);
        ++m;
        continue;
      }
      paired_pass(f, m, rho, Zrho, Vm, Wm, V, W, ab, *held, acc);
      m += 2;
      if (m <= last) sectoral_step<R>(f, m, Xrho, Yrho, V, W, scale);
    }
    return acc;
  }
};

// ---- Taylor orders 2 and 3: four orders per register -----------------------------------------

/// The sectoral chain of one point: (V, W) of order m from order m - 1, with its scale. Its four
/// products X rho V, X rho W, Y rho W, Y rho V run in the four lanes of one register per
/// coefficient, each lane exactly the scalar product's fused multiply-adds: the left factor holds
/// (X, X, Y, Y) rho and the pair (V, W, W, V). Then, per coefficient, with the halves swapped,
/// one subtract-add gives (xv - yw, xw + yv, yw - xv, yv + xw), lanes 0 and 1 the sums of the
/// scalar step (a - b = -(b - a) and a + b = b + a exactly), times s; lanes (0, 1, 1, 0) are the
/// next pair. The guard's largest magnitude over every lane equals the scalar step's (lanes 2
/// and 3 are -V and W), so the pair is scaled exactly as there.
template <int N>
struct SectoralChain {
  using SR = TaylorRep<double, N>;
  using T1 = TaylorOf<double, N>;
  using T4 = TaylorOf<Pack<4>, N>;
  static constexpr int M = T1::size;
  T4 XY;    // (X rho, X rho, Y rho, Y rho) per coefficient
  T4 pair;  // (V, W, W, V) per coefficient
  PairScale<1> scale;

  HWY_INLINE explicit SectoralChain(const Seeds<double, N>& s) {
    for (int k = 0; k < M; ++k) {
      alignas(32) const double xy[4] = {s.Xrho.c[k], s.Xrho.c[k], s.Yrho.c[k], s.Yrho.c[k]};
      XY.c[k] = load<Pack<4>>(xy);
    }
    set(s.inv_r, SR::zero());
  }

  /// The pair (V, W) from scalars.
  HWY_INLINE void set(const T1& V, const T1& W) {
    for (int k = 0; k < M; ++k) {
      alignas(32) const double vwwv[4] = {V.c[k], W.c[k], W.c[k], V.c[k]};
      pair.c[k] = load<Pack<4>>(vwwv);
    }
  }

  /// Coefficient k of V and of W (lanes 0 and 1).
  HWY_INLINE void coefficient(int k, double& v, double& w) const {
    alignas(32) double lanes[4];
    op_store(pair.c[k], lanes);
    v = lanes[0];
    w = lanes[1];
  }

  /// V and W as scalars.
  HWY_INLINE void values(T1& V, T1& W) const {
    for (int k = 0; k < M; ++k) coefficient(k, V.c[k], W.c[k]);
  }

  /// The pair of order m from order m - 1's (none for m = 0). Out of line: inlined, it crowds
  /// the registers of the group's step loop that follows it (more instructions counted there).
  HWY_NOINLINE void advance(const FieldArrays& f, int m) {
    if (m < 1) return;
    const T4 p = TaylorRep<Pack<4>, N>::product(XY, pair);
    const Pack<4> ps = splat<Pack<4>>(f.sectoral[m]);
    Pack<4> mx = splat<Pack<4>>(0.0);
    for (int k = 0; k < M; ++k) {
      const Pack<4> r = op_mul(ps, sub_add(p.c[k], swap_halves(p.c[k])));
      mx = op_max_abs(mx, r);
      pair.c[k] = lanes_0110(r);
    }
    alignas(32) double lanes[4];
    op_store(mx, lanes);
    const double largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    double factor;
    if (HWY_UNLIKELY(scale.after_sectoral(&largest, &factor))) {
      T1 V, W;
      values(V, W);
      SR::scale(V, &factor);
      SR::scale(W, &factor);
      set(V, W);
    }
  }
};

/// The sum of a group's stored terms in the literal reading's order: lane 0's rows over n
/// ascending, then lane 1's, and so on (degrees 0 and 1 not summed), each row into the sum as
/// (c V + sum) + s W per coefficient. A group's rows may be added all at once (`add_all`) or a few
/// at a time (`add_rows`) while the next group's steps run, the same adds in the same order.
template <int N>
struct TermsFold {
  static constexpr int G = OrdersPass<N>::registers, row = OrdersPass<N>::row,
                       padded = OrdersPass<N>::padded;
  Pack<4> acc[G];
  const double* base = nullptr;  // lane 0's first row
  std::ptrdiff_t stride = 0;     // doubles from one lane's rows to the next's
  const double* t = nullptr;     // the next row, null when every row is added
  const double* end = nullptr;   // past the lane's last row
  int lane = 0, used = 0, m = 0, degree = 0;

  /// The rows of orders m..m + used - 1, lane l's at base + l stride.
  HWY_INLINE void start(const double* base_, std::ptrdiff_t stride_, int m_, int used_,
                        int degree_) {
    set_rows(base_, stride_, m_, used_, degree_);
    lane = -1;
    next_lane();
  }

  /// Rows still to add.
  HWY_INLINE std::ptrdiff_t rows_left() const {
    if (t == nullptr) return 0;
    std::ptrdiff_t n = (end - t) / row;
    for (int l = lane + 1; l < used; ++l) n += std::max(0, rows_end(l) - rows_first(l));
    return n;
  }

  /// At most `count` rows.
  HWY_INLINE void add_rows(int count) {
    for (; count > 0 && t != nullptr; --count) {
      add(t);
      t += row;
      if (HWY_UNLIKELY(t == end)) next_lane();
    }
  }

  HWY_INLINE void add_all() {
    if (t == nullptr) return;
    for (; t != end; t += row) add(t);
    add_lanes(lane + 1);
    t = end = nullptr;
  }

  /// Every row of orders m..m + used - 1 at once, as start then add_all.
  HWY_INLINE void add_group(const double* base_, std::ptrdiff_t stride_, int m_, int used_,
                            int degree_) {
    set_rows(base_, stride_, m_, used_, degree_);
    add_lanes(0);
    t = end = nullptr;
  }

 private:
  HWY_INLINE void set_rows(const double* base_, std::ptrdiff_t stride_, int m_, int used_,
                           int degree_) {
    base = base_;
    stride = stride_;
    m = m_;
    used = used_;
    degree = degree_;
  }
  HWY_INLINE void add_lanes(int from) {
    for (int l = from; l < used; ++l) {
      const double* const lane_rows = base + l * stride;
      const double* const last = lane_rows + std::ptrdiff_t(rows_end(l)) * row;
      for (const double* r = lane_rows + std::ptrdiff_t(rows_first(l)) * row; r < last; r += row)
        add(r);
    }
  }
  HWY_INLINE void add(const double* r) {
    for (int g = 0; g < G; ++g)
      acc[g] = op_add(op_add(load<Pack<4>>(r + 4 * g), acc[g]), load<Pack<4>>(r + padded + 4 * g));
  }
  HWY_INLINE int rows_first(int l) const { return m + l >= 2 ? 0 : 2 - (m + l); }
  HWY_INLINE int rows_end(int l) const { return degree - (m + l) + 1; }
  HWY_INLINE void next_lane() {
    while (++lane < used) {
      const int first = rows_first(lane), last = rows_end(lane);
      if (first < last) {
        t = base + lane * stride + std::ptrdiff_t(first) * row;
        end = base + lane * stride + std::ptrdiff_t(last) * row;
        return;
      }
    }
    t = end = nullptr;
  }
};

/// The vertical passes of orders m0..m0 + used - 1 (m0 a multiple of four) of one point, in four
/// lanes, their terms into `buffer` (lane l's at l * Stride doubles), scaled when any lane is.
template <int N, bool Scaled, std::ptrdiff_t Stride>
struct OrdersGroup {
  using T = TaylorOf<Pack<4>, N>;
  static constexpr int M = OrdersPass<N>::M;
  const T& rho;
  const T& Zrho;
  const OrderGroupStep* steps;
  double* buffer;
  int last[4];
  PairScale<4> scale;

  HWY_INLINE OrdersGroup(const FieldArrays& f, int m0, int used, const T& rho_, const T& Zrho_,
                         const int* exponent, double* buffer_)
      : rho(rho_),
        Zrho(Zrho_),
        steps(f.group_steps + order_group_offset(f.degree, f.first_group, m0 / 4)),
        buffer(buffer_) {
    for (int l = 0; l < 4; ++l) last[l] = l < used ? f.degree - (m0 + l) : -1;
    scale.set(exponent);
  }

  /// Degree m + j of every lane: c V and s W (of 2^-e V, 2^-e W when scaled) into the buffer, as
  /// rows of each lane's coefficients. (A lane past its column stores zeros: its c, s are zero.)
  HWY_INLINE void store_terms(int j, const T& Vc, const T& Wc) {
    const Pack<4> pc = load<Pack<4>>(steps[j].c), ps = load<Pack<4>>(steps[j].s);
    const Pack<4> u = load<Pack<4>>(scale.unscale);
    for (int w = 0; w < 2; ++w) {
      const T& value = w == 0 ? Vc : Wc;
      const Pack<4> factor = w == 0 ? pc : ps;
      for (int g = 0; g < OrdersPass<N>::registers; ++g) {
        Pack<4> r[4];
        for (int i = 0; i < 4; ++i) {
          const int k = 4 * g + i;
          if (k >= M) {
            r[i] = splat<Pack<4>>(0.0);
          } else if constexpr (Scaled) {
            r[i] = op_mul(factor, op_mul(u, value.c[k]));
          } else {
            r[i] = op_mul(factor, value.c[k]);
          }
        }
        store_transposed(r,
                         buffer + std::ptrdiff_t(j) * OrdersPass<N>::row +
                             w * OrdersPass<N>::padded + 4 * g,
                         Stride);
      }
    }
  }

  /// Step j: the vertical step of each lane's order, with its own a, b (zeros past its column).
  HWY_INLINE void step(int j, const T& nv, const T& nw, T& ov, T& ow) const {
    const OrderGroupStep& factors = steps[j];
    vertical_combine<TaylorRep<Pack<4>, N>>(
        rho, Zrho,
        [&factors]() PELORIN_INLINE_LAMBDA {
          return StepFactors<Pack<4>>{load<Pack<4>>(factors.a), load<Pack<4>>(factors.b)};
        },
        nv, nw, ov, ow);
  }

  /// After a step of a scaled group: the guard's scaling back down, lane by lane, of the new
  /// degree and the one before (scaled_pass's).
  HWY_INLINE void guard(T& nv, T& nw, T& ov, T& ow) {
    if constexpr (Scaled) {
      alignas(32) double largest0[4], factor[4];
      op_store(op_max_abs(op_max_abs(splat<Pack<4>>(0.0), nv.c[0]), nw.c[0]), largest0);
      if (scale.after_step(largest0, factor)) {
        const Pack<4> fl = load<Pack<4>>(factor);
        for (int k = 0; k < M; ++k) {
          nv.c[k] = op_mul(fl, nv.c[k]);
          nw.c[k] = op_mul(fl, nw.c[k]);
          ov.c[k] = op_mul(fl, ov.c[k]);
          ow.c[k] = op_mul(fl, ow.c[k]);
        }
      }
    }
  }

  /// The passes from the sectoral pairs (V, W), lane l of order m0 + l.
  HWY_INLINE void run(const T& V, const T& W) {
    T Va = V, Wa = W, Vb = zero<Pack<4>, N>(), Wb = Vb;
    store_terms(0, Va, Wa);
    // Order m0's column is the longest.
    alternating_steps(1, last[0], Va, Wa, Vb, Wb, [&](int j, T& nv, T& nw, T& ov,
                                                       T& ow) PELORIN_INLINE_LAMBDA {
      step(j, nv, nw, ov, ow);
      guard(ov, ow, nv, nw);
      store_terms(j, ov, ow);
    });
  }
};

#if HWY_TARGET == HWY_AVX3
/// The vertical passes of orders m0..m0 + used - 1 (m0 a multiple of eight) of one point, in the
/// eight lanes of one 512-bit register per coefficient: lane l of order m0 + l, each lane exactly
/// its order's operations, as in OrdersGroup. Lanes 0-3 take their factors from the four-order
/// group m0 / 4, lanes 4-7 from group m0 / 4 + 1 while its columns last (`high_steps` steps),
/// zeros after, which is what a lane past its column reads in the four-order groups too.
template <int N, bool Scaled, std::ptrdiff_t Stride>
struct EightOrdersGroup {
  using T = TaylorOf<Pack<8>, N>;
  static constexpr int M = OrdersPass<N>::M;
  const T& rho;
  const T& Zrho;
  const OrderGroupStep* low;
  const OrderGroupStep* high;
  int high_steps;
  double* buffer;
  int last[8];
  PairScale<8> scale;

  HWY_INLINE EightOrdersGroup(const FieldArrays& f, int m0, int used, const T& rho_, const T& Zrho_,
                              const int* exponent, double* buffer_)
      : rho(rho_),
        Zrho(Zrho_),
        low(f.group_steps + order_group_offset(f.degree, f.first_group, m0 / 4)),
        high(nullptr),
        high_steps(0),
        buffer(buffer_) {
    if (m0 + 4 <= std::min(f.order, f.degree)) {
      high = f.group_steps + order_group_offset(f.degree, f.first_group, m0 / 4 + 1);
      high_steps = f.degree - (m0 + 4) + 1;
    }
    for (int l = 0; l < 8; ++l) last[l] = l < used ? f.degree - (m0 + l) : -1;
    scale.set(exponent);
  }

  /// Field `part` (a, b, c or s) of step j, lanes 0-3 from the low group, 4-7 from the high one
  /// (zeros where High is false).
  template <bool High>
  HWY_INLINE Pack<8> factor(const double (OrderGroupStep::*part)[4], int j) const {
    const hn::Full256<double> h;
    const auto lo = hn::Load(h, low[j].*part);
    const auto hi = High ? hn::Load(h, high[j].*part) : hn::Zero(h);
    return {{hn::Combine(hn::Full512<double>(), hi, lo)}};
  }

  /// Degree m + j of one value of every lane: c V (w = 0) or s W (w = 1), of 2^-e V, 2^-e W when
  /// scaled, into the buffer, as rows of each lane's coefficients.
  template <bool High, int w>
  HWY_INLINE void store_value_terms(int j, const T& value) {
    const Pack<8> factor_w = factor<High>(w == 0 ? &OrderGroupStep::c : &OrderGroupStep::s, j);
    const Pack<8> u = load<Pack<8>>(scale.unscale);
    for (int g = 0; g < OrdersPass<N>::registers; ++g) {
      Pack<8> r[4];
      for (int i = 0; i < 4; ++i) {
        const int k = 4 * g + i;
        if (k >= M) {
          r[i] = splat<Pack<8>>(0.0);
        } else if constexpr (Scaled) {
          r[i] = op_mul(factor_w, op_mul(u, value.c[k]));
        } else {
          r[i] = op_mul(factor_w, value.c[k]);
        }
      }
      store_transposed8(
          r, buffer + std::ptrdiff_t(j) * OrdersPass<N>::row + w * OrdersPass<N>::padded + 4 * g,
          Stride);
    }
  }

  /// Degree m + j of both values.
  template <bool High>
  HWY_INLINE void store_terms(int j, const T& Vc, const T& Wc) {
    store_value_terms<High, 0>(j, Vc);
    store_value_terms<High, 1>(j, Wc);
  }

  /// Step j of one value (V or W): older = a (Zrho newer) - b (rho older), the operations that
  /// `step` takes for each of the two.
  template <bool High>
  HWY_INLINE void value_step(int j, const T& newer, T& older) const {
    using R = TaylorRep<Pack<8>, N>;
    const Pack<8> a = factor<High>(&OrderGroupStep::a, j), b = factor<High>(&OrderGroupStep::b, j);
    const T z = R::product(Zrho, newer), r = R::product(rho, older);
    R::combine(a, b, z, r, older);
  }

  /// Steps first..last of one value, its degree j - 1 in `newer` and j - 2 in `older` (which
  /// hold the last two degrees after), its terms stored and `per_step` of the previous group's
  /// rows added at each step.
  template <bool High, int w>
  HWY_INLINE void value_pass(int first, int last_step, T& newer, T& older, TermsFold<N>& fold,
                             int per_step) {
    int j = first;
    for (; j + 1 <= last_step; j += 2) {
      value_step<High>(j, newer, older);
      store_value_terms<High, w>(j, older);
      fold.add_rows(per_step);
      value_step<High>(j + 1, older, newer);
      store_value_terms<High, w>(j + 1, newer);
      fold.add_rows(per_step);
    }
    if (j <= last_step) {
      value_step<High>(j, newer, older);
      store_value_terms<High, w>(j, older);
      fold.add_rows(per_step);
      std::swap(newer, older);
    }
  }

  template <bool High>
  HWY_INLINE void step(int j, const T& nv, const T& nw, T& ov, T& ow) const {
    vertical_combine<TaylorRep<Pack<8>, N>>(
        rho, Zrho,
        [&]() PELORIN_INLINE_LAMBDA {
          return StepFactors<Pack<8>>{factor<High>(&OrderGroupStep::a, j),
                                      factor<High>(&OrderGroupStep::b, j)};
        },
        nv, nw, ov, ow);
  }

  HWY_INLINE void guard(T& nv, T& nw, T& ov, T& ow) {
    if constexpr (Scaled) {
      alignas(64) double largest0[8], factor_l[8];
      op_store(op_max_abs(op_max_abs(splat<Pack<8>>(0.0), nv.c[0]), nw.c[0]), largest0);
      if (scale.after_step(largest0, factor_l)) {
        const Pack<8> fl = load<Pack<8>>(factor_l);
        for (int k = 0; k < M; ++k) {
          nv.c[k] = op_mul(fl, nv.c[k]);
          nw.c[k] = op_mul(fl, nw.c[k]);
          ov.c[k] = op_mul(fl, ov.c[k]);
          ow.c[k] = op_mul(fl, ow.c[k]);
        }
      }
    }
  }

  /// The passes from the sectoral pairs (V, W), lane l of order m0 + l: first the steps where the
  /// high group has columns, then the rest with its lanes' factors zero. Each step also adds
  /// `per_step` of the previous group's rows to the sum (`fold`).
  ///
  /// At Taylor orders 2 and 3 an unscaled group runs V's pass, then W's: the two values of two
  /// degrees each, in eight lanes, are more than the registers hold, and one value at a time
  /// spills less. (V and W meet only in the scaled pass's guard, which scales both at a step.)
  HWY_INLINE void run(const T& V, const T& W, TermsFold<N>& fold, int per_step) {
    T Va = V, Wa = W, Vb = zero<Pack<8>, N>(), Wb = Vb;
    const int split = std::min(high_steps - 1, last[0]);  // the high group's last step
    if (high_steps > 0) {
      store_terms<true>(0, Va, Wa);
    } else {
      store_terms<false>(0, Va, Wa);
    }
    if constexpr (!Scaled && N >= 2) {
      const int per_value_step = (per_step + 1) / 2;
      value_pass<true, 0>(1, split, Va, Vb, fold, per_value_step);
      value_pass<false, 0>(std::max(split, 0) + 1, last[0], Va, Vb, fold, per_value_step);
      value_pass<true, 1>(1, split, Wa, Wb, fold, per_value_step);
      value_pass<false, 1>(std::max(split, 0) + 1, last[0], Wa, Wb, fold, per_value_step);
      return;
    }
    alternating_steps(1, split, Va, Wa, Vb, Wb,
                      [&](int j, T& nv, T& nw, T& ov, T& ow) PELORIN_INLINE_LAMBDA {
                        step<true>(j, nv, nw, ov, ow);
                        guard(ov, ow, nv, nw);
                        store_terms<true>(j, ov, ow);
                        fold.add_rows(per_step);
                      });
    alternating_steps(std::max(split, 0) + 1, last[0], Va, Wa, Vb, Wb,
                      [&](int j, T& nv, T& nw, T& ov, T& ow) PELORIN_INLINE_LAMBDA {
                        step<false>(j, nv, nw, ov, ow);
                        guard(ov, ow, nv, nw);
                        store_terms<false>(j, ov, ow);
                        fold.add_rows(per_step);
                      });
  }
};
#endif

/// The sum of one point at Taylor order N, orders four at a time as above; the orders below the
/// first group whose columns fit the buffer (a multiple of four: the lowest orders of a field of
/// high degree), and every order when there is no buffer, run one at a time on scalars.
template <int N, int Width = 4>
struct OrderGroupsSum {
  using Rep = TaylorRep<double, N>;
  using Number = double;
  static constexpr int taylor_order = N;

  /// Out of line, as its step loop counted fewest instructions in a frame of its own.
  HWY_NOINLINE static TaylorOf<double, N> run(const FieldArrays& f, const Seeds<double, N>& s) {
    using SR = TaylorRep<double, N>;
    using T4 = TaylorOf<Pack<4>, N>;
    constexpr int M = OrdersPass<N>::M, G = OrdersPass<N>::registers;
    // At Taylor order 1 the buffer would hold longer columns than the field lays out groups for.
    constexpr int capacity = std::min(OrdersPass<N>::capacity, OrderGroups::widest_capacity);
    constexpr std::ptrdiff_t stride = std::ptrdiff_t(capacity) * OrdersPass<N>::row;
    static_assert(capacity <= OrderGroups::widest_capacity, "the field lays out too few groups");
    static_assert(4 * stride * sizeof(double) <= scratch_bytes,
                  "the terms exceed the scratch block");
    T4 rho4, Zrho4;
    for (int k = 0; k < M; ++k) {
      rho4.c[k] = splat<Pack<4>>(s.rho.c[k]);
      Zrho4.c[k] = splat<Pack<4>>(s.Zrho.c[k]);
    }
    SectoralChain<N> chain(s);
    TaylorOf<double, N> U = SR::zero();
    const int last = std::min(f.order, f.degree);
    // The terms of the groups: lane l's at buffer + l * stride.
    const ScratchLease lease;
    double* const buffer = static_cast<double*>(lease.get());
    const int alone = buffer != nullptr ? 4 * first_order_group(f.degree, capacity) : last + 1;
    int m = 0;
    for (; m <= last && m < alone; ++m) {
      chain.advance(f, m);
      TaylorOf<double, N> V, W;
      chain.values(V, W);
      const double* ab = f.vertical + 2 * vertical_column_start(f.degree, m);
      order_pass<SR>(f, m, s.rho, s.Zrho, V, W, chain.scale, ab, U);
    }
    // The sum in whole registers, four coefficients each (the padding's zeros unused).
    alignas(32) double row[4 * G] = {};
    for (int k = 0; k < M; ++k) row[k] = U.c[k];
    TermsFold<N> fold;
    for (int g = 0; g < G; ++g) fold.acc[g] = load<Pack<4>>(row + 4 * g);
    // Width 8: the orders from the first multiple of eight not run alone run eight at a time
    // (EightOrdersGroup), the one group of four below it four at a time.
    int eight_from = last + 1;
    if constexpr (Width == 8) {
      if (buffer != nullptr) eight_from = (alone + 7) / 8 * 8;
    }
    for (; m <= last && (Width == 4 || m < eight_from); m += 4) {
      const int used = std::min(4, last - m + 1);
      alignas(32) double seed[2][M][4] = {};
      int e[4] = {0, 0, 0, 0};
      bool scaled = false;
      for (int l = 0; l < used; ++l) {
        chain.advance(f, m + l);
        for (int k = 0; k < M; ++k) chain.coefficient(k, seed[0][k][l], seed[1][k][l]);
        e[l] = chain.scale.e[0];
        scaled |= e[l] != 0;
      }
      T4 V4, W4;
      for (int k = 0; k < M; ++k) {
        V4.c[k] = load<Pack<4>>(seed[0][k]);
        W4.c[k] = load<Pack<4>>(seed[1][k]);
      }
      if (HWY_UNLIKELY(scaled)) {
        OrdersGroup<N, true, stride>(f, m, used, rho4, Zrho4, e, buffer).run(V4, W4);
      } else {
        OrdersGroup<N, false, stride>(f, m, used, rho4, Zrho4, e, buffer).run(V4, W4);
      }
      fold.add_group(buffer, stride, m, used, f.degree);
    }
#if HWY_TARGET == HWY_AVX3
    if constexpr (Width == 8) {
      using T8 = TaylorOf<Pack<8>, N>;
      // Eight lanes hold columns as long as four lanes do, each group's terms in one half of the
      // scratch block.
      constexpr std::ptrdiff_t stride8 = stride;
      T8 rho8, Zrho8;
      for (int k = 0; k < M; ++k) {
        rho8.c[k] = splat<Pack<8>>(s.rho.c[k]);
        Zrho8.c[k] = splat<Pack<8>>(s.Zrho.c[k]);
      }
      constexpr std::ptrdiff_t half = 8 * stride8;
      static_assert(2 * half * sizeof(double) <= scratch_bytes, "two groups exceed the buffer");
      int group = 0;
      for (; m <= last; m += 8) {
        const int used = std::min(8, last - m + 1);
        alignas(64) double seed[2][M][8] = {};
        int e[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        bool scaled = false;
        for (int l = 0; l < used; ++l) {
          chain.advance(f, m + l);
          for (int k = 0; k < M; ++k) chain.coefficient(k, seed[0][k][l], seed[1][k][l]);
          e[l] = chain.scale.e[0];
          scaled |= e[l] != 0;
        }
        T8 V8, W8;
        for (int k = 0; k < M; ++k) {
          V8.c[k] = load<Pack<8>>(seed[0][k]);
          W8.c[k] = load<Pack<8>>(seed[1][k]);
        }
        // The group's terms go to the half of the buffer the previous group's do not hold; its
        // steps add those, spread evenly, and the rest are added after it.
        double* const terms = buffer + (group++ % 2) * half;
        const int steps = f.degree - m;
        const int per_step = steps > 0 ? int((fold.rows_left() + steps - 1) / steps) : 0;
        if (HWY_UNLIKELY(scaled)) {
          run_eight<true, stride8>(f, m, used, rho8, Zrho8, e, terms, V8, W8, fold, per_step);
        } else {
          run_eight<false, stride8>(f, m, used, rho8, Zrho8, e, terms, V8, W8, fold, per_step);
        }
        fold.add_all();
        fold.start(terms, stride8, m, used, f.degree);
      }
      fold.add_all();
    }
#endif
    for (int g = 0; g < G; ++g) op_store(fold.acc[g], row + 4 * g);
    for (int k = 0; k < M; ++k) U.c[k] = row[k];
    return U;
  }

#if HWY_TARGET == HWY_AVX3
  /// An eight-order group's passes, in a frame of their own (its values are large).
  template <bool Scaled, std::ptrdiff_t Stride>
  static HWY_NOINLINE void run_eight(const FieldArrays& f, int m, int used,
                                     const TaylorOf<Pack<8>, N>& rho8,
                                     const TaylorOf<Pack<8>, N>& Zrho8, const int* e,
                                     double* buffer, const TaylorOf<Pack<8>, N>& V8,
                                     const TaylorOf<Pack<8>, N>& W8, TermsFold<N>& fold,
                                     int per_step) {
    // A copy of the sum's state in this frame: the steps' stores to the buffer cannot reach
    // it, so it need not be reloaded after each of them.
    TermsFold<N> local = fold;
    EightOrdersGroup<N, Scaled, Stride>(f, m, used, rho8, Zrho8, e, buffer)
        .run(V8, W8, local, per_step);
    fold = local;
  }
#endif
};

}  // namespace pelorin::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();
