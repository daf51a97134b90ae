"""Native scanner of the data lines of coefficient files (see _reader.py)."""

import numpy as np
from numpy.typing import NDArray

def scan(
    data: bytes,
    offset: int,
    line: int,
    degree: int,
    file_degree: int,
    file_order: int,
    C: NDArray[np.float64],
    S: NDArray[np.float64],
    sigma_C: NDArray[np.float64] | None,
    sigma_S: NDArray[np.float64] | None,
    given: NDArray[np.int64],
    key: bytes | None,
    separator: bytes | None,
    record_keys: list[bytes],
    least: int = 0,
    columns: list[tuple[int, int]] = ...,
) -> tuple[int, int, int, int, int, int, int, NDArray[np.int64]]:
    """Reads the data lines of `data` from byte `offset` on (line `line` + 1 on) into C, S, the
    sigmas and `given`: (status, line, start, end, first count, its line, earlier line, the
    (line, start, end) rows of the record lines gathered), the fields of _reader.Scan."""
