"""Stand-in of the ASSET framework's Python interface, for testing pelorin-harmonics-native.

This is not the host: it is the project's own stand-in of the parts of the host's interface that
the field uses, built from the C++ stand-in in ``host/include`` and installed only into the
project's ``.venv``. It provides:

- ``asset_asrl.VectorFunctions.VectorFunction``: the class of ``GenericFunction<-1,-1>``, with
  ``IRows``, ``ORows``, ``name``, ``is_linear``, ``input_domain``, ``enable_vectorization``,
  ``compute``, ``jacobian``, ``adjointgradient``, ``adjointhessian``, ``computeall``,
  ``compute_many``, ``jacobian_many``, ``adjointhessian_many`` and ``deep_copy``;
- ``asset_asrl.Solvers.kkt_pass``: one solver iteration with a function as a constraint.

The many-point methods and ``kkt_pass`` evaluate without the GIL; ``VectorFunction`` objects
cannot be pickled, ``copy.copy`` shares a function's model and ``copy.deepcopy`` is ``deep_copy``.

Example::

    import asset_asrl
    from asset_asrl.Solvers import kkt_pass

    FX, AGX, KKT = kkt_pass(f, X, L, V, K, threads=8)
"""

import sys

from . import _asset

VectorFunctions = _asset.VectorFunctions
Solvers = _asset.Solvers

# `import asset_asrl.VectorFunctions` and `from asset_asrl.Solvers import kkt_pass` work as they
# do for submodules on disk.
sys.modules[__name__ + ".VectorFunctions"] = VectorFunctions
sys.modules[__name__ + ".Solvers"] = Solvers

__all__ = ["Solvers", "VectorFunctions"]
