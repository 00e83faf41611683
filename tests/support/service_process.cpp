#include "support/service_process.hpp"

#include <csignal>
#include <stdexcept>
#include <vector>

namespace kst::testing {

using namespace std::chrono_literals;

serviceProcess::serviceProcess(const std::string& program, std::optional<tlsFiles> tls, unsigned threads) {
  std::vector<std::string> argv{program, "--listen", "127.0.0.1", "--port", "0", "--threads", std::to_string(threads)};
  if (tls) argv.insert(argv.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
  auto out = makePipe();
  // Its standard error stays ours, so whatever it complains about shows in
  // the test's log.
  child_ = launch({.path = program, .argv = argv, .env = environmentWith({}), .stdoutFd = out.write.get()});
  out.write.reset();
  out_ = std::move(out.read);

  const auto line = readLine(out_.get(), 30s);
  const std::string prefix = std::string("listening on ") + (tls ? "https" : "http") + "://127.0.0.1:";
  if (!line || !line->starts_with(prefix)) {
    throw std::runtime_error("the service did not announce itself; it said: " + line.value_or("nothing"));
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line->substr(prefix.size())));
}

serviceProcess::~serviceProcess() {
  child_.signal(SIGTERM);
  // A service that does not stop in time is killed by the child's own
  // clean-up; nothing may escape a destructor.
  try {
    (void)child_.waitFor(10s);
  } catch (const std::exception&) {
  }
}

}  // namespace kst::testing
