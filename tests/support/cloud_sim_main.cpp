// cloud-sim: the fake vendor cloud as a program, so a person can try the hub's cloud account
// without the real service. It prints the base URL to put into the hub's cloud_base_url, logs
// every request to standard error, and runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "support/fake_cloud.h"

namespace {

// Prints the usage to standard output; main returns 0 after it for --help and 2 for any other
// unknown or incomplete argument.
void print_help() {
  std::puts(
      "Usage: cloud-sim [--port N] [--quiet]\n"
      "\n"
      "Runs a fake Kalvory cloud on 127.0.0.1. Put the printed base URL into the hub's settings as\n"
      "cloud_base_url. It offers the demo account, the account user@kalvory.test with the password\n"
      "password123, the vouchers WELCOME100 and BONUS500 (each once), and browser sign-in as\n"
      "browser@kalvory.test. Codes asked for by e-mail appear in the log. Stops on Ctrl+C.\n"
      "\n"
      "The cloud services answer too: the speech catalogue, the sound and voice studio (sound\n"
      "effects made by sox, voice clones from a multipart upload), realtime tickets with their\n"
      "WebSocket, the Agora agent start (refused unless --agora, so the hub falls back to the\n"
      "WebSocket channel) and the remote agent's modes and runs.\n"
      "\n"
      "  --port N   port to listen on (default: any free port)\n"
      "  --agora    report Agora/TEN realtime voice as configured\n"
      "  --quiet    do not log requests");
}

}  // namespace

// Parses the flags in order; a --port given as the last argument has no value, so it falls to the
// help branch and ends with status 2.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-answer is a failed write, not the end
  kh::test::FakeCloudOptions options;
  bool quiet = false;
  bool agora = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      // strtoul turns text that is not a number into 0, and the cast keeps only the low 16 bits of
      // a larger number.
      options.port = static_cast<unsigned short>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--quiet") == 0) {
      quiet = true;
    } else if (std::strcmp(argv[i], "--agora") == 0) {
      agora = true;
    } else {
      print_help();
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }

  // Blocked here, before the server is built, so every thread started later inherits the mask and
  // only the sigwait below receives Ctrl+C or SIGTERM.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    kh::test::FakeCloud cloud(options);
    cloud.add_account("user@kalvory.test", "password123", "Test User", 300);
    cloud.add_account("browser@kalvory.test", "", "Browser User", 50);
    // The second account is the one /console signs in, so browser sign-in needs no password.
    cloud.set_console_account("browser@kalvory.test");
    cloud.add_voucher("WELCOME100", 100);
    cloud.add_voucher("BONUS500", 500);
    cloud.edit_services([&](kh::test::FakeCloudServices& services) { services.agora_configured = agora; });
    std::mutex log_mutex;
    if (!quiet) {
      cloud.set_log([&](const std::string& line) {
        std::lock_guard lock(log_mutex);
        std::cerr << "[cloud-sim] " << line << std::endl;
      });
    }
    // Flushed at once because standard output is fully buffered when it is a pipe, and a parent
    // process reads the address from it.
    std::printf("Cloud base URL: %s\n", cloud.base_url().c_str());
    std::fflush(stdout);

    int signal_number = 0;
    // Returns on the first stop signal; leaving the try block destroys the cloud, which releases
    // held requests and stops its server.
    sigwait(&stop_signals, &signal_number);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cloud-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
