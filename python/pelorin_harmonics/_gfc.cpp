// pelorin_harmonics._gfc: the data lines of a coefficient file (ICGEM .gfc, PDS SHADR .tab, and
// any format of lines "[key] n m C S [sigma_C sigma_S]", in words or in fixed columns), scanned
// natively.
//
// scan(data, offset, line, degree, file_degree, file_order, C, S, sigma_C, sigma_S, given, key,
//      separator, record_keys, least=0, columns=[])
// reads the lines of `data` (bytes) from byte `offset` on, the first of them being line
// `line` + 1, with exactly the rules of the pure-Python scanner in _reader.py:
// - lines end at '\n' only;
// - `separator` None: words are separated by ASCII white space; a one-byte `separator` (b","):
//   fields are separated by it, white space around each dropped (a field may then be empty);
// - `key` (bytes) is the first word of every data line, or None for lines that start with n;
//   lines whose first word is one of `record_keys` are not read but recorded as (line, start,
//   end) for the caller;
// - every line holds as many values as the first, 4 or 6 (n and m counted); numbers with e/E/d/D
//   exponents, finite; 0 <= m <= n <= file_degree and m <= file_order;
// - lines of n <= degree are converted, C, S (and the sigmas, when those arrays are given and
//   the lines hold them) stored into the C-ordered (degree + 1)^2 arrays and the line's number
//   into `given`, and no (n, m) may come twice; lines of n > degree are checked for their key,
//   count and (n, m) only, never converted.
// - `least` (4 or 6; 0: every line holds exactly as many as the first): a line holds at least
//   `least` values, n and m counted, and its later words are not read (flags and times after a
//   record's sigmas);
// - `columns` (a list of (start, stop) byte offsets in the line, empty for words): the words are
//   the fixed columns [key] n m C S [sigma_C sigma_S], white space around each dropped; a value
//   column is a word when it starts before the line's end (trailing white space not counted),
//   a line that ends inside one is refused, bytes after the last column are not read.
// It returns
//   (status, line, start, end, first_count, first_count_line, earlier, records)
// status 0: every line read, `line` the file's last; status 1: the line `line`, bytes
// [start, end), is refused, a duplicate of line `earlier` when that is not 0. The caller forms
// the message from the refused line itself, so both scanners give the same texts. `records` is
// an (k, 3) int64 array of the recorded lines.
//
// Numbers are converted by std::from_chars (correctly rounded, as Python's float()); values
// beyond its range (overflow to infinity, underflow to subnormals or zero) by std::strtod, also
// correctly rounded. The interpreter lock is released while scanning.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

/// The words of one line: ASCII white space between them (separator 0), or the separator with
/// optional white space around each field (a SHADR record: a field may then be empty). Keeps the
/// first `kept` words and returns how many there are; 0 for a blank line.
constexpr int kept = 8;  // a longer line is refused on its count unless later words go unread
int split_words(const char* p, const char* eol, char separator, Token (&words)[kept]) {
  int count = 0;
  if (separator == 0) {
    for (const char* q = p; q < eol;) {
      while (q < eol && is_space(*q)) ++q;
      if (q == eol) break;
      const char* w = q;
      while (q < eol && !is_space(*q)) ++q;
      if (count < kept) words[count] = Token{w, q};
      ++count;
    }
    return count;
  }
  const char* q = p;
  while (q < eol && is_space(*q)) ++q;
  if (q == eol) return 0;
  for (const char* field = p;;) {
    const char* comma = static_cast<const char*>(std::memchr(field, separator, eol - field));
    const char* stop = comma == nullptr ? eol : comma;
    const char* b = field;
    const char* e = stop;
    while (b < e && is_space(*b)) ++b;
    while (e > b && is_space(e[-1])) --e;
    if (count < kept) words[count] = Token{b, e};
    ++count;
    if (comma == nullptr) break;
    field = comma + 1;
  }
  return count;
}

/// The words of one line of fixed columns: each column [start, stop) of `columns` (byte offsets
/// in the line), white space around it dropped. The first column, the key's when the lines are
/// keyed, is always a word (empty past the line's end); every other one is a word when it starts
/// before the line's end, white space at the end of the line not counted. Bytes after the last
/// column are not read. Returns the count, 0 for a blank line; `cut` tells that the line ends
/// inside a column it holds.
int split_columns(const char* p, const char* eol, const std::vector<std::pair<int, int>>& columns,
                  bool keyed, Token (&words)[kept], bool& cut) {
  const char* last = eol;
  while (last > p && is_space(last[-1])) --last;
  cut = false;
  if (last == p) return 0;
  const std::ptrdiff_t length = last - p;
  int count = 0;
  for (std::size_t k = 0; k < columns.size() && count < kept; ++k) {
    const auto [start, stop] = columns[k];
    if (start >= length && !(keyed && k == 0)) continue;
    if (start < length && stop > length) cut = true;
    const char* b = p + std::min<std::ptrdiff_t>(start, length);
    const char* e = p + std::min<std::ptrdiff_t>(stop, length);
    while (b < e && is_space(*b)) ++b;
    while (e > b && is_space(e[-1])) --e;
    words[count++] = Token{b, e};
  }
  return count;
}

bool is_word(const Token& t, const std::string& word) {
  return static_cast<std::size_t>(t.end - t.begin) == word.size() &&
         std::memcmp(t.begin, word.data(), word.size()) == 0;
}

/// A writable C-ordered (width, width) float64 array, or None.
double* optional_matrix(const py::object& array, Py_ssize_t width) {
  if (array.is_none()) return nullptr;
  auto a = py::cast<py::array_t<double>>(array);
  if (a.ndim() != 2 || a.shape(0) != width || a.shape(1) != width || !a.writeable() ||
      !(a.flags() & py::array::c_style))
    throw std::invalid_argument("sigma_C and sigma_S must be writable C-ordered (degree + 1)^2");
  return a.mutable_data();
}

py::tuple scan(const py::bytes& data, Py_ssize_t offset, long long line, long long degree,
               long long file_degree, long long file_order, py::array_t<double> C,
               py::array_t<double> S, const py::object& sigma_C, const py::object& sigma_S,
               py::array_t<std::int64_t> given, const py::object& key, const py::object& separator,
               const py::list& record_keys, int least, const py::list& columns) {
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
  const Py_ssize_t width = degree + 1;
  for (const py::array* a :
       {static_cast<py::array*>(&C), static_cast<py::array*>(&S), static_cast<py::array*>(&given)})
    if (a->ndim() != 2 || a->shape(0) != width || a->shape(1) != width || !a->writeable() ||
        !(a->flags() & py::array::c_style))
      throw std::invalid_argument("C, S and given must be writable C-ordered (degree + 1)^2");
  if (offset < 0 || offset > size || degree < 0 || file_degree < degree || file_order < 0)
    throw std::invalid_argument("offset or degrees out of range");
  const bool keyed = !key.is_none();
  const std::string data_key = keyed ? py::cast<std::string>(py::bytes(key)) : std::string();
  char split = 0;
  if (!separator.is_none()) {
    const auto one = py::cast<std::string>(py::bytes(separator));
    if (one.size() != 1 || is_space(one[0]) || one[0] == '\n')
      throw std::invalid_argument("separator must be None or one byte other than white space");
    split = one[0];
  }
  if (least != 0 && least != 4 && least != 6)
    throw std::invalid_argument("least must be 0, 4 or 6");
  std::vector<std::pair<int, int>> fixed;
  for (const auto& item : columns) {
    const auto column = py::cast<std::pair<int, int>>(item);
    if (column.first < 0 || column.second <= column.first)
      throw std::invalid_argument("a column is a pair 0 <= start < stop");
    fixed.push_back(column);
  }
  if (!fixed.empty() && (!separator.is_none() || fixed.size() > kept ||
                         fixed.size() < static_cast<std::size_t>(keyed ? 5 : 4)))
    throw std::invalid_argument("columns: [key] n m C S [sigma_C sigma_S], and no separator");
  std::vector<std::string> recorded;
  for (const auto& item : record_keys)
    recorded.push_back(py::cast<std::string>(py::bytes(py::reinterpret_borrow<py::object>(item))));
  double* const c = C.mutable_data();
  double* const s = S.mutable_data();
  double* const sc = optional_matrix(sigma_C, width);
  double* const ss = optional_matrix(sigma_S, width);
  std::int64_t* const lines = given.mutable_data();
  const int first_value = keyed ? 1 : 0;  // a keyed line starts with its key

  long long status = 0, start = 0, stop = 0, first_count = 0, first_line = 0, earlier = 0;
  std::vector<std::int64_t> records;  // (line, start, end) of each time-variable line
  {
    py::gil_scoped_release unlocked;
    const char* const base = buffer;
    const char* const end = buffer + size;
    const char* p = buffer + offset;
    Token words[kept];
    while (p < end) {
      const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (eol == nullptr) eol = end;
      ++line;
      bool cut = false;
      const int count = fixed.empty() ? split_words(p, eol, split, words)
                                      : split_columns(p, eol, fixed, keyed, words, cut);
      if (count > 0) {
        bool good = true;
        if (keyed && !is_word(words[0], data_key)) {
          good = false;
          for (const std::string& record : recorded) good = good || is_word(words[0], record);
          if (good) {
            records.insert(records.end(), {line, p - base, eol - base});
            p = eol + 1;
            continue;
          }
        }
        // With `least`, a line holds at least that many values and its later words are not read.
        const int written = count - first_value;
        const int values = least != 0 ? least : written;
        good = good && !cut && written >= values &&
               (first_count == 0 ? (values == 4 || values == 6) : values == first_count);
        long long n = 0, m = 0;
        good = good && parse_int(words[first_value], n) && parse_int(words[first_value + 1], m);
        good = good && 0 <= m && m <= n && n <= file_degree && m <= file_order;
        if (good && n <= degree) {
          double v[6];
          for (int k = 2; good && k < values; ++k)
            good = parse_double(words[first_value + k], v[k - 2]);
          const Py_ssize_t at = n * width + m;
          if (good && lines[at] != 0) {
            earlier = lines[at];
            good = false;
          } else if (good) {
            lines[at] = line;
            c[at] = v[0];
            s[at] = v[1];
            if (values == 6 && sc != nullptr && ss != nullptr) {
              sc[at] = v[2];
              ss[at] = v[3];
            }
          }
        }
        // Above the degree read a line is checked for its key, its count and its (n, m) only:
        // its numbers are neither converted nor compared with other lines.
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
  const auto rows = static_cast<py::ssize_t>(records.size() / 3);
  py::array_t<std::int64_t> found({rows, py::ssize_t{3}});
  if (rows > 0)
    std::memcpy(found.mutable_data(), records.data(), records.size() * sizeof(std::int64_t));
  return py::make_tuple(status, line, start, stop, first_count, first_line, earlier, found);
}

}  // namespace

PYBIND11_MODULE(_gfc, module) {
  module.doc() = "Native scanner of the data lines of coefficient files (see _reader.py).";
  module.def("scan", &scan, py::arg("data"), py::arg("offset"), py::arg("line"), py::arg("degree"),
             py::arg("file_degree"), py::arg("file_order"), py::arg("C"), py::arg("S"),
             py::arg("sigma_C"), py::arg("sigma_S"), py::arg("given"), py::arg("key"),
             py::arg("separator"), py::arg("record_keys"), py::arg("least") = 0,
             py::arg("columns") = py::list());
}
