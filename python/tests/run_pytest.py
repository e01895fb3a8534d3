"""Runs pytest on the given test files for ctest, or reports them skipped when pytest is missing."""
import sys


def main():
    try:
        import pytest
    except ImportError:
        print("ZQ_TEST_SKIPPED: pytest is not installed for " + sys.executable + " (Debian: python3-pytest)")
        return 0
    # -rs lists skip reasons, so ctest can tell a skipped data test from a passed one.
    return pytest.main(["-q", "-rs", "-p", "no:cacheprovider", *sys.argv[1:]])


# Dask's worker processes start by importing this file again (multiprocessing's spawn): only the
# process ctest started runs the tests.
if __name__ == "__main__":
    sys.exit(main())
