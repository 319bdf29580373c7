#include "platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// An independent PNG reader for the tray icon, private to this file. Its SSE paths need the
// optimiser (their shift counts must fold to constants), and test code is built without it.
#define STBI_NO_SIMD
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "core/paths.h"
#include "app/shell/app_icon.h"
#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Without XDG_RUNTIME_DIR the process makes its own folder in the temporary folder: one for all
// its uses, removed with what is in it when done (as at the hub's end), and a fresh one the next
// time (as at the next start).
TEST(RuntimeDir, WithoutXdgRuntimeDirEachStartGetsAFreshPrivateFolderThatGoesWithIt) {
  test::TempHome home;  // its own TMPDIR
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  platform::remove_private_runtime_dir();  // none of an earlier test's
  // A folder another user made first under the old, predictable name changes nothing.
  const fs::path squatted = temp_dir() / ("kalvory-hub-" + std::to_string(::getuid()));
  fs::create_directory(squatted);
  auto first = platform::private_runtime_dir();
  auto again = platform::private_runtime_dir();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, squatted);
  EXPECT_EQ(first->parent_path(), temp_dir());
  EXPECT_EQ(mode_of(*first), 0700u);
  home.write(fs::relative(*first / "kalvory-tray.png", home.path()), "icon");

  platform::remove_private_runtime_dir();
  EXPECT_FALSE(fs::exists(fs::symlink_status(*first)));
  EXPECT_TRUE(fs::is_directory(squatted)) << "not ours";

  auto second = platform::private_runtime_dir();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(mode_of(*second), 0700u);
  platform::remove_private_runtime_dir();
  EXPECT_FALSE(fs::exists(fs::symlink_status(*second)));
}

TEST(RuntimeDir, XdgRuntimeDirIsUsedAndAnUnsafeFolderRefused) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& runtime, const fs::path& elsewhere);
    bool usable;
  };
  const Case cases[] = {
      {"made here", [](const fs::path&, const fs::path&) {}, true},
      {"already ours", [](const fs::path& r, const fs::path&) { ::mkdir((r / "kalvory-hub").c_str(), 0700); }, true},
      {"open to others", [](const fs::path& r, const fs::path&) {
         ::mkdir((r / "kalvory-hub").c_str(), 0700);
         ::chmod((r / "kalvory-hub").c_str(), 0777);
       }, false},
      {"a link", [](const fs::path& r, const fs::path& e) { fs::create_directory_symlink(e, r / "kalvory-hub"); }, false},
      {"runtime folder writable by others", [](const fs::path& r, const fs::path&) { ::chmod(r.c_str(), 0777); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    const fs::path runtime = home.path() / "run", elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ::mkdir(runtime.c_str(), 0700);
    c.prepare(runtime, elsewhere);
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
    auto dir = platform::private_runtime_dir();
    EXPECT_EQ(dir.ok(), c.usable) << (dir ? dir->string() : dir.error());
    if (dir) {
      EXPECT_EQ(*dir, runtime / "kalvory-hub");
      EXPECT_EQ(mode_of(*dir), 0700u);
      platform::remove_private_runtime_dir();
      EXPECT_TRUE(fs::is_directory(*dir)) << "the fixed folder stays for the next start";
    }
  }
  if (::geteuid() == 0) {  // only root can hand a folder to another user
    test::TempHome home;
    const fs::path runtime = home.path() / "run";
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir((runtime / "kalvory-hub").c_str(), 0700);
    ASSERT_EQ(::chown((runtime / "kalvory-hub").c_str(), 65534, 65534), 0);
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
    EXPECT_FALSE(platform::private_runtime_dir()) << "a folder of another user";
  }
}

// Without XDG_RUNTIME_DIR the folder every hub of the user's finds again is the data folder, which
// the user may keep elsewhere through a link: its target is judged, as at start.
TEST(RuntimeDir, TheSharedFolderFollowsALinkedDataFolder) {
  test::TempHome home;
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const fs::path target = home.path() / "elsewhere";
  ::mkdir(target.c_str(), 0700);
  fs::create_directory_symlink(target, app_data_dir());
  auto dir = platform::user_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, app_data_dir());
  ::chmod(target.c_str(), 0777);
  EXPECT_FALSE(platform::user_runtime_dir()) << "a target others may write to";
}

TEST(RuntimeDir, TheTrayIconReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  test::TempHome home;
  const fs::path runtime = home.path() / "run";
  ::mkdir(runtime.c_str(), 0700);
  ::mkdir((runtime / "kalvory-hub").c_str(), 0700);
  home.write("victim.txt", "precious");
  fs::create_symlink(home.path() / "victim.txt", runtime / "kalvory-hub" / "kalvory-tray.png");
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());

  auto stored = platform::store_tray_icon();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(home.read("victim.txt"), "precious");
  const fs::path icon = *stored / "kalvory-tray.png";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(icon)));
  auto png = read_file(icon);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // A PNG that an independent decoder reads back as the very pixels of the program's icon.
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), static_cast<int>(png->size()), &width,
                            &height, &channels, 4),
      stbi_image_free);
  ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
  const platform::IconImage expected = platform::clock_face_icon();
  ASSERT_EQ(width, expected.width);
  ASSERT_EQ(height, expected.height);
  EXPECT_EQ(channels, 4);
  EXPECT_TRUE(std::equal(expected.rgba.begin(), expected.rgba.end(), pixels.get()));
}

}  // namespace
}  // namespace kh
