#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/cli_discovery.h"
#include "core/command_result.h"
#include "core/paths.h"
#include "core/text.h"
#include "support/temp_home.h"

namespace kh {
namespace {

TEST(Text, TrimToCharsCountsBytesOnCharacterBoundaries) {
  EXPECT_EQ(trim_to_chars("  abc  ", 10), "abc");
  EXPECT_EQ(trim_to_chars("abcdef", 4), "abcd");
  const std::string three = "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97";  // three 3-byte characters
  EXPECT_EQ(trim_to_chars(three, 4), "\xE4\xBD\xA0");
  EXPECT_EQ(trim_to_chars(three, 2), "");
  EXPECT_EQ(trim_to_chars("\xE3\x80\x80x\xC2\xA0", 10), "x") << "ideographic and no-break spaces are white space";
  std::string sixteen_cjk;
  for (int i = 0; i < 20; ++i) sixteen_cjk += "\xE4\xBD\xA0";
  EXPECT_EQ(trim_to_chars(sixteen_cjk, 48).size(), 48u);
}

TEST(Text, LocalTimestampIsZeroPaddedWithoutZone) {
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  auto t = timegm(&tm);
  EXPECT_EQ(local_timestamp_at(std::chrono::system_clock::from_time_t(t)), "2026-03-07T09:05:03");
  EXPECT_EQ(local_timestamp().size(), 19u);
}

TEST(CommandResultJson, KeysInOrderAndNullData) {
  EXPECT_EQ(*command_result_json({true, "usb", "done", std::nullopt}),
            R"({"ok":true,"via":"usb","detail":"done","data":null})");
  EXPECT_EQ(*command_result_json({false, "http", "x", nlohmann::json{{"b", 1}, {"a", 2}}}),
            R"({"ok":false,"via":"http","detail":"x","data":{"a":2,"b":1}})");
}

TEST(Paths, HomeFallbacks) {
  {
    test::ScopedEnv home("HOME", nullptr);
    test::ScopedEnv profile("USERPROFILE", "/profiles/me");
    EXPECT_EQ(app_data_dir(), "/profiles/me/.kalvory");
  }
  {
    // Never the shared temporary folder, where another account could have made it first: the
    // home of this user's entry in the password database.
    test::ScopedEnv home("HOME", nullptr);
    test::ScopedEnv profile("USERPROFILE", nullptr);
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(app_data_dir(), fs::path(entry->pw_dir) / ".kalvory");
    EXPECT_NE(app_data_dir(), temp_dir() / ".kalvory");
  }
  test::ScopedEnv home("HOME", "");
  EXPECT_EQ(app_data_dir(), ".kalvory");
}

TEST(Paths, AtomicWriteKeepsOldFileWhenItFails) {
  test::TempHome home;
  auto path = home.path() / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "old", true));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(home.path().c_str(), 0500);  // the folder refuses the temporary file
  if (::geteuid() != 0) {
    auto failed = write_file_atomic(path, "new", true);
    EXPECT_FALSE(failed);
    EXPECT_EQ(*read_file(path), "old");
  }
  ::chmod(home.path().c_str(), 0700);
  ASSERT_TRUE(write_file_atomic(path, "new", true));
  EXPECT_EQ(*read_file(path), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1) << "no temporary left";
}

TEST(Paths, ReadFileKeepsEveryByteWhateverTheLength) {
  test::TempHome home;
  // Lengths around the reader's piece size, and bytes of every value, NUL among them.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 17u}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    const auto path = home.path() / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << bytes;
    auto read = read_file(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == bytes);
  }
  // A file whose reported size is 0 although it has content.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_FALSE(read_file(home.path() / "missing"));
}

TEST(Paths, ATemporaryACrashLeftNeverBlocksASave) {
  test::TempHome home;
  auto path = home.path() / "store.json";
  // What a crashed process with this very process number left under the names it would pick.
  const std::string prefix = ".store.json.tmp-" + std::to_string(::getpid()) + "-";
  for (int n = 0; n < 4096; ++n) home.write(prefix + std::to_string(n), "half");
  auto written = write_file_atomic(path, "new");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*read_file(path), "new");
}

TEST(Paths, TheDataFolderIsPrivateWhicheverWriterMakesItFirst) {
  for (const char* inside : {"", "recordings", "minutes/2024"}) {
    SCOPED_TRACE(inside);
    test::TempHome home;
    ASSERT_TRUE(create_dir_all(app_data_dir() / inside));
    EXPECT_TRUE(fs::is_directory(app_data_dir() / inside));
    struct stat st{};
    ASSERT_EQ(::stat(app_data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Whatever the umask, every file the hub writes in the data folder is 0600 and every folder 0700,
// new or left open by an older run; outside the data folder the umask still decides.
TEST(Paths, FilesAndFoldersInTheDataFolderArePrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    test::TempHome home;
    test::ScopedUmask umask(mask);
    const fs::path data = app_data_dir();
    ASSERT_TRUE(create_dir_all(data / "recordings"));
    // An older run's folder and files, open to others.
    fs::create_directories(data / "minutes");
    fs::permissions(data / "minutes", fs::perms::all);
    home.write(".kalvory/characters.json", "{}");
    home.write(".kalvory/recordings/old.wav", "x");
    fs::permissions(data / "characters.json", fs::perms::all);
    fs::permissions(data / "recordings/old.wav", fs::perms::all);

    ASSERT_TRUE(write_file_atomic(data / "device_config.json", "{}"));
    ASSERT_TRUE(write_file_atomic(data / "characters.json", "{}"));
    ASSERT_TRUE(write_whole_file(data / "recordings" / "clip_1.wav", "RIFF"));
    ASSERT_TRUE(write_whole_file(data / "recordings" / "old.wav", "RIFF"));
    ASSERT_TRUE(create_dir_all(data / "minutes" / "2024" / "05"));
    ASSERT_TRUE(create_dir_all(data / "local_asr" / "models"));
    auto fd = open_file_for_writing(data / "local_asr" / "models" / "ggml-tiny.bin.part");
    ASSERT_TRUE(fd) << fd.error();
    ::close(*fd);
    EXPECT_EQ(test::entries_open_to_others(data), std::vector<std::string>{});

    ASSERT_TRUE(write_whole_file(home.path() / "note.md", "# note"));
    ASSERT_TRUE(create_dir_all(home.path() / "Documents" / "Kalvory-Notes"));
    EXPECT_EQ(mode_of(home.path() / "note.md"), 0666u & ~mask) << "outside the data folder the umask decides";
    EXPECT_EQ(mode_of(home.path() / "Documents" / "Kalvory-Notes"), 0777u & ~mask);
  }
}

// A data folder the user keeps elsewhere through a link is made private at its target at start,
// like a real one, and what the writers make there is private too; a link further in is left as
// it is.
TEST(Paths, ALinkedDataFolderIsMadePrivateAtItsTarget) {
  test::ScopedUmask umask(022);
  test::TempHome home;
  const fs::path target = home.path() / "elsewhere" / "kalvory-data";
  fs::create_directories(target);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(target, app_data_dir());
  fs::create_directories(home.path() / "music");
  fs::create_directory_symlink(home.path() / "music", target / "recordings");
  ASSERT_TRUE(prepare_data_dir());
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_TRUE(fs::is_symlink(app_data_dir())) << "the link itself stays";

  ASSERT_TRUE(create_dir_all(minutes_dir()));
  ASSERT_TRUE(create_dir_all(recordings_dir()));
  ASSERT_TRUE(write_file_atomic(app_data_dir() / "voice_inbox.json", "{}"));
  ASSERT_TRUE(write_whole_file(minutes_dir() / "a.md", "# a"));
  EXPECT_EQ(test::entries_open_to_others(target), std::vector<std::string>{});
  EXPECT_EQ(mode_of(home.path() / "music"), 0755u) << "a folder linked from inside is the user's own affair";
}

// A link to a folder of another account is refused at start and its target left as it was.
TEST(Paths, ALinkedDataFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  test::TempHome home;
  const fs::path target = home.path() / "theirs";
  fs::create_directories(target);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(target, app_data_dir());
  auto prepared = prepare_data_dir();
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().find("belongs to another user (uid 65534)"), std::string::npos) << prepared.error();
  make_data_dir_private();
  EXPECT_EQ(mode_of(target), 0755u);
}

TEST(CliDiscovery, FindsScriptBesideTheProgramBeforeParents) {
  test::TempHome home;
  auto t = home.path() / "T";
  home.write("T/task-lamp-cli/bin/task-lamp.mjs", "//");
  home.write("tools/task-lamp-cli/bin/task-lamp.mjs", "//");  // a candidate of T's parent, tried later
  home.write("T/bin/kalvory-hub", "");
  ::chmod(home.path().c_str(), 0700);
  auto found = discover_cli_bin_path_from("", t / "bin" / "kalvory-hub");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(t / "task-lamp-cli/bin/task-lamp.mjs").string());
  test::TempHome empty;
  EXPECT_FALSE(discover_cli_bin_path_from("", empty.path() / "elsewhere" / "prog"));
  EXPECT_FALSE(discover_cli_bin_path_from("", std::nullopt));
}

TEST(CliDiscovery, RefusesScriptsOthersCanWrite) {
  test::TempHome home;
  home.write("T/task-lamp-cli/bin/task-lamp.mjs", "//");
  ::chmod(home.path().c_str(), 0700);
  ::chmod((home.path() / "T").c_str(), 0777);
  EXPECT_FALSE(discover_cli_bin_path_from("", home.path() / "T" / "prog"));
}

}  // namespace
}  // namespace kh
