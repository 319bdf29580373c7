/*
 * Gives a test a private HOME and TMPDIR and puts both back afterwards. TempHome creates the two
 * folders with mkdtemp before touching the environment, and its destructor restores each variable,
 * or unsets it if it was unset, before deleting the folders. ScopedEnv and ScopedUmask apply the
 * same save-and-restore pattern to one variable or to the umask. entries_open_to_others walks a
 * tree with lstat and reports each entry whose permission bits are not exactly 0700 for a folder
 * or 0600 for anything else.
 */
#include "support/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kh::test {

namespace {

std::filesystem::path make_temp_folder(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / name).string();
  // Throws, so a failed folder leaves HOME and TMPDIR untouched.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Grants the owner full access, first to the top folder and then to every entry, so remove_all can
// enter folders a test made unreadable. All errors are ignored.
void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  for (auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

TempHome::TempHome() {
  home_ = make_temp_folder("kh-home-XXXXXX");
  tmp_ = make_temp_folder("kh-tmp-XXXXXX");
  if (const char* old = std::getenv("HOME")) old_home_ = old;
  ::setenv("HOME", home_.c_str(), 1);
  if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
  ::setenv("TMPDIR", tmp_.c_str(), 1);
}

TempHome::~TempHome() {
  if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  else ::unsetenv("HOME");
  if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
  else ::unsetenv("TMPDIR");
  remove_folder(home_);
  remove_folder(tmp_);
}

// create_directories throws on failure. The stream replaces any existing file.
void TempHome::write(const std::filesystem::path& relative, const std::string& content) const {
  auto path = home_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file yields an empty string.
std::string TempHome::read(const std::filesystem::path& relative) const {
  std::ifstream in(home_ / relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The old value is captured before the change, so nested ScopedEnv objects for one name unwind
// correctly when destroyed in reverse order.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// umask returns the previous mask, which the destructor puts back.
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

std::vector<std::string> entries_open_to_others(const std::filesystem::path& root) {
  std::vector<std::string> open;
  auto check = [&](const std::filesystem::path& path) {
    struct stat info{};
    // Links are skipped, not followed, and so are entries lstat cannot read.
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
    const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
    // The special bits count too: a folder at 01700 is reported even though its access bits are
    // private.
    if ((info.st_mode & 07777) == wanted) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    // For example, a file "notes" at 0644 gives "notes 0644". The root itself appears as ". 0755".
    open.push_back(path.lexically_relative(root).string() + " " + mode);
  };
  check(root);
  std::error_code ec;
  // An iteration error stops the walk silently, so only the entries seen so far are reported.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) check(entry.path());
  return open;
}

}  // namespace kh::test
