#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_checks.h"
#include "support/programs.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::mode_of;
using testing::names_in;
using testing::ScopedUmask;

TEST(PrivateFiles, FilesAndFoldersAreOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0000}, mode_t{0077}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    testing::TempDir dir;
    {
      ScopedUmask umask(mask);
      auto file = OutputFile::create_private(dir.path() / "secret");
      ASSERT_TRUE(file) << file.error();
      ASSERT_TRUE(file->write_all(std::string_view("key")));
      ASSERT_TRUE(file->close());
      ASSERT_TRUE(create_private_directories(dir.path() / "a" / "b" / "c"));
      ASSERT_TRUE(replace_file_atomically(dir.path() / "replaced", "new"));
      ASSERT_TRUE(publish_new_file_atomically(dir.path() / "published", "new"));
    }
    EXPECT_EQ(mode_of(dir.path() / "secret"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "c"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "replaced"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "published"), 0600u);
    EXPECT_EQ(testing::read_file(dir.path() / "secret"), "key");
  }
}

TEST(PrivateFiles, CreatePrivateRefusesAnExistingFile) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_bytes(dir.path() / "secret", "old"));
  EXPECT_FALSE(OutputFile::create_private(dir.path() / "secret"));
  EXPECT_EQ(testing::read_file(dir.path() / "secret"), "old");
}

TEST(PrivateFolders, ExistingFoldersAreLeftAsTheyAre) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  ASSERT_TRUE(create_private_directories(dir.path() / "open" / "inner"));
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "inner"), 0700u);
  // Asking again for a folder that exists is a success.
  EXPECT_TRUE(create_private_directories(dir.path() / "open" / "inner"));
}

TEST(PrivateFolders, APathThroughAFileOrOntoAFileFails) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_bytes(dir.path() / "file", "x"));
  EXPECT_FALSE(create_private_directories(dir.path() / "file"));
  EXPECT_FALSE(create_private_directories(dir.path() / "file" / "below"));
  EXPECT_FALSE(create_private_directories(fs::path()));
  EXPECT_EQ(testing::read_file(dir.path() / "file"), "x");
}

TEST(ReplaceFile, CreatesThenReplacesWholeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  ASSERT_TRUE(replace_file_atomically(target, "first"));
  EXPECT_EQ(testing::read_file(target), "first");
  ASSERT_TRUE(replace_file_atomically(target, "second, longer"));
  EXPECT_EQ(testing::read_file(target), "second, longer");
  ASSERT_TRUE(replace_file_atomically(target, ""));
  EXPECT_EQ(testing::read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFile, AWriteThatFailsHalfWayKeepsTheOldFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  const std::string old_bytes(100, 'o');
  ASSERT_TRUE(replace_file_atomically(target, old_bytes));
  const std::string new_bytes(10000, 'n');
  {
    FileSizeLimit limit(4096);
    const auto replaced = replace_file_atomically(target, new_bytes);
    EXPECT_FALSE(replaced);
  }
  EXPECT_EQ(testing::read_file(target), old_bytes);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFile, FailuresThatRootCannotBypassLeaveTheFolderAsItWas) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_bytes(dir.path() / "file", "x"));
  fs::create_directories(dir.path() / "folder" / "child");
  struct Case {
    const char* name;
    fs::path target;
  };
  const Case cases[] = {
      {"the folder is a file", dir.path() / "file" / "settings.json"},
      {"the folder is missing", dir.path() / "missing" / "settings.json"},
      {"the target is a folder", dir.path() / "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(replace_file_atomically(c.target, "new"));
  }
  EXPECT_EQ(testing::read_file(dir.path() / "file"), "x");
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "child"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "folder"}));
  EXPECT_EQ(names_in(dir.path() / "folder"), std::vector<std::string>{"child"});
}

TEST(PublishFile, RefusesAnExistingFileAndKeepsIt) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "key";
  ASSERT_TRUE(publish_new_file_atomically(target, "first"));
  EXPECT_EQ(testing::read_file(target), "first");
  const auto second = publish_new_file_atomically(target, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::generic_category().message(EEXIST));
  EXPECT_EQ(testing::read_file(target), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});
}

TEST(PublishFile, RefusesADanglingLinkAndAFolderInItsPlace) {
  testing::TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(publish_new_file_atomically(dir.path() / "link", "x"));
  EXPECT_FALSE(publish_new_file_atomically(dir.path() / "folder", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "link"}));
}

TEST(PublishFile, AWriteThatFailsHalfWayPublishesNothing) {
  testing::TempDir dir;
  {
    FileSizeLimit limit(16);
    EXPECT_FALSE(publish_new_file_atomically(dir.path() / "key", std::string(64, 'k')));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace orvo::platform
