#include "support/temp_home.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kh::test {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kh-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  if (const char* old = std::getenv("HOME")) old_home_ = old;
  ::setenv("HOME", home_.c_str(), 1);
}

TempHome::~TempHome() {
  if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  else ::unsetenv("HOME");
  std::error_code ec;
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ec);
  for (auto& entry : std::filesystem::recursive_directory_iterator(home_, ec))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(home_, ec);
}

void TempHome::write(const std::filesystem::path& relative, const std::string& content) const {
  auto path = home_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string TempHome::read(const std::filesystem::path& relative) const {
  std::ifstream in(home_ / relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace kh::test
