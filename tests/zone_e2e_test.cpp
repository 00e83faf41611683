// The program against the real service on a link-local address, named with
// its zone as a router's page would give it: two network namespaces of the
// test's own, joined by a veth pair, so nothing of this machine's network is
// touched. The service listens in one namespace on fe80::1; the program runs
// in the other, where the link is the interface kst0.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;

// `ip` and `nsenter` live in the sbin directories, which a test's PATH may lack.
const std::string toolPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The two namespaces and the service. Each namespace lives as long as a
// process of the rig stays in it; the rig's processes are ended with it.
class linkLocalRig {
 public:
  // Empty when it is ready, else why there is no such rig here.
  std::string whyNot() const { return whyNot_; }

  explicit linkLocalRig(const testCa& ca) {
    if (forkTo([] { return ::unshare(CLONE_NEWNET) == 0 ? 0 : 1; }).wait().code != 0) {
      whyNot_ = "cannot make a network namespace here (unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN)";
      return;
    }
    // The program's side: a namespace held by a shell that waits.
    auto holderOut = makePipe();
    holder_ = launch({.path = "/bin/sh",
                      .argv = {"sh", "-c", "ip link set lo up && echo ready && exec sleep 600"},
                      .env = environmentWith({toolPath}),
                      .stdoutFd = holderOut.write.get(),
                      .beforeExec = newNetworkNamespace});
    holderOut.write.reset();
    if (readLine(holderOut.read.get(), 30s) != "ready") {
      whyNot_ = "no network namespace with iproute2's ip here";
      return;
    }
    const std::string holderNs = "/proc/" + std::to_string(holder_.pid()) + "/ns/net";
    clientNs_ = ownedFd(::open(holderNs.c_str(), O_RDONLY | O_CLOEXEC));
    if (clientNs_.get() < 0) {
      whyNot_ = "cannot open " + holderNs;
      return;
    }

    // The service's side makes the link, gives both ends their addresses
    // (without duplicate address detection, so they work at once), says the
    // index of the program's end, and becomes the service.
    const std::string script =
        "set -e\n"
        "ip link set lo up\n"
        "ip link add srv0 type veth peer name kst0 netns " + std::to_string(holder_.pid()) + "\n"
        "ip -6 addr add fe80::1/64 dev srv0 nodad\n"
        "ip link set srv0 up\n"
        "nsenter --net=" + holderNs + " sh -ec '"
        "ip -6 addr add fe80::2/64 dev kst0 nodad; ip link set kst0 up; "
        "line=$(ip -o link show kst0); echo \"index ${line%%:*}\"'\n"
        "exec \"$0\" --listen :: --port 0 --threads 1 --tls-cert \"$1\" --tls-key \"$2\"\n";
    auto serviceOut = makePipe();
    service_ = launch({.path = "/bin/sh",
                       .argv = {"sh", "-c", script, KST_SERVER_BIN, ca.certFile(), ca.keyFile()},
                       .env = environmentWith({toolPath}),
                       .stdoutFd = serviceOut.write.get(),
                       .beforeExec = newNetworkNamespace});
    serviceOut.write.reset();
    serviceOut_ = std::move(serviceOut.read);
    const auto index = readLine(serviceOut_.get(), 30s);
    if (!index || !index->starts_with("index ")) {
      whyNot_ = "no veth pair between two network namespaces here; said: " + index.value_or("nothing");
      return;
    }
    index_ = index->substr(6);
    const auto listening = readLine(serviceOut_.get(), 30s);
    const std::string prefix = "listening on https://[::]:";
    if (!listening || !listening->starts_with(prefix)) {
      whyNot_ = "the service did not start; it said: " + listening.value_or("nothing");
      return;
    }
    port_ = listening->substr(prefix.size());
  }

  // The program run to its end in its namespace, with the variables of `set`.
  ran runClient(const std::vector<std::string>& args, const std::vector<std::string>& set,
                const std::vector<std::string>& drop) const {
    std::vector<std::string> argv{KST_CLIENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const int ns = clientNs_.get();
    ran r = run({.path = KST_CLIENT_BIN,
                 .argv = argv,
                 .env = environmentWith(set, drop),
                 .beforeExec = [ns] {
                   if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(121);
                 }},
                90s);
    if (r.timedOut) ADD_FAILURE() << "the program had not ended after 90 s";
    return r;
  }

  // The index of the program's end of the link, in its namespace.
  const std::string& index() const { return index_; }
  const std::string& port() const { return port_; }

 private:
  static void newNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(120);
  }

  std::string whyNot_;
  childProcess holder_;
  childProcess service_;
  ownedFd clientNs_;
  ownedFd serviceOut_;  // kept open: a write to a closed pipe would end the service
  std::string index_;
  std::string port_;
};

TEST(ZonedUrl, ReachesAServiceOnALinkLocalAddress) {
  // The certificate names the address alone: the zone is no part of the name
  // TLS checks, nor of the Host header.
  const testCa ca({.names = "IP:fe80::1"});
  const linkLocalRig rig(ca);
  if (!rig.whyNot().empty()) GTEST_SKIP() << rig.whyNot();

  const std::vector<std::string> drop{"SSL_CERT_DIR", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                      "https_proxy",  "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
  const std::string trust = "SSL_CERT_FILE=" + ca.caFile();
  struct row {
    std::string name;
    std::string zone;
    std::string word;
    std::vector<std::string> set;
  };
  // Through a proxy the zone would mean nothing: such a URL goes direct, and
  // the proxy named here (nothing listens on it) is never dialled.
  const row rows[] = {
      {"by name", "kst0", "down", {trust}},
      {"by index, a proxy set", rig.index(), "up", {trust, "HTTPS_PROXY=http://127.0.0.1:9"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto set = r.set;
    set.push_back("KESTRIX_SPEEDTEST_URL=https://[fe80::1%25" + r.zone + "]:" + rig.port());
    set.push_back("KESTRIX_SPEEDTEST_CONNECTIONS=2");
    const ran got = rig.runClient({r.word, "--json"}, set, drop);
    EXPECT_EQ(got.how.code, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.out.starts_with("{\"bytes\":") && got.out.find("\"connections\":2}") != std::string::npos)
        << got.out;
  }

  // Without its zone the address names no link: the dial says so.
  const ran bare = rig.runClient({"down", "--json"},
                                 {trust, "KESTRIX_SPEEDTEST_URL=https://[fe80::1]:" + rig.port()}, drop);
  EXPECT_EQ(bare.how.code, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("dial [fe80::1]:" + rig.port() + ": "), std::string::npos) << bare.err;
}

// A zone the URL cannot have fails like any other bad URL: one failure line,
// status 1, before anything is dialled.
TEST(ZonedUrl, ABadZoneIsABadUrl) {
  struct row {
    std::string url;
    std::string reason;
  };
  const row rows[] = {
      {"http://[fe80::1%eth0]:8080", R"(the "%" before a zone identifier must be written "%25")"},
      {"http://[fe80::1%25]:8080", "empty zone identifier"},
      {"http://[2001:db8::1%25lo]:8080", "a zone identifier belongs only to a link-local IPv6 address (fe80::/10)"},
      {"http://[fe80::1%25kst-none0]:8080", "unknown network interface \"kst-none0\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const ran got = run({.path = KST_CLIENT_BIN,
                         .argv = {KST_CLIENT_BIN, "down"},
                         .env = environmentWith({"KESTRIX_SPEEDTEST_URL=" + r.url})},
                        30s);
    EXPECT_EQ(got.how.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Speed test failed: invalid speed test URL: " + r.reason + "\n");
  }
}

}  // namespace
}  // namespace kst::testing
