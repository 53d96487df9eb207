/*
 * Tests the tDirectory path helpers and file-system calls: building and joining paths into bounded
 * buffers, telling directories from files, creating missing parents, listing a directory through a
 * callback, deleting single directories and whole trees, and reading the working directory,
 * executable path and home directory. Tests that touch disk use the DirectoryTest fixture, whose
 * scratch directory keeps their files apart. The tree-deletion cases check that symbolic links are
 * removed as links and never followed, and that paths ending in "." or ".." or made only of
 * slashes are refused. The root-path case confines its child process with chroot before calling
 * the deletion.
 */
#include "gridvault/tDirectory.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own scratch directory dir_. Its write and file calls name paths inside that
// directory.
class DirectoryTest : public ::testing::Test {
 protected:
  gvsim::TempDir dir_{"gv_dir_"};
};

// size is the capacity passed to BuildPath, and text is what the buffer must hold afterwards, even
// when the call fails.
struct BuildCase {
  const char* name;
  u32 size;
  std::vector<const char*> pieces;
  tErr result;
  const char* text;
};

// Nine characters fail in ten bytes while eight fit, so the text may be at most size minus two
// long. "abc/defg" is 8 and fits; "abc/defgh" is 9 and overruns, leaving the first piece in the
// buffer.
TEST_F(DirectoryTest, BuildPathJoinsPieces) {
  const BuildCase cases[] = {
      {"trailing separator not doubled", 64, {"/a/", "b"}, tErrNone, "/a/b"},
      {"leading separator not doubled", 64, {"/a", "/b"}, tErrNone, "/a/b"},
      {"separator put between", 64, {"x", "y", "z.bird"}, tErrNone, "x/y/z.bird"},
      {"nine characters overrun ten bytes", 10, {"123456789"}, tErrOverrun, ""},
      {"eight characters fit ten bytes", 10, {"12345678"}, tErrNone, "12345678"},
      {"abc and defg fit ten bytes", 10, {"abc", "defg"}, tErrNone, "abc/defg"},
      {"abc and defgh overrun, first kept", 10, {"abc", "defgh"}, tErrOverrun, "abc"},
      {"ten pieces", 64, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, tErrNone,
       "1/2/3/4/5/6/7/8/9/10"},
      {"eleven pieces", 64, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, tErrParam, ""},
      {"empty first adds no separator", 64, {"", "rel"}, tErrNone, "rel"},
      {"one-byte buffer", 1, {"a"}, tErrOverrun, ""},
      {"two-byte buffer holds the empty text", 2, {""}, tErrNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One extra '#' past the declared size catches any write beyond it.
    std::vector<char> out(c.size + 1, '#');
    // Unused slots stay null, and the trailing null ends the variadic list. Eleven real pieces
    // must give tErrParam, so the call accepts at most ten.
    const char* p[11] = {};
    for (size_t i = 0; i < c.pieces.size(); ++i) p[i] = c.pieces[i];
    const tErr err = tDirectory_BuildPath(out.data(), c.size, p[0], p[1], p[2], p[3], p[4], p[5],
                                          p[6], p[7], p[8], p[9], p[10], static_cast<char*>(nullptr));
    EXPECT_EQ(err, c.result);
    EXPECT_STREQ(out.data(), c.text);
    EXPECT_EQ(out[c.size], '#') << "wrote past the buffer";
  }
}

// Passing the output buffer, or a pointer into it, as a piece must give tErrParam. So must a null
// buffer or an empty piece list. The strcpy resets the contents before the second aliasing check.
TEST_F(DirectoryTest, BuildPathRefusesBadArguments) {
  char out[32] = "abc";
  EXPECT_EQ(tDirectory_BuildPath(out, sizeof out, out, "x", static_cast<char*>(nullptr)), tErrParam);
  std::strcpy(out, "abc");
  EXPECT_EQ(tDirectory_BuildPath(out, sizeof out, "x", out + 1, static_cast<char*>(nullptr)), tErrParam);
  EXPECT_EQ(tDirectory_BuildPath(nullptr, 8, "x", static_cast<char*>(nullptr)), tErrParam);
  EXPECT_EQ(tDirectory_BuildPath(out, sizeof out, static_cast<char*>(nullptr)), tErrParam);
  char untouched = '#';
  // A zero capacity must report tErrOverrun without writing even one byte.
  EXPECT_EQ(tDirectory_BuildPath(&untouched, 0, "x", static_cast<char*>(nullptr)), tErrOverrun);
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(tDirectory_JoinPath(out, sizeof out, "dir", "file"), tErrNone);
  EXPECT_STREQ(out, "dir/file");
}

// Only directories count: a regular file, a missing path and null all give false.
TEST_F(DirectoryTest, ExistsTellsDirectoriesOnly) {
  dir_.write("f", "x");
  EXPECT_TRUE(tDirectory_Exists("."));
  EXPECT_TRUE(tDirectory_Exists("./"));
  EXPECT_TRUE(tDirectory_Exists(dir_.path().c_str()));
  EXPECT_FALSE(tDirectory_Exists(dir_.file("f").c_str()));
  EXPECT_FALSE(tDirectory_Exists(dir_.file("missing").c_str()));
  EXPECT_FALSE(tDirectory_Exists(nullptr));
}

// Every missing parent is created, and calling again on an existing path still succeeds. Doubled
// and trailing separators are accepted.
TEST_F(DirectoryTest, EnsureMakesEveryMissingParent) {
  const std::string deep = dir_.file("a/b/c");
  EXPECT_EQ(tDirectory_Ensure(deep.c_str(), 0755), tErrNone);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(tDirectory_Ensure(deep.c_str(), 0755), tErrNone);  // already there
  EXPECT_EQ(tDirectory_Ensure(dir_.file("a/x//y/").c_str(), 0), tErrNone);
  EXPECT_TRUE(fs::is_directory(dir_.file("a/x/y")));
  EXPECT_EQ(tDirectory_Ensure(nullptr, 0), tErrParam);
  EXPECT_EQ(tDirectory_Ensure("", 0), tErrParam);
}

// A regular file in the middle of the path, or as the target itself, must give tErrPermission and
// leave the file in place.
TEST_F(DirectoryTest, EnsureFailsWhenAFileHoldsANameOnThePath) {
  dir_.write("plain", "x");
  EXPECT_EQ(tDirectory_Ensure(dir_.file("plain/sub/leaf").c_str(), 0), tErrPermission);
  EXPECT_EQ(tDirectory_Ensure(dir_.file("plain").c_str(), 0), tErrPermission);
  EXPECT_TRUE(fs::is_regular_file(dir_.file("plain")));
}

struct Seen {
  std::string name;
  u32 size;
  u32 is_directory;
};

// Returning true asks the listing to go on.
bool Collect(const directoryEntry* entry, void* ref) {
  auto* seen = static_cast<std::vector<Seen>*>(ref);
  seen->push_back({entry->path, entry->size, entry->isDirectory});
  return true;
}

// Returns false once three entries are recorded, which must end the listing there.
bool StopAfterThree(const directoryEntry* entry, void* ref) {
  auto* seen = static_cast<std::vector<Seen>*>(ref);
  seen->push_back({entry->path, entry->size, entry->isDirectory});
  return seen->size() < 3;
}

// Entries come back as full paths, "." and ".." first, sorted by name. The listing does not
// descend, so c/inner is absent and the count is five.
TEST_F(DirectoryTest, ListGivesEntriesSortedByName) {
  dir_.write("b", "12345");
  dir_.write("a", "");
  fs::create_directory(dir_.file("c"));
  dir_.write("c/inner", "zz");
  std::vector<Seen> seen;
  ASSERT_EQ(tDirectory_List(dir_.path().c_str(), Collect, &seen), tErrNone);
  ASSERT_EQ(seen.size(), 5u);
  const char* names[] = {".", "..", "a", "b", "c"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i].name, dir_.file(names[i]));
  EXPECT_EQ(seen[0].is_directory, 1u);
  EXPECT_EQ(seen[2].size, 0u);
  EXPECT_EQ(seen[2].is_directory, 0u);
  EXPECT_EQ(seen[3].size, 5u);
  EXPECT_EQ(seen[4].is_directory, 1u);

  // A trailing separator on the listed path is not doubled.
  seen.clear();
  // The third entry must be dir_/a, with no doubled separator after the trailing "/".
  ASSERT_EQ(tDirectory_List((dir_.path() + "/").c_str(), StopAfterThree, &seen), tErrNone);
  ASSERT_EQ(seen.size(), 3u);  // the callback stopped the listing
  EXPECT_EQ(seen[2].name, dir_.file("a"));

  // A missing path, a regular file and a null callback each give tErrParam.
  EXPECT_EQ(tDirectory_List(dir_.file("missing").c_str(), Collect, &seen), tErrParam);
  EXPECT_EQ(tDirectory_List(dir_.file("b").c_str(), Collect, &seen), tErrParam);
  EXPECT_EQ(tDirectory_List(dir_.path().c_str(), nullptr, nullptr), tErrParam);
}

// A non-empty directory gives tErrUnknown and keeps its contents.
TEST_F(DirectoryTest, DeleteRemovesOnlyEmptyDirectories) {
  fs::create_directories(dir_.file("full/x"));
  fs::create_directory(dir_.file("empty"));
  EXPECT_EQ(tDirectory_Delete(dir_.file("empty").c_str()), tErrNone);
  EXPECT_FALSE(fs::exists(dir_.file("empty")));
  EXPECT_EQ(tDirectory_Delete(dir_.file("full").c_str()), tErrUnknown);
  EXPECT_TRUE(fs::exists(dir_.file("full/x")));
}

TEST_F(DirectoryTest, DeleteTreeRemovesEverythingBelow) {
  fs::create_directories(dir_.file("tree/a/b/c"));
  dir_.write("tree/f1", "1");
  dir_.write("tree/a/f2", "2");
  dir_.write("tree/a/b/c/f3", "3");
  EXPECT_EQ(tDirectory_DeleteTree(dir_.file("tree").c_str()), tErrNone);
  EXPECT_FALSE(fs::exists(dir_.file("tree")));
  // Once the tree is gone, a second call on it gives tErrParam.
  EXPECT_EQ(tDirectory_DeleteTree(dir_.file("tree").c_str()), tErrParam);
}

// Links inside the tree, to a directory and to a file, must be removed as links while their
// targets outside survive. A link named as the tree itself must be refused.
TEST_F(DirectoryTest, DeleteTreeNeverFollowsSymbolicLinksOut) {
  fs::create_directories(dir_.file("outside/keep"));
  dir_.write("outside/keep/precious", "data");
  dir_.write("outside/file", "more");
  fs::create_directories(dir_.file("tree/sub"));
  fs::create_directory_symlink(dir_.file("outside"), dir_.file("tree/sub/to_dir"));
  fs::create_symlink(dir_.file("outside/file"), dir_.file("tree/to_file"));
  fs::create_directory_symlink(dir_.file("outside"), dir_.file("link_top"));

  // A tree named through a link is refused, with or without a trailing "/".
  EXPECT_EQ(tDirectory_DeleteTree(dir_.file("link_top").c_str()), tErrParam);
  EXPECT_EQ(tDirectory_DeleteTree((dir_.file("link_top") + "/").c_str()), tErrParam);

  EXPECT_EQ(tDirectory_DeleteTree(dir_.file("tree").c_str()), tErrNone);
  // symlink_status sees the path itself, so even a leftover dangling link would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.file("tree"))));
  EXPECT_TRUE(fs::is_regular_file(dir_.file("outside/keep/precious")));
  EXPECT_TRUE(fs::is_regular_file(dir_.file("outside/file")));
  EXPECT_TRUE(fs::is_symlink(dir_.file("link_top")));
}

// With a last component "." or "..", the link before it is a middle
// component and would be followed: such paths are refused, and nothing
// outside the tree is touched.
TEST_F(DirectoryTest, DeleteTreeRefusesALastDotOrDotDot) {
  fs::create_directories(dir_.file("outside/inner/deep"));
  dir_.write("outside/inner/deep/precious", "data");
  dir_.write("outside/sibling", "more");
  fs::create_directories(dir_.file("tree"));
  fs::create_directory_symlink(dir_.file("outside/inner"), dir_.file("tree/link"));
  // The suffixes cover "." and "..", bare, with a trailing separator and with doubled separators.
  const char* suffixes[] = {"/.", "/..", "/./", "/..//"};
  for (const char* suffix : suffixes) {
    SCOPED_TRACE(suffix);
    const std::string path = dir_.file("tree/link") + suffix;
    EXPECT_EQ(tDirectory_DeleteTree(path.c_str()), tErrParam);
    EXPECT_TRUE(fs::is_regular_file(dir_.file("outside/inner/deep/precious")));
    EXPECT_TRUE(fs::is_regular_file(dir_.file("outside/sibling")));
    EXPECT_TRUE(fs::is_symlink(dir_.file("tree/link")));
  }
  // The same paths through a real directory are refused as well.
  fs::create_directories(dir_.file("real/sub"));
  // The same refusal for a real directory shows that the path text is checked, not only whether a
  // link lies on it.
  EXPECT_EQ(tDirectory_DeleteTree(dir_.file("real/sub/.").c_str()), tErrParam);
  EXPECT_EQ(tDirectory_DeleteTree(dir_.file("real/sub/..").c_str()), tErrParam);
  EXPECT_TRUE(fs::is_directory(dir_.file("real/sub")));
}

// A path of slashes only names the root directory. The call runs in a
// child process confined by chroot to a scratch directory, so that even a
// faulty tree walk could empty only that directory.
TEST(DirectoryRootDeathTest, DeleteTreeRefusesAPathOfSlashesOnly) {
  // chroot needs root privileges, so the test is skipped without them.
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  // The threadsafe style re-runs the test binary for the child, which runs this body again from
  // the start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kRootVariable = "GV_TEST_DELETE_TREE_ROOT";
  // The child runs this body again: it takes the parent's directory.
  std::optional<gvsim::TempDir> made;
  std::string root;
  // In the child the variable, inherited from the parent, names the parent's directory, so no
  // second one is made.
  if (const char* given = getenv(kRootVariable)) {
    root = given;
  } else {
    made.emplace("gv_root_");
    root = made->path();
    made->write("canary", "data");
    std::filesystem::create_directories(made->file("sub/deeper"));
    ASSERT_EQ(setenv(kRootVariable, root.c_str(), 1), 0);
  }
  // The exit code is a bit set: 2 if chroot or chdir failed, 4 if any slash path was not refused,
  // 8 if the canary or sub/deeper vanished. Only 0 passes.
  EXPECT_EXIT(
      {
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(2);
        int wrong = 0;
        for (const char* path : {"/", "//", "///"}) {
          if (tDirectory_DeleteTree(path) != tErrParam) wrong |= 4;
        }
        if (access("/canary", F_OK) != 0 || access("/sub/deeper", F_OK) != 0) wrong |= 8;
        _exit(wrong);
      },
      ::testing::ExitedWithCode(0), "");
  // Only the parent made the directory, so only it clears the variable and checks, outside the
  // chroot, that nothing was removed.
  if (made) {
    unsetenv(kRootVariable);
    EXPECT_TRUE(std::filesystem::is_regular_file(made->file("canary")));
    EXPECT_TRUE(std::filesystem::is_directory(made->file("sub/deeper")));
  }
}

// A two-byte buffer is too small in both calls but gets different codes: tErrParam from CWD and
// tErrOverrun from ExecutableFilePath.
TEST_F(DirectoryTest, CwdAndExecutablePath) {
  char buf[4096];
  ASSERT_EQ(tDirectory_CWD(buf, sizeof buf), tErrNone);
  EXPECT_EQ(fs::path(buf), fs::current_path());
  char tiny[2];
  EXPECT_EQ(tDirectory_CWD(tiny, sizeof tiny), tErrParam);

  ASSERT_EQ(tDirectory_ExecutableFilePath(buf, sizeof buf), tErrNone);
  EXPECT_EQ(fs::path(buf), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(tDirectory_ExecutableFilePath(tiny, sizeof tiny), tErrOverrun);
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the earlier value, if any, for the destructor. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the earlier value, or unsets the variable if it had none.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do here.
  const char* name_;
  std::optional<std::string> old_;
};

// A null drive, path or home unsets that variable for the case.
struct HomeCase {
  const char* name;
  const char* drive;
  const char* path;
  const char* home;
  std::string expected;  // empty: the password database's entry
};

// HOMEDRIVE and HOMEPATH are joined only when both are set; otherwise HOME is used, and with
// neither, the password database entry for the current user. A four-byte buffer must overrun in
// every case.
TEST_F(DirectoryTest, HomeDirectoryFallsBackInOrder) {
  const HomeCase cases[] = {
      {"drive and path", "/mnt/d", "/Users/name", "/home/other", "/mnt/d/Users/name"},
      {"drive alone is not enough", "/mnt/d", nullptr, "/home/other", "/home/other"},
      {"path alone is not enough", nullptr, "/Users/name", "/home/other", "/home/other"},
      {"password database last", nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv drive("HOMEDRIVE", c.drive), path("HOMEPATH", c.path), home("HOME", c.home);
    std::string expected = c.expected;
    if (expected.empty()) {
      struct passwd* pw = getpwuid(getuid());
      ASSERT_NE(pw, nullptr);
      expected = pw->pw_dir;
    }
    char buf[256];
    ASSERT_EQ(tDirectory_GetHomeDirectory(buf, sizeof buf), tErrNone);
    EXPECT_EQ(std::string(buf), expected);
    char tiny[4];
    EXPECT_EQ(tDirectory_GetHomeDirectory(tiny, sizeof tiny), tErrOverrun);
  }
  // A null buffer gives tErrParam.
  EXPECT_EQ(tDirectory_GetHomeDirectory(nullptr, 8), tErrParam);
}

}  // namespace
