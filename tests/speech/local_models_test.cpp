// Local whisper models in a temporary HOME: the catalogue and its install rule, downloads from a
// fake repository (progress, size and checksum rules), deletion, the program search and the run
// of a fake whisper-cli.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "state/app_state.h"
#include "state/commands.h"
#include "state/runtime.h"
#include "core/events.h"
#include "core/paths.h"
#include "speech/local_models.h"
#include "support/fake_model_repo.h"
#include "support/http_server.h"
#include "support/other_account.h"
#include "support/temp_home.h"
#include "app/registry.h"

namespace kh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a temporary HOME, no APPDATA, a fake model repository whose address is exported
// in KALVORY_MODEL_REPO_URL, and a PATH holding one folder that does not exist. Members are built
// in declaration order, so repo exists before repo_url reads its base_url.
class LocalModels : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScopedEnv no_appdata{"APPDATA", nullptr};
  test::FakeModelRepo repo;
  test::ScopedEnv repo_url{"KALVORY_MODEL_REPO_URL", repo.base_url().c_str()};
  // Only folders of the test on PATH: the machine's own programs stay out of the search.
  test::ScopedEnv path{"PATH", "/nonexistent-kh-bin"};

  // The test expects models under HOME/.kalvory/local_asr/models, and the status test compares
  // models_dir with this path.
  fs::path models() const { return home.path() / ".kalvory" / "local_asr" / "models"; }
  // Writes a model file of exactly size bytes, creating the folder first. The catalogue test shows
  // that 1,000,000 bytes does not count as installed and 1,000,001 does, so the sizes used in
  // these tests sit on either side of that line.
  void write_model(const std::string& name, std::size_t size) const {
    fs::create_directories(models());
    std::ofstream(models() / name, std::ios::binary) << std::string(size, 'm');
  }
  // If current_exe_path has no value, it falls back to tests/test_speech, so the helper is then
  // looked for in tests/.
  static fs::path fake_cli() {
    // Built beside the test program.
    return current_exe_path().value_or(fs::path("tests/test_speech")).parent_path() / "fake-whisper-cli";
  }
  // Overwrites any earlier copy so the same folder can be filled again. It returns the full path
  // that find_whisper_cli is expected to report.
  fs::path install_cli(const fs::path& folder, const std::string& name) const {
    fs::create_directories(folder);
    fs::copy_file(fake_cli(), folder / name, fs::copy_options::overwrite_existing);
    return folder / name;
  }
  // Points the base model at the fake repository and carries the SHA-1 of the body the test
  // serves. The checksum therefore passes unless a case overrides sha1.
  ModelSource base_source(const std::string& body) const {
    return ModelSource{"base", "ggml-base.bin", repo.base_url() + "whisper.cpp/resolve/main/ggml-base.bin",
                       test::sha1_hex(body)};
  }
};

TEST_F(LocalModels, CatalogueAndInstallRule) {
  auto empty = local_asr_status_json(local_asr_catalog());
  std::vector<std::string> keys;
  // Comparing vectors fixes both the set of keys and the order that items() yields them in.
  for (auto& [k, v] : empty.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "cli_available", "cli_path", "models_dir", "active_model_id", "models",
                                            "install_hint"}));
  EXPECT_TRUE(empty["active_model_id"].is_null());
  EXPECT_EQ(empty["models_dir"], models().string());
  ASSERT_EQ(empty["models"].size(), 3u);
  // ordered_json keeps insertion order, so comparing the dump() strings checks the field order as
  // well as the values. download_url uses the fake repository because KALVORY_MODEL_REPO_URL
  // points there.
  nlohmann::ordered_json first;
  first["id"] = "small-q5_1";
  first["label"] = "Whisper Small Q5 (中英均衡 · 推荐)";
  first["filename"] = "ggml-small-q5_1.bin";
  first["size_mb"] = 190;
  first["recommended"] = true;
  first["download_url"] = repo.base_url() + "whisper.cpp/resolve/main/ggml-small-q5_1.bin";
  first["installed"] = false;
  first["local_path"] = (models() / "ggml-small-q5_1.bin").string();
  EXPECT_EQ(empty["models"][0].dump(), first.dump());
  // Asking for the status must not create the local_asr folder as a side effect.
  EXPECT_FALSE(fs::exists(home.path() / ".kalvory" / "local_asr")) << "the status creates no folder";

  // Exactly 1,000,000 bytes is not installed; a folder of the model's name does not count.
  write_model("ggml-base.bin", 1000000);
  // A directory bearing the model's file name, so the check must look at regular files only.
  fs::create_directories(models() / "ggml-small-q5_1.bin");
  write_model("ggml-large-v3-turbo-q5_0.bin", 1000001);
  auto status = local_asr_catalog();
  EXPECT_FALSE(status.models[0].installed);
  EXPECT_FALSE(status.models[1].installed);
  // In catalogue order, index 0 is small-q5_1, 1 is base and 2 is large-v3-turbo-q5_0. Only the
  // last one is a large enough regular file, so it is also the active model.
  EXPECT_TRUE(status.models[2].installed);
  EXPECT_EQ(status.active_model_id, "large-v3-turbo-q5_0");
  // Base and large now both hold 1,000,001 bytes. The active id becomes base, the first installed
  // entry in catalogue order, because small is still a directory.
  write_model("ggml-base.bin", 1000001);
  EXPECT_EQ(local_asr_catalog().active_model_id, "base") << "catalogue order, not size";
}

// The download overwrites a 5-byte file of the same name. On success it leaves no
// ggml-base.bin.part behind.
TEST_F(LocalModels, DownloadWithProgressReplacesTheModel) {
  const std::string body = test::model_bytes(3000000, 1);
  repo.put("ggml-base.bin", body);
  write_model("ggml-base.bin", 5);  // an older file of the same name
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // The callback receives (bytes so far, total). The last report must be (3,000,000, 3,000,000).
  auto done = download_model(base_source(body), [&](std::uint64_t bytes, std::uint64_t total) {
    reports.emplace_back(bytes, total);
  });
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->bytes, body.size());
  EXPECT_EQ(done->saved_path, models() / "ggml-base.bin");
  std::ifstream in(done->saved_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin.part"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));
  EXPECT_EQ(local_asr_catalog().active_model_id, "base");
}

// A repository on this machine (trials, tests) is reached directly, whatever proxy the environment
// names.
TEST_F(LocalModels, ARepositoryOnLoopbackIsReachedPastAProxy) {
  // ProxyInEnvironment names a proxy for this scope. Its request list must stay empty, so the
  // loopback repository has to be fetched directly.
  test::ProxyInEnvironment proxy;
  const std::string body = test::model_bytes(1000001, 2);
  repo.put("ggml-base.bin", body);
  auto done = download_model(base_source(body), nullptr);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->bytes, body.size());
  EXPECT_TRUE(proxy.requests().empty());
}

// A proxy of the environment on loopback is judged as a local service: one that a system account
// runs is asked for the model (this one answers too little, itself: nothing leaves the machine),
// `nobody`'s or another person's hears nothing and the download says why.
TEST_F(LocalModels, AProxyOnLoopbackOfAnotherAccountHearsNothing) {
  // Listening under another uid requires root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherAccounts accounts;
  ASSERT_TRUE(accounts.made()) << "useradd failed";
  const std::string body = test::model_bytes(1000001, 2);
  // The source names a host off this machine, so the only route is through the proxy variables. No
  // one serves this body, so every case fails; what is checked is what the proxy heard and the
  // error text.
  const ModelSource source{"base", "ggml-base.bin", "http://10.200.0.9:8080/ggml-base.bin", test::sha1_hex(body)};
  for (const auto& account : accounts.all()) {
    SCOPED_TRACE(account.who);
    // Port 0 lets the listener take a free port, owned by account.uid.
    test::OtherAccountListener proxy(0, account.uid);
    ASSERT_NE(proxy.port(), 0);
    const std::string proxy_end = "127.0.0.1:" + std::to_string(proxy.port());
    test::ProxyVariables variables("http://" + proxy_end);
    auto done = download_model(source, nullptr);
    const std::string heard = proxy.received();
    ASSERT_FALSE(done.ok());
    // A system account's proxy receives an absolute-form request line for the URL but answers too
    // little. Any other account's proxy receives nothing, and the error names its endpoint.
    if (account.system) {
      EXPECT_TRUE(heard.starts_with("GET http://10.200.0.9:8080/ggml-base.bin HTTP/1.1\r\n")) << heard;
    } else {
      EXPECT_EQ(done.error(),
                "Download request failed: the service at " + proxy_end + " belongs to another account; nothing was sent to it");
      EXPECT_EQ(heard, "");
    }
  }
}

// Every refusal leaves no ggml-base.bin behind. A .part file remains only when it existed before
// the request, and then its contents are unchanged.
TEST_F(LocalModels, RefusedDownloads) {
  struct Case {
    const char* name;
    std::string body;
    std::string sha1;  // empty: the body's own
    int status = 0;
    std::string error;
    bool part_kept_from_before = false;
  };
  const std::string good = test::model_bytes(1200000, 2);
  const std::string small = test::model_bytes(999999, 3);
  const std::string url = repo.base_url() + "whisper.cpp/resolve/main/ggml-base.bin";
  // The cases are: 40 zeros as the checksum, where the error shows both the expected and the
  // actual SHA-1; a 999,999-byte body, refused by size; and a 404 before any byte arrives.
  const std::vector<Case> cases = {
      {"corrupt file", good, std::string(40, '0'), 0,
       "Downloaded file checksum mismatch (expected 0000000000000000000000000000000000000000 got " + test::sha1_hex(good) + ")"},
      {"too small", small, "", 0, "Downloaded file too small (999999 B)"},
      {"404 before any file", good, "", 404, "Download HTTP 404 Not Found from " + url, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(models());
    // An earlier .part is written before the 404 case. This shows that a failure before any body
    // arrives leaves an existing .part untouched.
    if (c.part_kept_from_before) std::ofstream(models() / "ggml-base.bin.part") << "earlier";
    repo.put("ggml-base.bin", c.body);
    repo.fail_with(c.status);
    ModelSource source = base_source(c.body);
    if (!c.sha1.empty()) source.sha1 = c.sha1;
    auto done = download_model(source, nullptr);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
    EXPECT_EQ(fs::exists(models() / "ggml-base.bin.part"), c.part_kept_from_before);
    if (c.part_kept_from_before) {
      std::ifstream in(models() / "ggml-base.bin.part");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
      // Removes the .part so the next case starts without one.
      fs::remove(models() / "ggml-base.bin.part");
    }
  }
  repo.fail_with(0);
  // Nothing is expected to listen on loopback port 1, so the connection fails before the "00"
  // checksum matters. Only the request-failure prefix is checked, because the rest comes from the
  // connection attempt.
  auto unreachable = download_model(ModelSource{"base", "ggml-base.bin", "http://127.0.0.1:1/x", "00"}, nullptr);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().starts_with("Download request failed: ")) << unreachable.error();
}

// Commands go through the command table with a running runtime.
TEST_F(LocalModels, CommandsThroughTheTable) {
  auto table = build_command_table();
  auto runtime = start_runtime();
  auto state = std::make_shared<AppState>();
  state->runtime = runtime;
  RecordedEvents events;
  state->emit = events.emitter();
  // call blocks on a promise filled by the reply callback, so each command completes before the
  // next line runs. Capturing answer by reference is sound because get() waits for set_value.
  // dispatch_command must also return true.
  auto call = [&](const std::string& name, json args) {
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, name, {std::move(args)}, [&](CommandReply r) { answer.set_value(std::move(r)); }));
    return answer.get_future().get();
  };

  // Ids are case-sensitive: "Base" is unknown, while the padded "  base " below is trimmed and
  // accepted.
  auto unknown = call("download_local_asr_model", {{"modelId", "Base"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown local ASR model id: Base");
  // The real catalogue's checksum refuses the fake repository's bytes (the id is trimmed).
  repo.put("ggml-base.bin", test::model_bytes(1100000, 4));
  auto corrupt = call("download_local_asr_model", {{"modelId", "  base "}});
  ASSERT_FALSE(corrupt.ok());
  EXPECT_TRUE(corrupt.error().starts_with("Downloaded file checksum mismatch (expected 465707469ff3a37a2b9b8d8f89f2f99de7299dac got "))
      << corrupt.error();
  auto progress = events.payloads("glint://local-asr-download");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (json{{"model_id", "base"}, {"bytes", 1100000}, {"total_bytes", 1100000}}));

  auto status = call("get_local_asr_status", json::object());
  ASSERT_TRUE(status.ok());
  // The status command's catalogue also points its download URLs at the fake repository.
  EXPECT_EQ((*status)["models"][1]["download_url"], repo.base_url() + "whisper.cpp/resolve/main/ggml-base.bin");

  write_model("ggml-small-q5_1.bin", 2000000);
  // Delete removes the file and returns true. Deleting again still succeeds, but an id missing
  // from the catalogue is an error.
  auto deleted = call("delete_local_asr_model", {{"modelId", "small-q5_1"}});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, true);
  EXPECT_FALSE(fs::exists(models() / "ggml-small-q5_1.bin"));
  auto again = call("delete_local_asr_model", {{"modelId", "small-q5_1"}});
  ASSERT_TRUE(again.ok()) << "a model not on disk deletes as true";
  auto bad = call("delete_local_asr_model", {{"modelId", "tiny"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Unknown local ASR model id: tiny");

  auto permission = call("request_speech_permission_cmd", json::object());
  ASSERT_TRUE(permission.ok());
  auto published = events.payloads("glint://speech-status");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], json::parse(permission->dump()));
  EXPECT_EQ((*permission)["on_device_available"], fs::exists("/usr/bin/pocketsphinx_continuous"));
  stop_runtime(*runtime);
}

// With HOME unset, local_asr_dir must not be the shared temp_dir()/kalvory_local_asr path. Its
// parent must exist and grant no group or other permissions.
TEST_F(LocalModels, WithoutAHomeTheFolderIsPrivate) {
  test::ScopedEnv no_home("HOME", nullptr);
  const fs::path dir = local_asr_dir();
  EXPECT_NE(dir, temp_dir() / "kalvory_local_asr");
  ASSERT_TRUE(fs::is_directory(dir.parent_path())) << dir;
  EXPECT_EQ(fs::status(dir.parent_path()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
      << dir;
}

TEST_F(LocalModels, ProgramSearchAndRun) {
  // PATH holds only a folder that does not exist, so nothing is found.
  EXPECT_FALSE(find_whisper_cli().has_value());
  // A program in the current folder or in a relative PATH entry is never picked.
  const fs::path cwd_before = fs::current_path();
  install_cli(home.path() / "rel", "whisper-cli");
  fs::current_path(home.path());
  {
    // "rel::." holds a relative entry, an empty entry and "."; each resolves against the current
    // folder, where copies exist. None of them may be picked.
    test::ScopedEnv relative("PATH", "rel::.");
    install_cli(home.path(), "whisper-cli");
    EXPECT_FALSE(find_whisper_cli().has_value());
  }
  // Restores the working folder before later steps use absolute paths.
  fs::current_path(cwd_before);
  // A program that others can change, or that sits where others can put their own, is passed over.
  {
    const fs::path shared = install_cli(home.path() / "shared", "whisper-cli");
    const fs::path loose = install_cli(home.path() / "loose", "whisper-cli");
    // fs::perms::all makes the shared folder 0777, and the loose program gains others-write. Both
    // are refused until group and other write come off the shared folder, which then yields its
    // program.
    fs::permissions(home.path() / "shared", fs::perms::all);
    fs::permissions(loose, fs::perms::others_write, fs::perm_options::add);
    test::ScopedEnv writable("PATH", ((home.path() / "shared").string() + ":" + (home.path() / "loose").string()).c_str());
    EXPECT_FALSE(find_whisper_cli().has_value());
    fs::permissions(home.path() / "shared", fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    EXPECT_EQ(find_whisper_cli(), shared);
  }

  // A link on a safe PATH folder counts by where it leads, and the program it leads to is what runs.
  {
    const fs::path h = home.path();
    const fs::path safe = install_cli(h / "tools", "whisper-cli");
    const fs::path open = install_cli(h / "open", "whisper-cli");
    // The open folder is made 0777, so anything reached through it must be refused.
    fs::permissions(h / "open", fs::perms::all);
    fs::create_directories(h / "links");
    struct Case {
      const char* name;
      fs::path target;  // what links/whisper-cli points at
      std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"a program in a folder others can write", open, std::nullopt},
        {"through a folder link into that folder", h / "tools-via-open" / "whisper-cli", std::nullopt},
        {"a relative link to a safe program", fs::path("..") / "tools" / "." / "whisper-cli", safe},
        {"a link to a link to a safe program", h / "tools" / "alias", safe},
        {"a link that leads nowhere", h / "tools" / "missing", std::nullopt},
        {"a link to a folder", h / "tools", std::nullopt},
    };
    // open/tools-dir points back at open itself, and tools-via-open points at that link. So
    // tools-via-open/whisper-cli resolves to open/whisper-cli, inside the writable folder.
    fs::create_symlink(h / "open", h / "open" / "tools-dir");
    fs::create_symlink(h / "open" / "tools-dir", h / "tools-via-open");
    fs::create_symlink(safe, h / "tools" / "alias");
    test::ScopedEnv linked("PATH", (h / "links").string().c_str());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case replaces the single link in the links folder, the only PATH entry.
      fs::remove(h / "links" / "whisper-cli");
      fs::create_symlink(c.target, h / "links" / "whisper-cli");
      EXPECT_EQ(find_whisper_cli(), c.found);
    }
    fs::remove(h / "links" / "whisper-cli");
    fs::permissions(h / "open", fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  }

  // The name whisper-cpp is also searched for on PATH.
  const fs::path on_path = install_cli(home.path() / "opt" / "bin", "whisper-cpp");
  {
    // The absolute entry that does not exist is skipped, and the later one supplies the program.
    test::ScopedEnv absolute("PATH", ("/nonexistent:" + (home.path() / "opt" / "bin").string()).c_str());
    EXPECT_EQ(find_whisper_cli(), on_path);
    // A copy in HOME/.kalvory/local_asr/bin is preferred over any PATH entry.
    const fs::path local = install_cli(home.path() / ".kalvory" / "local_asr" / "bin", "whisper-cli");
    EXPECT_EQ(find_whisper_cli(), local) << "the program folder comes first";
  }

  // A program is found but no model is installed, so the outer optional is empty rather than
  // holding an error.
  EXPECT_FALSE(transcribe_with_local_whisper(home.path() / "a.wav").has_value()) << "no model installed";
  write_model("ggml-base.bin", 1000001);
  // The expected text names the model file, which checks that the installed model was passed to
  // the program. silent.wav must yield an empty string.
  home.write("a.wav", "RIFF");
  home.write("silent.wav", "RIFF");
  auto text = transcribe_with_local_whisper(home.path() / "a.wav");
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->ok()) << text->error();
  EXPECT_EQ(**text, "Hello from ggml-base.bin. second line");
  auto silent = transcribe_with_local_whisper(home.path() / "silent.wav");
  ASSERT_TRUE(silent.has_value() && silent->ok());
  EXPECT_EQ(**silent, "");
  // fail.wav is never written. The error takes the form "whisper-cli exited <code>: <message>",
  // here with code 3.
  auto failed = transcribe_with_local_whisper(home.path() / "fail.wav");
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error(), "whisper-cli exited 3: error: failed to read audio file '" + (home.path() / "fail.wav").string() + "'");
  // A program path that does not exist fails when spawning, not when reading the result.
  auto missing = run_whisper_cli(home.path() / "no-such-program", models() / "ggml-base.bin", home.path() / "a.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("whisper-cli spawn failed: ")) << missing.error();
}

}  // namespace
}  // namespace kh
