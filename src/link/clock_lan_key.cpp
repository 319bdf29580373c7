/*
 * Manages each clock's 256-bit LAN pairing key as a hex text file in the app data folder and
 * decides whether a clock can be reached for local talk. load_or_create_clock_lan_key reads an
 * existing key through read_clock_lan_key or makes a random one, writes it to a staging file, and
 * links it into place without replacing one that appeared meanwhile. clock_lan_target combines the
 * firmware checks, the clock's reported Wi-Fi address and the stored key into the target the
 * encrypted channel opens a session for.
 */
#include "link/clock_lan_key.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/clock_identity.h"

namespace kh {

namespace {

constexpr std::string_view kParleyEdition = "parley-clock";

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only lower-case digits decode, and the text must be exactly two digits per byte: for N = 16,
// "AB" followed by 30 digits fails on the upper case and 31 digits fail on length.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_lower_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    int high = lower_hex_value(text[2 * i]);
    int low = lower_hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

bool fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked, so the loop continues from `done`; an
    // interrupted call is retried.
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short write is continued from where it stopped, so the whole key reaches the file.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts `from` at `to` only when nothing is there yet; errno tells why not.
bool move_into_place_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Any other error, including EEXIST when the key file already exists, returns false with errno
  // left for the caller to inspect.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool is_loopback_clock_address(std::string_view text) {
  constexpr std::string_view prefix = "127.0.0.1:";
  if (!text.starts_with(prefix)) return false;
  const std::string_view port = text.substr(prefix.size());
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string lower_hex(const std::uint8_t* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first: byte 0xa7 becomes "a7".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::optional<std::array<std::uint8_t, 32>> decode_clock_lan_key(std::string_view text) {
  return decode_lower_hex<32>(text);
}

std::optional<std::array<std::uint8_t, 16>> decode_hex16(std::string_view text) { return decode_lower_hex<16>(text); }

std::optional<fs::path> clock_lan_key_path(std::string_view mac) {
  auto normal = normalize_mac_address(mac);
  if (!normal) return std::nullopt;
  std::string digits;
  // The key file name keeps only the normalized address's characters other than colons.
  for (char c : *normal)
    if (c != ':') digits += c;
  return app_data_dir() / ("clock-lan-" + digits + ".key");
}

std::optional<std::string> read_clock_lan_key(std::string_view mac) {
  auto path = clock_lan_key_path(mac);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  // A file with anything beyond the 64 digits, even a trailing newline, counts as no key.
  if (!text || !decode_clock_lan_key(*text)) return std::nullopt;
  return *text;
}

Result<std::string> load_or_create_clock_lan_key(std::string_view mac) {
  if (auto key = read_clock_lan_key(mac)) return *key;
  auto path = clock_lan_key_path(mac);
  if (!path) return fail("Clock identity unavailable");
  std::array<std::uint8_t, 32> bytes{};
  if (!fill_random(bytes.data(), bytes.size())) return fail("Local pairing randomness unavailable");
  std::string key = lower_hex(bytes.data(), bytes.size());

  const std::string save_failed = "Could not save the local clock key";
  // The staging file sits in the key's own folder, so the link or rename into place stays on one
  // file system; mkostemp replaces the six X's.
  std::string staging = (path->parent_path() / ("." + path->filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(staging.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(save_failed);
  // fsync before linking, so the name never points at a file whose bytes are not yet on disk; a
  // failing close also counts as a failed write.
  bool written = write_all(fd, key) && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(staging.c_str());
    return fail(save_failed);
  }
  if (!move_into_place_without_replacing(staging, *path)) {
    int err = errno;
    ::unlink(staging.c_str());
    if (err != EEXIST) return fail(save_failed);
    // Another task or process paired this clock meanwhile: its key is the one the clock holds.
    if (auto existing = read_clock_lan_key(mac)) return *existing;
    return fail("The local clock key could not be read");
  }
  // Syncing the folder makes the new directory entry itself durable.
  sync_dir(path->parent_path());
  return key;
}

bool local_talk_usb_supported(const GlintState& state) {
  // Needs a connected clock whose "via" starts with "usb", a known serial port, the parley
  // firmware variant and version 1.0.5 or later.
  return state.connected && state.via.size() >= 3 && state.via.compare(0, 3, "usb") == 0 && !state.usb_port.empty() &&
         state.fw_variant == kParleyEdition && firmware_at_least(state.fw_version, 1, 0, 5);
}

bool lan_local_talk_supported(const GlintState& state) {
  // LAN talk needs version 1.0.6 or later of the same variant.
  return state.connected && state.fw_variant == kParleyEdition && firmware_at_least(state.fw_version, 1, 0, 6);
}

bool is_private_lan_ipv4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return false;
  auto* b = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

std::optional<ClockLanTarget> clock_lan_target(const GlintState& state, bool accept_loopback_clock) {
  // An access-point clock, one not ready for LAN talk, or one with no challenge yet gets no
  // target.
  if (!lan_local_talk_supported(state) || state.is_ap || !state.local_talk_lan_ready ||
      state.local_talk_lan_challenge.empty())
    return std::nullopt;
  if (!is_private_lan_ipv4(state.wifi_ip) && !(accept_loopback_clock && is_loopback_clock_address(state.wifi_ip)))
    return std::nullopt;
  auto key = read_clock_lan_key(state.device_mac);
  if (!key) return std::nullopt;
  // The base URL is the reported address as given, so a loopback clock's port stays in it.
  return ClockLanTarget{"http://" + state.wifi_ip, *key, state.local_talk_lan_challenge, state.local_talk_lan_ws};
}

}  // namespace kh
