// The speech code's private temporary folder is removed whole, and only while its name still leads
// to the folder this process made: nothing a link inside points at, and nothing put in its place.
#include "speech/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

// The private folder as temp_file_path makes it, in the temporary home's own TMPDIR.
fs::path made_folder() {
  auto file = temp_file_path("probe", "wav");
  EXPECT_TRUE(file) << file.error();
  return file ? file->parent_path() : fs::path();
}

TEST(TempFolder, IsRemovedWithWhatIsInsideButNothingALinkPointsAt) {
  test::TempHome home;
  remove_temp_folder();  // none of an earlier case's
  home.write("outside/kept.txt", "kept");
  const fs::path outside = home.path() / "outside";
  const fs::path folder = made_folder();
  ASSERT_FALSE(folder.empty());
  struct stat info{};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  home.write(fs::relative(folder / "clip.wav", home.path()), "RIFF");
  fs::create_directories(folder / "helper" / "deeper");
  home.write(fs::relative(folder / "helper" / "deeper" / "part.raw", home.path()), "x");
  fs::create_directory_symlink(outside, folder / "to-a-folder");
  fs::create_symlink(outside / "kept.txt", folder / "to-a-file");
  fs::create_directory_symlink(outside, folder / "helper" / "to-a-folder");

  remove_temp_folder();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(home.read("outside/kept.txt"), "kept");

  // A later use makes a new folder.
  const fs::path next = made_folder();
  EXPECT_NE(next, folder);
  EXPECT_TRUE(fs::is_directory(next));
  remove_temp_folder();
  EXPECT_FALSE(fs::exists(next));
}

// The name may come to lead elsewhere (the folder moved, a link or someone's folder put there, as a
// cleaner of old temporary files may allow): that is neither used nor removed.
TEST(TempFolder, WhatIsPutInItsPlaceIsNeitherUsedNorRemoved) {
  test::TempHome home;
  remove_temp_folder();
  home.write("elsewhere/theirs.txt", "theirs");
  const fs::path elsewhere = home.path() / "elsewhere";
  struct Case {
    std::string name;
    bool link;  // a link to another folder, else a folder of the same name
  };
  for (const Case& c : {Case{"a link", true}, Case{"another folder", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> left;  // what the case made or put there, removed at its end
    auto replace = [&](const fs::path& folder) {
      fs::rename(folder, folder.string() + "-moved");
      left.insert(left.end(), {folder, folder.string() + "-moved"});
      if (c.link) {
        fs::create_directory_symlink(elsewhere, folder);
      } else {
        fs::create_directory(folder);
        home.write(fs::relative(folder / "theirs.txt", home.path()), "theirs");
      }
    };
    auto untouched = [&](const fs::path& folder) {
      EXPECT_EQ(home.read("elsewhere/theirs.txt"), "theirs");
      EXPECT_TRUE(fs::exists(fs::symlink_status(folder)));
      if (!c.link) EXPECT_TRUE(fs::exists(folder / "theirs.txt"));
    };

    const fs::path removed = made_folder();
    ASSERT_FALSE(removed.empty());
    replace(removed);
    remove_temp_folder();
    untouched(removed);

    const fs::path used = made_folder();
    ASSERT_FALSE(used.empty());
    replace(used);
    const fs::path next = made_folder();
    EXPECT_NE(next, used) << "a new folder of its own";
    untouched(used);
    remove_temp_folder();  // the new one
    EXPECT_FALSE(fs::exists(next));
    for (const auto& path : left) fs::remove_all(path);
  }
}

}  // namespace
}  // namespace kh
