#pragma once
// A fresh temporary HOME for one test: the data folder lands inside it and is removed afterwards.
// TMPDIR points at a fresh folder of its own too, so what the hub keeps in the temporary folder
// (the USB lock file) is never shared with the tests running beside this one.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kh::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".kalvory"; }
  // Writes a file below the home folder, creating its folders.
  void write(const std::filesystem::path& relative, const std::string& content) const;
  std::string read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path home_;
  std::filesystem::path tmp_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_tmpdir_;
};

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process's umask for the life of the object (e.g. 0 or 022, so that nothing but the
// writer's own choice keeps a file private).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every entry below `root` (and `root` itself) that is not private: a folder other than 0700 or a
// file other than 0600, as "relative/path 0755". Links are not followed.
std::vector<std::string> entries_open_to_others(const std::filesystem::path& root);

}  // namespace kh::test
