// Who makes room when the service is full: the rule as a table, the set of
// connections that applies it (many clients holding silent connections, a
// client at its own limit, connections in a test, stale states), and the
// grouping of addresses into clients.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "admission.hpp"
#include "client_key.hpp"
#include "connections.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using ticket = connections::ticket;

TEST(AdmissionRule, WhoMakesRoom) {
  using c = admissionChoice;
  const struct {
    const char* what;
    admissionView view;
    admissionChoice want;
  } cases[] = {
      {"room free", {10, 256, 3, 64, false, 0}, c::admit},
      {"room free, own waiting", {10, 256, 3, 64, true, 40}, c::admit},
      {"at own limit, own waiting", {10, 256, 64, 64, true, 64}, c::takeOwn},
      {"at own limit, none waiting", {10, 256, 64, 64, false, 5}, c::refuse},
      {"full, nobody waiting", {256, 256, 0, 64, false, 0}, c::refuse},
      {"full, a larger client waits", {256, 256, 0, 64, false, 32}, c::takeLargest},
      {"full, one of many single ones", {256, 256, 0, 64, false, 1}, c::takeLargest},
      {"full, largest as large as the newcomer's", {256, 256, 4, 64, false, 4}, c::refuse},
      {"full, as large, own waiting", {256, 256, 4, 64, true, 4}, c::takeOwn},
      {"full, largest smaller, own waiting", {256, 256, 9, 64, true, 4}, c::takeOwn},
      {"full, largest smaller, none own", {256, 256, 9, 64, false, 4}, c::refuse},
      {"over full after a limit change", {300, 256, 1, 64, false, 2}, c::takeLargest},
  };
  for (const auto& k : cases) EXPECT_EQ(chooseAdmission(k.view), k.want) << k.what;
}

// A set of connections and the tickets it gave out, each with whether it
// was told to stop.
struct pool {
  explicit pool(std::size_t limit, std::size_t perClient, std::chrono::milliseconds grace)
      : open(limit, perClient, grace) {}
  // Admits from `client`; the index of the ticket, or -1 when refused.
  int add(const std::string& client) {
    auto a = open.admit(client, client);
    if (a.evicted) evictions.push_back(*a.evicted);
    if (!a) return -1;
    tickets.push_back(std::move(a.ticket));
    stopped.push_back(std::make_unique<std::atomic<bool>>(false));
    auto* flag = stopped.back().get();
    tickets.back()->onStop([flag] { flag->store(true); });
    return static_cast<int>(tickets.size()) - 1;
  }
  bool wasStopped(int i) const { return stopped[static_cast<std::size_t>(i)]->load(); }
  ticket& at(int i) { return *tickets[static_cast<std::size_t>(i)]; }

  connections open;
  std::vector<std::optional<ticket>> tickets;
  std::vector<std::unique_ptr<std::atomic<bool>>> stopped;
  std::vector<connections::eviction> evictions;
};

std::string attacker(int n) { return "attacker-" + std::to_string(n); }

TEST(AdmissionSet, AHandfulOfClientsHoldingSilentConnectionsLockNobodyOut) {
  for (const int attackers : {8, 64, 1000}) {
    SCOPED_TRACE(std::to_string(attackers) + " attacking clients");
    pool p(256, 64, 10s);
    // Each attacker takes what it can, again and again: the room fills and
    // the attackers only push each other out.
    for (int round = 0; round < 4; ++round) {
      for (int a = 0; a < attackers; ++a) {
        for (int i = 0; i < 64 && i * attackers < 512; ++i) p.add(attacker(a));
      }
    }
    EXPECT_EQ(p.open.open(), 256u);
    // Another client gets in, and stays in while still silent, however
    // often the attackers come back. (With more attacking clients than
    // places each holds one, and a silent newcomer is soon as old as theirs:
    // its request, sent at once, keeps it.)
    const int newcomer = p.add("newcomer");
    ASSERT_GE(newcomer, 0);
    if (attackers > 256) p.at(newcomer).idle(false);
    for (int round = 0; round < 3; ++round) {
      for (int a = 0; a < attackers; ++a) p.add(attacker(a));
    }
    EXPECT_FALSE(p.wasStopped(newcomer));
    EXPECT_EQ(p.open.openFrom("newcomer"), 1u);
    // All evictions were of silent connections, never the newcomer's.
    for (const auto& e : p.evictions) {
      EXPECT_EQ(e.reason, evictionReason::silent);
      EXPECT_NE(e.peer, "newcomer");
    }
    // No attacker holds much more than its share.
    std::size_t most = 0;
    for (int a = 0; a < attackers; ++a) most = std::max(most, p.open.openFrom(attacker(a)));
    EXPECT_LE(most, 256u / std::min(attackers, 256) + 1);
  }
}

TEST(AdmissionSet, ConnectionsInAnExchangeOrATestKeepTheirPlace) {
  // grace: whether a connection between requests may make room at once.
  for (const auto grace : {0ms, 3600000ms}) {
    SCOPED_TRACE("grace " + std::to_string(grace.count()) + " ms");
    pool p(3, 64, grace);
    const int busy = p.add("nat");
    const int between = p.add("nat");
    const int silent = p.add("nat");
    p.at(busy).idle(false);     // in an exchange
    p.at(between).idle(false);  // answered one request, waits for the next
    p.at(between).idle(true);
    // The silent one goes first, whatever the grace.
    const int other = p.add("other");
    ASSERT_GE(other, 0);
    p.at(other).idle(false);
    EXPECT_TRUE(p.wasStopped(silent));
    ASSERT_EQ(p.evictions.size(), 1u);
    EXPECT_EQ(p.evictions[0].reason, evictionReason::silent);
    // Then only a connection that waited past the grace.
    const int next = p.add("third");
    EXPECT_EQ(next >= 0, grace == 0ms);
    EXPECT_EQ(p.wasStopped(between), grace == 0ms);
    EXPECT_FALSE(p.wasStopped(busy));
    if (grace == 0ms) {
      ASSERT_EQ(p.evictions.size(), 2u);
      EXPECT_EQ(p.evictions[1].reason, evictionReason::idle);
      EXPECT_EQ(p.evictions[1].peer, "nat");
    }
  }
}

TEST(AdmissionSet, AWaitThatStartedAgainIsTimedFromItsStart) {
  // A connection the set saw idle past the grace, then served again, waits
  // anew: within the new grace it keeps its place.
  pool p(3, 64, 200ms);
  const int kept = p.add("nat");
  p.at(kept).idle(false);
  p.at(kept).idle(true);
  const int filler = p.add("nat");
  p.at(filler).idle(false);
  std::this_thread::sleep_for(300ms);
  // Room is free: admitting only looks, and finds `kept` idle.
  const int probe = p.add("probe");
  ASSERT_GE(probe, 0);
  p.at(probe).idle(false);
  p.at(kept).idle(false);  // served again
  p.at(kept).idle(true);
  EXPECT_EQ(p.add("other"), -1);
  EXPECT_FALSE(p.wasStopped(kept));
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(p.add("other"), 0);
  EXPECT_TRUE(p.wasStopped(kept));
}

TEST(AdmissionSet, AClientAtItsLimitMakesRoomFromItsOwnOldest) {
  pool p(256, 3, 0ms);
  const int a = p.add("nat");
  const int b = p.add("nat");
  const int c = p.add("nat");
  p.at(a).idle(false);
  p.at(b).idle(false);
  p.at(b).idle(true);  // waiting since now, after c arrived
  // c, silent since it arrived, has waited longer than b.
  EXPECT_GE(p.add("nat"), 0);
  EXPECT_TRUE(p.wasStopped(c));
  EXPECT_FALSE(p.wasStopped(b));
  EXPECT_GE(p.add("nat"), 0);  // the newcomer (silent) or b
  EXPECT_FALSE(p.wasStopped(a));
  EXPECT_EQ(p.open.openFrom("nat"), 3u);
  // A client whose connections are all busy is refused; others are not.
  pool q(256, 2, 0ms);
  q.at(q.add("nat")).idle(false);
  q.at(q.add("nat")).idle(false);
  EXPECT_EQ(q.add("nat"), -1);
  EXPECT_GE(q.add("other"), 0);
  EXPECT_EQ(q.open.open(), 3u);
}

TEST(AdmissionSet, ReleasedAndEvictedConnectionsFreeTheirPlaceOnce) {
  pool p(2, 64, 0ms);
  const int a = p.add("x");
  const int b = p.add("y");
  p.at(a).idle(false);
  p.tickets[static_cast<std::size_t>(b)].reset();  // released
  EXPECT_EQ(p.open.open(), 1u);
  EXPECT_EQ(p.open.openFrom("y"), 0u);
  const int c = p.add("y");
  const int d = p.add("z");  // full: y's silent c goes (both hold one; z none)
  EXPECT_GE(d, 0);
  EXPECT_TRUE(p.wasStopped(c));
  p.tickets[static_cast<std::size_t>(c)].reset();  // the evicted ticket ends later
  EXPECT_EQ(p.open.open(), 2u);
  // An evicted connection changing state changes nothing.
  p.at(d).idle(false);
  EXPECT_EQ(p.open.openFrom("y"), 0u);
  EXPECT_EQ(p.add("w"), -1);
}

TEST(AdmissionSet, StatesChangingOnOtherThreadsWhileAdmitting) {
  // Connections flip between waiting and busy on their own threads, without
  // the lock, while newcomers (silent, and kept) take places: every place
  // is held by exactly one connection not told to stop.
  constexpr int newcomers = 3000;
  pool p(64, 16, 0ms);
  p.tickets.reserve(64 + newcomers);  // the flipping threads hold pointers
  for (int i = 0; i < 64; ++i) p.add(attacker(i % 8));
  std::vector<connections::ticket*> flipping;
  for (auto& t : p.tickets) flipping.push_back(&*t);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (std::size_t part = 0; part < 4; ++part) {
    threads.emplace_back([&, part] {
      for (int round = 0; !done.load() && round < 20000; ++round) {
        for (std::size_t i = part; i < flipping.size(); i += 4) flipping[i]->idle(round % 2 == 0);
      }
    });
  }
  for (int i = 0; i < newcomers; ++i) p.add(attacker(100 + i % 8));
  done.store(true);
  for (auto& t : threads) t.join();
  std::size_t stopped = 0, stoppedFlipping = 0, held = 0;
  for (std::size_t i = 0; i < p.tickets.size(); ++i) {
    const bool s = p.wasStopped(static_cast<int>(i));
    stopped += s;
    stoppedFlipping += s && i < flipping.size();
    held += !s;
  }
  EXPECT_EQ(stopped, p.evictions.size());
  EXPECT_EQ(p.open.open(), held);
  EXPECT_EQ(held, 64u);
  std::printf("%zu of 64 flipping connections made room for newcomers\n", stoppedFlipping);
}

TEST(ClientKey, IPv6CountsBySlash56AndIPv4ByAddress) {
  const auto key = [](const char* text, unsigned bits = clientPrefixBits) {
    return addressKey(boost::asio::ip::make_address(text), bits);
  };
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"2001:db8:0:100::1", "2001:db8:0:100:ffff::2", true},  // one /64
      {"2001:db8:0:100::1", "2001:db8:0:1ff::1", true},       // two /64s of one /56
      {"2001:db8:0:100::1", "2001:db8:0:200::1", false},      // another /56
      {"192.0.2.1", "::ffff:192.0.2.1", true},                // mapped into IPv6
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "c000:201::", false},                     // the same first 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " " << c.b;
  // A /64 stays reachable for whoever counts by it.
  EXPECT_NE(key("2001:db8:0:100::1", 64), key("2001:db8:0:1ff::1", 64));
  EXPECT_EQ(key("2001:db8:0:100::1", 64), key("2001:db8:0:100:ffff::2", 64));
  EXPECT_EQ(key("2001:db8::1", 61), key("2001:db8:0:7::1", 61));
  EXPECT_NE(key("2001:db8::1", 61), key("2001:db8:0:8::1", 61));
}

}  // namespace
}  // namespace kst::server
