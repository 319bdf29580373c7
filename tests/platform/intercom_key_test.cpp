/*
 * Tests the commands that report whether an OpenAI intercom key is stored and that save one,
 * against a private Secret Service started in a temporary home. The loader and presence check are
 * also called directly. Tests cover blank and padded input, overwrites and an empty secret written
 * by another program. A second test covers the case where no session bus can be reached.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/commands.h"
#include "chat/intercom_key.h"
#include "platform/secrets.h"
#include "support/keyring.h"
#include "support/temp_home.h"
#include "app/registry.h"

namespace kh {
namespace {

CommandReply run(const std::string& name, nlohmann::json args) {
  // Built once on first use and shared by every call; each call still gets a fresh AppState.
  static auto table = build_command_table();
  auto state = std::make_shared<AppState>();
  std::optional<CommandReply> reply;
  dispatch_command(*table, state, name, {std::move(args)}, [&](CommandReply r) { reply.emplace(std::move(r)); });
  // Relies on dispatch_command having run the callback before it returns, so reply is set.
  return std::move(*reply);
}

TEST(IntercomKey, StoredInTheSecretService) {
  test::TempHome home;
  std::string runtime = (home.path() / "run").string();
  std::filesystem::create_directories(runtime);
  // Owner-only read, write and search, as a runtime directory is kept.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  test::PrivateKeyring keyring(runtime);
  // Skipped rather than failed when the keyring cannot start.
  if (!keyring.running()) GTEST_SKIP() << "no Secret Service for this test: " << keyring.failure();

  // Never written: absent, not an error.
  auto present = run("has_openai_intercom_key", nlohmann::json::object());
  ASSERT_TRUE(present) << present.error();
  EXPECT_EQ(*present, false);
  auto load = load_intercom_openai_key();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(), "OpenAI key unavailable in system credential store");

  auto blank = run("save_openai_intercom_key", {{"key", "   \t "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Enter an OpenAI API key");
  EXPECT_EQ(*run("has_openai_intercom_key", nlohmann::json::object()), false) << "a refused key leaves the store alone";

  // Surrounding blanks are trimmed: "  sk-test-123  " is stored and loaded as "sk-test-123".
  auto saved = run("save_openai_intercom_key", {{"key", "  sk-test-123  "}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(*run("has_openai_intercom_key", nlohmann::json::object()), true);
  EXPECT_EQ(load_intercom_openai_key().value(), "sk-test-123");

  // A second save replaces the first.
  ASSERT_TRUE(run("save_openai_intercom_key", {{"key", "sk-second"}}));
  EXPECT_EQ(load_intercom_openai_key().value(), "sk-second");

  // An empty secret written by another program counts as no key but still loads.
  ASSERT_FALSE(platform::write_secret({kIntercomKeyService, kIntercomKeyAccount}, "other program", ""));
  EXPECT_EQ(intercom_openai_key_present().value(), false);
  EXPECT_EQ(load_intercom_openai_key().value(), "");
}

TEST(IntercomKey, WithoutASessionBusTheStoreIsUnavailable) {
  // No bus address and a missing runtime directory: both commands give the same unavailability
  // error.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent/kalvory-runtime");
  auto present = run("has_openai_intercom_key", nlohmann::json::object());
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error(), "System credential store unavailable");
  auto saved = run("save_openai_intercom_key", {{"key", "sk-x"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "System credential store unavailable");
}

}  // namespace
}  // namespace kh
