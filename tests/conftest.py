import pytest


@pytest.fixture(scope="session")
def corvane():
    """The extension module under test."""
    import native_corvane

    return native_corvane


@pytest.fixture(params=["parse_single_row", "parse_multiple_rows"])
def entry(request, corvane):
    """Either entry point, for inputs that both must refuse in the same way."""
    return getattr(corvane, request.param)
