// Validation of the field's coefficients, degree and order.
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <pelorin/harmonics.hpp>

namespace {

using Eigen::MatrixXd;

// Turns construction into a yes/no answer for the tests below: true when the constructor returns,
// false when it throws std::invalid_argument. An exception of another type is not caught and fails
// the calling test.
bool accepted(MatrixXd C, MatrixXd S, int degree, int order) {
  try {
    pelorin::Harmonics field(std::move(C), std::move(S), degree, order);
    return true;
  } catch (const std::invalid_argument& e) {
    // The message must match exactly. A non-fatal check is needed, since the fatal ASSERT form
    // holds a bare return, which a function returning bool cannot contain.
    EXPECT_STREQ(e.what(), "Invalid spherical-harmonic coefficients or degree/order");
    return false;
  }
}

TEST(FieldValidation, ShapesDegreeAndOrder) {
  struct Case {
    int c_rows, c_cols, s_rows, s_cols, degree, order;
    bool ok;
  };
  // Accepted rows have C and S square and of one size, at least degree + 1, with degree at least 2
  // and order from 0 to degree. So 6x6 passes for degree 3 with rows to spare, while 3x3 fails
  // because row 3 does not exist.
  const Case cases[] = {
      {3, 3, 3, 3, 2, 0, true},  {3, 3, 3, 3, 2, 2, true},    {3, 3, 3, 3, 2, 3, false},
      {3, 3, 3, 3, 1, 0, false}, {3, 3, 3, 3, 1, 1, false},   {3, 3, 3, 3, 2, -1, false},
      {3, 3, 3, 3, 3, 0, false}, {4, 4, 4, 4, 3, 3, true},    {6, 6, 6, 6, 3, 1, true},
      {4, 4, 4, 3, 2, 0, false}, {4, 3, 4, 3, 2, 0, false},   {4, 4, 3, 4, 2, 0, false},
      {4, 4, 5, 5, 2, 0, false}, {0, 0, 0, 0, 2, 0, false},   {0, 0, 0, 0, 0, 0, false},
      {3, 1, 3, 1, 2, 0, false}, {3, 3, 3, 3, -5, -6, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accepted(MatrixXd::Ones(c.c_rows, c.c_cols), MatrixXd::Ones(c.s_rows, c.s_cols),
                       c.degree, c.order),
              c.ok)
        << c.c_rows << "x" << c.c_cols << ", " << c.s_rows << "x" << c.s_cols << ", degree "
        << c.degree << ", order " << c.order;
}

TEST(FieldValidation, NonFiniteEntryAnywhereIsRejected) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  // Entries that are read, and entries that never are: the central term, degree 1, m > n, S(n, 0),
  // and rows and columns beyond the degree and order.
  const std::pair<int, int> where[] = {{0, 0}, {1, 3}, {1, 1}, {2, 0}, {3, 2}, {4, 4}, {2, 4}};
  for (double v : bad)
    for (auto [n, m] : where)
      for (bool in_s : {false, true}) {
        // Fresh matrices on each pass keep exactly one bad entry in the pair, so a rejection can
        // only come from that entry.
        MatrixXd C = MatrixXd::Ones(5, 5), S = MatrixXd::Ones(5, 5);
        (in_s ? S : C)(n, m) = v;
        EXPECT_FALSE(accepted(C, S, 3, 2)) << (in_s ? "S(" : "C(") << n << "," << m << ") = " << v;
      }
}

TEST(FieldValidation, KeepsWhatItSums) {
  // Rows beyond the degree, columns beyond the order and entries above the diagonal are not kept;
  // a strided view (a transposed one, as NumPy's C-ordered arrays arrive) is read where it lies.
  MatrixXd C = MatrixXd::Random(6, 6), S = MatrixXd::Random(6, 6);
  MatrixXd kept_C = MatrixXd::Zero(5, 5), kept_S = kept_C;
  for (int m = 0; m <= 3; ++m)
    for (int n = m; n <= 4; ++n) {
      kept_C(n, m) = C(n, m);
      kept_S(n, m) = S(n, m);
    }
  const MatrixXd Ct = C.transpose(), St = S.transpose();
  const Eigen::Map<const MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>> C_view(
      Ct.data(), 6, 6, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, 6)),
      S_view(St.data(), 6, 6, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, 6));
  for (const pelorin::Harmonics& field :
       {pelorin::Harmonics(C, S, 4, 3), pelorin::Harmonics(C_view, S_view, 4, 3)}) {
    EXPECT_EQ(field.C(), kept_C);
    EXPECT_EQ(field.S(), kept_S);
    EXPECT_EQ(field.C(4, 2), C(4, 2));
    EXPECT_EQ(field.S(3, 3), S(3, 3));
    EXPECT_EQ(field.degree(), 4);
    EXPECT_EQ(field.order(), 3);
    // The lower triangle of columns 0..3 to degree 4, C and S, and the columns' four starts; the
    // factors: s(1..3) with entry 0, and a pair (a, b) per n > m; one group of four orders, a
    // step per degree 0..4.
    const std::size_t kept = 5 + 4 + 3 + 2, pairs = 4 + 3 + 2 + 1;
    EXPECT_EQ(field.held_bytes(), sizeof(double) * (2 * kept + 4 + 2 * pairs) +
                                      4 * sizeof(std::ptrdiff_t) +
                                      5 * sizeof(pelorin::detail::OrderGroupStep));
  }
}

}  // namespace
