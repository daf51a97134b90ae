// pelorin_harmonics._gfc: the data lines of an ICGEM .gfc file, scanned natively.
//
// scan(data, offset, line, degree, file_degree, C, S, given) reads the lines of `data` (bytes)
// from byte `offset` on, the first of them being line `line` + 1, with exactly the rules of the
// pure-Python scanner in icgem.py (lines end at '\n' only; words are separated by ASCII white
// space; "gfc n m C S [sigma_C sigma_S]", every line holding as many values as the first;
// numbers with e/E/d/D exponents, finite; 0 <= m <= n <= file_degree; no (n, m) twice). It
// stores C and S of every n <= degree into the C-ordered (degree + 1)^2 arrays C and S and that
// line's number into `given`, and returns
//   (status, line, start, end, first_count, first_count_line, earlier)
// status 0: every line read, `line` the file's last; status 1: the line `line`, bytes
// [start, end), is refused, a duplicate of line `earlier` when that is not 0. The caller forms
// the message from the refused line itself, so both scanners give the same texts.
//
// Numbers are converted by std::from_chars (correctly rounded, as Python's float()); values
// beyond its range (overflow to infinity, underflow to subnormals or zero) by std::strtod, also
// correctly rounded. The interpreter lock is released while scanning.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>

namespace py = pybind11;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

struct Token {
  const char* begin;
  const char* end;
};

/// [+-]?(\d+\.?\d*|\.\d+)([eEdD][+-]?\d+)? into a finite double; false for anything else.
///
/// One pass checks the grammar and gathers the decimal mantissa and power. Clinger's fast path:
/// a mantissa of at most 2^53 and a power of ten of at most 22 are both exact doubles, so one
/// multiplication or division rounds once, correctly, as from_chars and Python's float() do.
/// Every other number goes to from_chars.
bool parse_double(const Token& t, double& out) {
  static constexpr double tens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = t.begin;
  const char* const e = t.end;
  const bool negative = p != e && *p == '-';
  if (p != e && (*p == '+' || *p == '-')) ++p;
  std::uint64_t mantissa = 0;
  int significant = 0, scale = 0;
  bool any = false;
  for (; p != e && is_digit(*p); ++p) {
    any = true;
    if (significant > 0 || *p != '0') ++significant;
    if (significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p != e && *p == '.') {
    for (++p; p != e && is_digit(*p); ++p) {
      any = true;
      if (significant > 0 || *p != '0') ++significant;
      if (significant <= 19) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        --scale;
      }
    }
  }
  if (!any) return false;
  const char* exponent = nullptr;
  int power = 0;
  if (p != e && (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D')) {
    exponent = p++;
    const bool minus = p != e && *p == '-';
    if (p != e && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    for (; p != e && is_digit(*p); ++p)
      if (power < 100000) power = power * 10 + (*p - '0');
    if (p == digits) return false;
    if (minus) power = -power;
  }
  if (p != e) return false;

  const int total = scale + power;
  if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && total >= -22 && total <= 22) {
    const double value = static_cast<double>(mantissa);
    const double magnitude = total < 0 ? value / tens[-total] : value * tens[total];
    out = negative ? -magnitude : magnitude;
    return true;
  }

  // from_chars takes no leading '+' and only an e/E exponent.
  const char* first = t.begin + (*t.begin == '+' ? 1 : 0);
  const char* last = e;
  char small[64];
  std::string large;
  if (exponent != nullptr && (*exponent == 'd' || *exponent == 'D')) {
    const std::size_t length = e - first;
    char* copy = small;
    if (length < sizeof small) {
      std::memcpy(small, first, length);
    } else {
      large.assign(first, e);
      copy = large.data();
    }
    copy[exponent - first] = 'e';
    first = copy;
    last = copy + length;
  }
  const auto r = std::from_chars(first, last, out, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    const std::string terminated(first, last);
    out = std::strtod(terminated.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != last) {
    return false;
  }
  return std::isfinite(out);
}

/// [+-]?\d+ into an integer; more than 17 significant digits give +-10^18, beyond every degree
/// (as the pure-Python scanner does). False for anything else.
bool parse_int(const Token& t, long long& out) {
  const char* p = t.begin;
  bool negative = false;
  if (p != t.end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == t.end) return false;
  long long value = 0;
  int significant = 0;
  for (; p != t.end; ++p) {
    if (!is_digit(*p)) return false;
    if (significant > 0 || *p != '0') ++significant;
    if (significant <= 17) value = value * 10 + (*p - '0');
  }
  if (significant > 17) value = 1000000000000000000LL;
  out = negative ? -value : value;
  return true;
}

py::tuple scan(const py::bytes& data, Py_ssize_t offset, long long line, long long degree,
               long long file_degree, py::array_t<double> C, py::array_t<double> S,
               py::array_t<std::int64_t> given) {
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
  const Py_ssize_t width = degree + 1;
  for (const py::array* a :
       {static_cast<py::array*>(&C), static_cast<py::array*>(&S), static_cast<py::array*>(&given)})
    if (a->ndim() != 2 || a->shape(0) != width || a->shape(1) != width || !a->writeable() ||
        !(a->flags() & py::array::c_style))
      throw std::invalid_argument("C, S and given must be writable C-ordered (degree + 1)^2");
  if (offset < 0 || offset > size || degree < 0 || file_degree < degree)
    throw std::invalid_argument("offset or degrees out of range");
  double* const c = C.mutable_data();
  double* const s = S.mutable_data();
  std::int64_t* const lines = given.mutable_data();

  long long status = 0, start = 0, stop = 0, first_count = 0, first_line = 0, earlier = 0;
  {
    py::gil_scoped_release unlocked;
    std::unordered_map<std::uint64_t, long long> above;  // n > degree: (n, m) -> line
    const char* const base = buffer;
    const char* const end = buffer + size;
    const char* p = buffer + offset;
    constexpr int kept = 8;  // a longer line is refused on its count, whatever its words
    Token words[kept];
    while (p < end) {
      const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (eol == nullptr) eol = end;
      ++line;
      int count = 0;
      for (const char* q = p; q < eol;) {
        while (q < eol && is_space(*q)) ++q;
        if (q == eol) break;
        const char* w = q;
        while (q < eol && !is_space(*q)) ++q;
        if (count < kept) words[count] = Token{w, q};
        ++count;
      }
      if (count > 0) {
        const int values = count - 1;
        bool good =
            words[0].end - words[0].begin == 3 && std::memcmp(words[0].begin, "gfc", 3) == 0;
        good = good && (first_count == 0 ? (values == 4 || values == 6) : values == first_count);
        long long n = 0, m = 0;
        double v[6];
        good = good && parse_int(words[1], n) && parse_int(words[2], m);
        for (int k = 3; good && k < count; ++k) good = parse_double(words[k], v[k - 3]);
        good = good && 0 <= m && m <= n && n <= file_degree;
        if (good && n <= degree) {
          const Py_ssize_t at = n * width + m;
          if (lines[at] != 0) {
            earlier = lines[at];
            good = false;
          } else {
            lines[at] = line;
            c[at] = v[0];
            s[at] = v[1];
          }
        } else if (good) {
          const auto key = (static_cast<std::uint64_t>(n) << 32) | static_cast<std::uint64_t>(m);
          const auto [it, inserted] = above.emplace(key, line);
          if (!inserted) {
            earlier = it->second;
            good = false;
          }
        }
        if (!good) {
          status = 1;
          start = p - base;
          stop = eol - base;
          break;
        }
        if (first_count == 0) {
          first_count = values;
          first_line = line;
        }
      }
      p = eol + 1;
    }
  }
  return py::make_tuple(status, line, start, stop, first_count, first_line, earlier);
}

}  // namespace

PYBIND11_MODULE(_gfc, module) {
  module.doc() = "Native scanner of the data lines of ICGEM .gfc files (see icgem.py).";
  module.def("scan", &scan, py::arg("data"), py::arg("offset"), py::arg("line"), py::arg("degree"),
             py::arg("file_degree"), py::arg("C"), py::arg("S"), py::arg("given"));
}
