/*
 * Checks where the directories end up, what mode they get and what happens when one cannot be
 * used. The fixture works inside a scratch AppDirectories, so the class under test also supplies
 * the sandbox, and whatever a test creates there goes when the fixture is destroyed. Environment
 * variables come from a map handed to the constructor, which keeps the real environment of the
 * test process out of the results. Log messages are read through LogCapture.
 */
#include "zqecg/platform/AppDirectories.h"

#include "zqecg/platform/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace zq {
namespace {
namespace fs = std::filesystem;

// Permission bits of p itself, since lstat does not follow a link. A path that does not exist
// leaves the zeroed struct and gives 0, which fails a comparison with 0700.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class AppDirectoriesTest : public ::testing::Test {
protected:
    std::shared_ptr<AppDirectories> scratch = AppDirectories::makeScratch("dirtest");
    // Initialised from scratch, so it must stay declared after it. The accessor also creates the
    // directory, so tests can put files in it straight away.
    fs::path base = scratch->documentsDirectory();
    std::string uid = std::to_string(::getuid());

    AppDirectories::Environment env(std::map<std::string, std::string> vars) {
        // The lambda owns the map, so it stays valid after env returns. A name not in the map
        // reads as unset.
        return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
};

TEST_F(AppDirectoriesTest, DefaultsFollowXdgVariablesAndOverridesWin) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        AppDirectories::Options options;
        fs::path documents, temporary, preferences;
    };
    const fs::path b = base;
    AppDirectories::Options plain;
    plain.appName = "ecgapp";
    AppDirectories::Options overridden = plain;
    overridden.documents = b / "mydocs";
    overridden.temporary = b / "mytmp";
    overridden.preferences = b / "myprefs";
    const std::map<std::string, std::string> xdg = {{"XDG_DATA_HOME", (b / "data").string()},
                                                    {"XDG_RUNTIME_DIR", (b / "run").string()},
                                                    {"XDG_CONFIG_HOME", (b / "config").string()},
                                                    {"HOME", (b / "home").string()}};
    const std::map<std::string, std::string> fallback = {{"HOME", (b / "home").string()},
                                                         {"TMPDIR", (b / "tmp").string()}};
    // Relative values are to be ignored.
    const std::map<std::string, std::string> relative = {{"XDG_DATA_HOME", "data"},
                                                         {"XDG_RUNTIME_DIR", "run"},
                                                         {"XDG_CONFIG_HOME", "config"},
                                                         {"HOME", (b / "home").string()},
                                                         {"TMPDIR", (b / "tmp").string()}};
    // The relative case expects the same paths as the fallback case before it, so its directories
    // already exist and the run also covers accepting them again.
    const Case cases[] = {
        {"xdg", xdg, plain, b / "data/ecgapp", b / "run/ecgapp", b / "config/ecgapp"},
        {"fallback", fallback, plain, b / "home/.local/share/ecgapp", b / ("tmp/ecgapp-" + uid),
         b / "home/.config/ecgapp"},
        {"relative", relative, plain, b / "home/.local/share/ecgapp", b / ("tmp/ecgapp-" + uid),
         b / "home/.config/ecgapp"},
        {"override", xdg, overridden, b / "mydocs", b / "mytmp", b / "myprefs"},
    };
    // The shared temporary directory is made by a plain mkdir without parents, so its parent must
    // be there first; the other locations create their own parents.
    fs::create_directories(b / "tmp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppDirectories dirs(c.options, env(c.vars));
        EXPECT_EQ(dirs.documentsDirectory(), c.documents);
        EXPECT_EQ(dirs.temporaryDirectory(), c.temporary);
        EXPECT_EQ(dirs.preferencesDirectory(), c.preferences);
        for (const auto& p : {c.documents, c.temporary, c.preferences}) {
            EXPECT_TRUE(fs::is_directory(p)) << p;
            EXPECT_EQ(modeOf(p), 0700u) << p;
        }
    }
}

TEST_F(AppDirectoriesTest, DirectoryThatCannotBeCreatedIsLoggedAndStillReturned) {
    // A regular file as parent makes creation fail whatever the user's rights, so the test also
    // works when run as root.
    std::ofstream(base / "blocker") << "x";
    AppDirectories::Options o;
    o.documents = base / "blocker" / "docs";
    AppDirectories dirs(o, env({}));
    LogCapture capture;
    EXPECT_EQ(dirs.documentsDirectory(), base / "blocker" / "docs");
    EXPECT_TRUE(capture.contains("cannot create the documents directory", spdlog::level::err));
}

TEST_F(AppDirectoriesTest, SharedTempNameThatIsNotOursIsReplacedByAPrivateDirectory) {
    // The link leads to a real directory owned by this user. A check that followed links would
    // accept it, so the test depends on the link itself being examined.
    fs::create_directories(base / "tmp" / "elsewhere");
    const fs::path planted = base / "tmp" / ("ecgapp-" + uid);
    fs::create_directory_symlink(base / "tmp" / "elsewhere", planted);
    AppDirectories::Options o;
    o.appName = "ecgapp";
    AppDirectories dirs(o, env({{"TMPDIR", (base / "tmp").string()}}));

    LogCapture capture;
    const fs::path t = dirs.temporaryDirectory();
    EXPECT_NE(t, planted);
    // The replacement adds a suffix to the same name, so it lands beside the planted link.
    EXPECT_EQ(t.parent_path(), base / "tmp");
    EXPECT_EQ(modeOf(t), 0700u);
    EXPECT_EQ(dirs.temporaryDirectory(), t);  // the replacement is kept
    EXPECT_TRUE(capture.contains("not a private directory", spdlog::level::err));
}

TEST(AppDirectoriesScratchTest, ScratchRootIsRemovedWithTheObject) {
    auto dirs = AppDirectories::makeScratch();
    const fs::path docs = dirs->documentsDirectory();
    std::ofstream(docs / "r.bin") << "data";
    // Documents and tmp are both direct children of the scratch root, so the parent of either one
    // is the root.
    const fs::path root = docs.parent_path();
    EXPECT_TRUE(fs::exists(docs / "r.bin"));
    EXPECT_EQ(dirs->temporaryDirectory().parent_path(), root);
    // Drops the last reference, which runs the destructor; r.bin is still inside, so the removal
    // has to be recursive.
    dirs.reset();
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace zq
