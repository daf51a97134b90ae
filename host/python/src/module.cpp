// The stand-in host's extension module: the submodules asset_asrl.VectorFunctions and
// asset_asrl.Solvers. The package's __init__ makes them importable under those names.
#include "bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_asset, m) {
  py::module_ vector_functions = m.def_submodule("VectorFunctions", "Dense vector functions.");
  // Registered names (and so rendered signatures) read asset_asrl.VectorFunctions.VectorFunction.
  vector_functions.attr("__name__") = "asset_asrl.VectorFunctions";
  asset_py::bind_vector_function(vector_functions);

  py::module_ solvers = m.def_submodule("Solvers", "What a solver does with a constraint.");
  solvers.attr("__name__") = "asset_asrl.Solvers";
  asset_py::bind_kkt_pass(solvers);
}
