import pytest

from cell_paths import PATHS, CellPath


def pytest_configure(config):
    # Registered here rather than in pyproject.toml, so that the marker is
    # known when the tests run from a copy outside the source tree.
    config.addinivalue_line("markers", "bigmem: needs several GiB; runs only with NATIVE_CORVANE_BIGMEM=1 (see CONTRIBUTING.md)")
    config.addinivalue_line(
        "markers", "sweep: a failure-path sweep (allocation failure, leaks, reference counts, threads); -m 'not sweep' leaves them out"
    )


@pytest.fixture(scope="session")
def corvane():
    """The extension module under test."""
    import native_corvane

    return native_corvane


@pytest.fixture(params=["parse_single_row", "parse_multiple_rows"])
def entry(request, corvane):
    """Either entry point, for inputs that both must refuse in the same way."""
    return getattr(corvane, request.param)


@pytest.fixture(params=PATHS)
def cell_path(request):
    """The path of the cell readers that the well-formed cells of a case take: the scan, or the checked readers."""
    return CellPath(request.param)
