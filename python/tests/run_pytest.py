"""Runs pytest on the given test files for ctest, or reports them skipped when pytest is missing."""
import sys

try:
    import pytest
except ImportError:
    print("ZQ_TEST_SKIPPED: pytest is not installed for " + sys.executable + " (Debian: python3-pytest)")
    sys.exit(0)

# -rs lists skip reasons, so ctest can tell a skipped data test from a passed one.
sys.exit(pytest.main(["-q", "-rs", "-p", "no:cacheprovider", *sys.argv[1:]]))
