// The main of every test program. Before any test runs, the per-user locations the kit's
// platform defaults to (XDG config, data, cache, state and runtime directories, and the
// temporary directory) are pointed into a fresh directory of this process, removed at the end:
// a test that reaches the real platform (the default user-defaults file, the app directories)
// never reads or writes the user's own files, and two builds testing at once never meet.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "zq-tests-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        std::fprintf(stderr, "test main: cannot create %s: %s\n", templ.c_str(), std::strerror(errno));
        return 2;
    }
    const fs::path root = templ;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR"}) {
        std::string dir = name;
        for (char& c : dir) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fs::create_directory(root / dir, ec);
        fs::permissions(root / dir, fs::perms::owner_all, ec);
        ::setenv(name, (root / dir).c_str(), 1);
    }

    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    fs::remove_all(root, ec);
    return rc;
}
