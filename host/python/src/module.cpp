// The stand-in host's extension module: the submodules asset_asrl.VectorFunctions and
// asset_asrl.Solvers. The package's __init__ makes them importable under those names. It also
// makes pybind11's shared base class refuse, instead of abort, instances of no bound class.
//
// _asset._multiply_adds(count) is for bench/python_threads.py only: `count` rounds of eight
// independent multiply-add chains in registers, with the GIL released. Python threads calling it
// at once show how far the machine itself runs that many threads in parallel (no memory traffic,
// no locks), the ceiling for the speed-up of threads calling the many-point methods.
#include <cstdint>
#include <string>

#include "bindings.hpp"

namespace py = pybind11;

namespace {

newfunc base_new = nullptr;

/**
 * tp_new of pybind11's base class of every bound class (pybind11_builtins.pybind11_object). Its
 * own allocates the C++ storage of the bound classes a type derives from, and when there are none
 * (the base itself, `type(f).__base__()`, as copyreg's protocol-0 pickling calls it, or a Python
 * class deriving from it directly) it throws a C++ exception through the interpreter's C frames,
 * which aborts the process. This one raises TypeError in that case and otherwise does the same.
 */
PyObject* checked_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (py::detail::all_type_info(type).empty()) {
    const std::string text = py::detail::get_fully_qualified_tp_name(type) +
                             " cannot be instantiated: it derives from no bound C++ class";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
  }
  return base_new(type, args, kwargs);
}

/// Installs checked_base_new; bound classes made before keep their own copy of the slot, which
/// never meets the case.
void check_base_instantiation() {
  auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  if (base->tp_new == &checked_base_new) return;
  base_new = base->tp_new;
  base->tp_new = &checked_base_new;
}

double multiply_adds(std::int64_t count) {
  py::gil_scoped_release released;
  double a[8] = {1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7};
  for (std::int64_t i = 0; i < count; ++i)
    for (double& v : a) v = v * 0.999999 + 1e-6;
  double sum = 0.0;
  for (double v : a) sum += v;
  return sum;
}

}  // namespace

PYBIND11_MODULE(_asset, m) {
  check_base_instantiation();
  py::module_ vector_functions = m.def_submodule("VectorFunctions", "Dense vector functions.");
  // Registered names (and so rendered signatures) read asset_asrl.VectorFunctions.VectorFunction.
  vector_functions.attr("__name__") = "asset_asrl.VectorFunctions";
  asset_py::bind_vector_function(vector_functions);

  py::module_ solvers = m.def_submodule("Solvers", "What a solver does with a constraint.");
  solvers.attr("__name__") = "asset_asrl.Solvers";
  asset_py::bind_kkt_pass(solvers);

  m.def("_multiply_adds", &multiply_adds, py::arg("count"),
        "Benchmark only: count rounds of eight register multiply-add chains, without the GIL.");
}
