// Reads the coefficients of an ICGEM .gfc gravity model (fully normalized), for reference tests.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

// A max_degree of -1 means that no header line has set it, which read_gfc checks before sizing the
// matrices. The constants gm and radius stay 0 if the header lacks them.
struct GfcModel {
  Eigen::MatrixXd C, S;  // (max_degree + 1) square, entry (n, m) at row n, column m
  int max_degree = -1;
  double gm = 0, radius = 0;
};

inline double parse_gfc_number(std::string text) {
  // Fortran-style exponents are rewritten first, 1.5D-06 to 1.5e-06; std::stod would otherwise
  // stop at the D and return 1.5 without an error.
  for (char& c : text)
    if (c == 'd' || c == 'D') c = 'e';
  return std::stod(text);
}

inline GfcModel read_gfc(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  GfcModel model;
  std::string line;
  bool in_header = true;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    if (in_header) {
      std::string value;
      if (key == "end_of_head") {
        in_header = false;
        if (model.max_degree < 0) throw std::runtime_error(path + ": no max_degree");
        // The size is known only once the header ends. Starting from zero makes any coefficient
        // absent from the file read as 0.
        model.C = Eigen::MatrixXd::Zero(model.max_degree + 1, model.max_degree + 1);
        model.S = model.C;
      } else if (key == "max_degree" && words >> value) {
        model.max_degree = std::stoi(value);
      } else if (key == "earth_gravity_constant" && words >> value) {
        model.gm = parse_gfc_number(value);
      } else if (key == "radius" && words >> value) {
        model.radius = parse_gfc_number(value);
      } else if (key == "norm" && words >> value && value != "fully_normalized") {
        throw std::runtime_error(path + ": not fully normalized");
      }
      continue;
    }
    if (key != "gfc") continue;
    int n, m;
    std::string c, s;
    // The coefficients are read as text because stream extraction into a double does not handle a
    // D exponent. Any further columns on the line are ignored.
    if (!(words >> n >> m >> c >> s)) throw std::runtime_error(path + ": bad line " + line);
    model.C(n, m) = parse_gfc_number(c);
    model.S(n, m) = parse_gfc_number(s);
  }
  // Without end_of_head no data line was parsed and the matrices were never sized, so the empty
  // model is refused.
  if (in_header) throw std::runtime_error(path + ": no end_of_head");
  return model;
}
