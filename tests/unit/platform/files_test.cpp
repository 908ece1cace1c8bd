#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_checks.h"
#include "support/programs.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::finishes_beside_fifo;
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

TEST(ReadFileHead, ReadsOnlyRegularFilesAndNeverWaitsOnAFifo) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "file";
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_TRUE(write_file_bytes(file, "bytes"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, dir.path() / "link");
  fs::create_symlink(fifo, dir.path() / "link-to-fifo");
  fs::create_directory(dir.path() / "folder");

  EXPECT_EQ(read_file_head(file, 100), "bytes");
  EXPECT_EQ(read_file_head(dir.path() / "link", 3), "byt") << "links are followed";
  for (const fs::path& path : {fifo, dir.path() / "link-to-fifo"}) {
    SCOPED_TRACE(path.filename());
    std::optional<std::string> read = "not returned";
    EXPECT_TRUE(finishes_beside_fifo(fifo, [&] { read = read_file_head(path, 100); }));
    EXPECT_EQ(read, std::nullopt);
  }
  EXPECT_EQ(read_file_head("/dev/zero", 100), std::nullopt) << "a device is no file";
  EXPECT_EQ(read_file_head(dir.path() / "folder", 100), std::nullopt);
  EXPECT_EQ(read_file_head(dir.path() / "missing", 100), std::nullopt);
}

TEST(InputFile, TellsAMissingFileFromOneThatIsNoRegularFile) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_bytes(dir.path() / "file", "bytes"));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  struct Case {
    const char* name;
    InputFile::Links links;
    std::optional<InputFile::Failure> failure;
  };
  const Case cases[] = {
      {"file", InputFile::Links::refuse, std::nullopt},
      {"link", InputFile::Links::follow, std::nullopt},
      {"link", InputFile::Links::refuse, InputFile::Failure::not_regular},
      {"fifo", InputFile::Links::follow, InputFile::Failure::not_regular},
      {"missing", InputFile::Links::follow, InputFile::Failure::absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = InputFile::open(dir.path() / c.name, c.links);
    if (!c.failure) {
      ASSERT_TRUE(opened) << opened.error().text;
      std::array<std::uint8_t, 8> buffer{};
      EXPECT_EQ(opened->read_up_to(buffer), 5u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().failure, *c.failure);
      EXPECT_NE(opened.error().text, "");
    }
  }
}

// The temporary files of a writer killed half-way (or cut off by a crash) go with the next
// write of the same file; one that a live writer still holds locked, and every name that is not
// one of ours, stay.
TEST(ReplaceFile, RemovesTheTemporaryFilesEarlierWritersLeftButNotOneStillBeingWritten) {
  struct Writer {
    const char* target;
    std::expected<void, std::string> (*write)(const fs::path&, std::string_view);
  };
  for (const Writer& writer : {Writer{"settings.json", replace_file_atomically},
                               Writer{"user-data-key", publish_new_file_atomically}}) {
    SCOPED_TRACE(writer.target);
    testing::TempDir dir;
    const std::string target = writer.target;
    const auto beside = [&](const std::string& name) { return dir.path() / name; };
    const std::vector<std::string> stale = {target + ".tmp-0123456789abcdef",
                                            target + ".tmp-ffffffffffffffff"};
    const std::string held = target + ".tmp-00112233445566aa";
    std::vector<std::string> kept = {
        target + ".tmp-0123456789ABCDEF",   // not our digits
        target + ".tmp-0123",               // too short
        target + ".tmp-0123456789abcdef0",  // too long
        target + ".tmp-0123456789abcdeg",
        "other" + target + ".tmp-0123456789abcdef",  // another file's
        target + "x.tmp-0123456789abcdef",
    };
    for (const std::string& name : stale)
      ASSERT_TRUE(write_file_bytes(beside(name), "cut"));
    for (const std::string& name : kept)
      ASSERT_TRUE(write_file_bytes(beside(name), "theirs"));
    ASSERT_TRUE(write_file_bytes(beside(held), "being written"));
    // Things of our name that are no file of ours stay too.
    const std::string folder = target + ".tmp-aaaaaaaaaaaaaaaa";
    const std::string link = target + ".tmp-bbbbbbbbbbbbbbbb";
    fs::create_directory(beside(folder));
    fs::create_symlink(beside(kept.front()), beside(link));
    kept.push_back(folder);
    kept.push_back(link);
    if (::geteuid() == 0) {
      const std::string foreign = target + ".tmp-cccccccccccccccc";
      ASSERT_TRUE(write_file_bytes(beside(foreign), "another user's"));
      ASSERT_EQ(::chown(beside(foreign).c_str(), 65534, 65534), 0);
      kept.push_back(foreign);
    }

    // A writer at work (another process of the same user) holds its file locked.
    const int writing = ::open(beside(held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writing, 0);
    ASSERT_EQ(::flock(writing, LOCK_EX), 0);
    ASSERT_TRUE(writer.write(beside(target), "new"));
    ::close(writing);

    kept.push_back(held);
    kept.push_back(target);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path()), kept);
    EXPECT_EQ(testing::read_file(beside(target)), "new");
    EXPECT_EQ(testing::read_file(beside(held)), "being written");
  }
}

// Writers of one file at the same time (threads here; processes of one user behave alike)
// sweep each other's folder all the time: none may take the file another is writing.
TEST(ReplaceFile, ConcurrentWritersNeverTakeEachOthersTemporaryFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  constexpr int kWriters = 4;
  constexpr int kWrites = 50;
  std::vector<std::string> failures(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kWrites && failures[w].empty(); ++i) {
          if (auto written = replace_file_atomically(target, std::to_string(w)); !written)
            failures[w] = written.error();
        }
      });
    }
  }
  for (const std::string& failure : failures)
    EXPECT_EQ(failure, "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace orvo::platform
