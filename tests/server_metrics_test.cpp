// The service's metrics: the rules behind them (duration buckets, the
// /proc readings, the certificate's expiry, the text they make) on fixed
// inputs, then a running service's scrape: durations by exchange, refusals
// by reason, build info, process figures and the certificate's expiry
// following a reload, in a text Prometheus's own checker accepts.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "address_block.hpp"
#include "certificate_expiry.hpp"
#include "connections.hpp"
#include "metric_families.hpp"
#include "process_stats.hpp"
#include "request_durations.hpp"
#include "service.hpp"
#include "service_metrics.hpp"
#include "support/process.hpp"
#include "support/service_client.hpp"
#include "support/service_options.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using testing::getRequest;
using testing::serviceClient;

// ---------------------------------------------------------------------------
// Rules without I/O

TEST(DurationBuckets, ABoundHoldsItsOwnValueAndTheRestGoPastIt) {
  struct {
    std::chrono::nanoseconds d;
    std::size_t bucket;
  } cases[] = {
      {-5ns, 0},                 // a clock step backwards counts as nothing
      {0ns, 0},
      {100us, 0},                // le="0.0001" holds exactly 100 µs
      {100us + 1ns, 1},
      {1ms, 3},
      {1ms + 1ns, 4},
      {1s, 12},
      {60s, durationBounds.size() - 1},
      {60s + 1ns, durationBounds.size()},  // +Inf
      {24h, durationBounds.size()},
  };
  for (const auto& c : cases) EXPECT_EQ(bucketOf(c.d), c.bucket) << c.d.count() << " ns";
  // The le labels say what the bounds are.
  for (const auto& b : durationBounds) {
    EXPECT_EQ(std::chrono::duration<double>(b.upTo).count(), b.seconds);
  }
}

TEST(ProcSelfStat, FieldsAfterTheNameWhateverTheNameHolds) {
  // Fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime vsize rss ...
  const std::string tail =
      " S 1 7 7 0 -1 4194560 900 0 0 0 150 50 3 4 20 0 3 0 12345 165384192 1945 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 2 0 0 0 0 0\n";
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"4242 (kestrix-speedt)" + tail, true},
      {"4242 (a) b (c)) d)" + tail, true},  // the last ")" ends the name
      {"4242 (two words)" + tail, true},
      {"4242 (x) S 1 7 7 0 -1 4194560 900 0 0 0 150 50", false},  // cut short
      {"4242 (x) S 1 7 7 0 -1 4194560 900 0 0 0 15x 50 3 4 20 0 3 0 12345 1 2\n", false},
      {"4242 x S 1 7 7 0 -1 4194560 900 0 0 0 150 50 3 4 20 0 3 0 12345 1 2\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto stat = parseProcSelfStat(c.text);
    ASSERT_EQ(stat.has_value(), c.valid) << c.text;
    if (!stat) continue;
    EXPECT_EQ(stat->userTicks, 150u);
    EXPECT_EQ(stat->systemTicks, 50u);
    EXPECT_EQ(stat->startTicks, 12345u);
    EXPECT_EQ(stat->virtualBytes, 165384192u);
    EXPECT_EQ(stat->residentPages, 1945u);
  }
}

TEST(ProcStat, BootTimeFromItsOwnLineOnly) {
  struct {
    std::string text;
    std::optional<std::uint64_t> boot;
  } cases[] = {
      {"cpu  1 2 3\nintr 5 6\nctxt 9\nbtime 1700000000\nprocesses 10\n", 1700000000},
      {"btime 42", 42},
      {"btimes 7\nbtime 8\n", 8},
      {"cpu 1\nprocesses 10\n", std::nullopt},
      {"btime x\n", std::nullopt},
      {"btime 5 6\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBootTime(c.text), c.boot) << c.text;
}

TEST(ProcessFigures, FromTicksPagesAndBootTime) {
  processReadings r;
  r.stat = procSelfStat{150, 50, 1000, 200000, 10};
  r.bootTime = 1700000000;
  r.openFds = 12;
  r.maxFds = 1024;
  r.ticksPerSecond = 100;
  r.pageSize = 4096;
  auto f = figuresOf(r);
  EXPECT_EQ(f.cpuSeconds, 2.0);
  EXPECT_EQ(f.residentBytes, 40960.0);
  EXPECT_EQ(f.virtualBytes, 200000.0);
  EXPECT_EQ(f.startTimeSeconds, 1700000010.0);
  EXPECT_EQ(f.openFds, 12.0);
  EXPECT_EQ(f.maxFds, 1024.0);
  // What could not be read is left out, not given as zero.
  r.bootTime.reset();
  r.stat.reset();
  f = figuresOf(r);
  EXPECT_FALSE(f.cpuSeconds || f.residentBytes || f.virtualBytes || f.startTimeSeconds);
  EXPECT_EQ(f.openFds, 12.0);
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(prefix)) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

TEST(Exposition, DurationsAsCumulativeBucketsForEveryExchange) {
  std::array<durationCounts, exchangeCount> counts{};
  auto& download = counts[static_cast<std::size_t>(exchangeLabel::download)];
  download.inBucket[0] = 2;                      // <= 100 µs
  download.inBucket[3] = 1;                      // <= 1 ms
  download.inBucket[durationBounds.size()] = 1;  // over a minute
  download.sumNanoseconds = 3'500'000'000;
  const auto text = exposition({durationFamily(counts)});
  const std::string name = "kestrix_speedtest_request_duration_seconds";
  EXPECT_EQ(linesStarting(text, "# TYPE " + name),
            std::vector<std::string>{"# TYPE " + name + " histogram"});
  const auto buckets = linesStarting(text, name + "_bucket{exchange=\"download\"");
  ASSERT_EQ(buckets.size(), durationBuckets);
  EXPECT_EQ(buckets[0], name + "_bucket{exchange=\"download\",le=\"0.0001\"} 2");
  EXPECT_EQ(buckets[1], name + "_bucket{exchange=\"download\",le=\"0.00025\"} 2");
  EXPECT_EQ(buckets[3], name + "_bucket{exchange=\"download\",le=\"0.001\"} 3");
  EXPECT_EQ(buckets[4], name + "_bucket{exchange=\"download\",le=\"0.0025\"} 3");
  EXPECT_EQ(buckets[durationBounds.size() - 1], name + "_bucket{exchange=\"download\",le=\"60\"} 3");
  EXPECT_EQ(buckets.back(), name + "_bucket{exchange=\"download\",le=\"+Inf\"} 4");
  EXPECT_EQ(linesStarting(text, name + "_count{exchange=\"download\"}"),
            std::vector<std::string>{name + "_count{exchange=\"download\"} 4"});
  EXPECT_EQ(linesStarting(text, name + "_sum{exchange=\"download\"}"),
            std::vector<std::string>{name + "_sum{exchange=\"download\"} 3.5"});
  // Every exchange has its series from the start, zero until used.
  for (const auto exchange : exchangeNames) {
    EXPECT_EQ(linesStarting(text, name + "_bucket{exchange=\"" + std::string(exchange) + "\"").size(),
              durationBuckets)
        << exchange;
  }
  EXPECT_EQ(linesStarting(text, name + "_count{exchange=\"page\"}"),
            std::vector<std::string>{name + "_count{exchange=\"page\"} 0"});
}

TEST(Exposition, ProcessFiguresByTheClientLibrariesNamesKnownOnesOnly) {
  processFigures f;
  f.cpuSeconds = 2.5;
  f.residentBytes = 40960;
  f.openFds = 12;
  f.maxFds = 1048576;
  f.startTimeSeconds = 1700000010.25;
  const auto text = exposition(processFamilies(f));
  const std::vector<std::string> expected = {
      "# TYPE process_cpu_seconds_total counter", "process_cpu_seconds_total 2.5",
      "# TYPE process_resident_memory_bytes gauge", "process_resident_memory_bytes 40960",
      "# TYPE process_open_fds gauge",           "process_open_fds 12",
      "# TYPE process_max_fds gauge",            "process_max_fds 1048576",
      "# TYPE process_start_time_seconds gauge", "process_start_time_seconds 1700000010.25",
  };
  std::vector<std::string> got;
  for (auto& line : linesStarting(text, "")) {
    if (!line.starts_with("# HELP")) got.push_back(line);
  }
  EXPECT_EQ(got, expected) << text;
  EXPECT_EQ(text.find("virtual"), std::string::npos);
  // Large counts keep every digit.
  EXPECT_EQ(exposition({certificateFamily(4102444800)}),
            "# HELP kestrix_speedtest_tls_certificate_expiry_timestamp_seconds When the TLS "
            "certificate in use expires (its notAfter), in seconds since the epoch; follows a "
            "reload.\n"
            "# TYPE kestrix_speedtest_tls_certificate_expiry_timestamp_seconds gauge\n"
            "kestrix_speedtest_tls_certificate_expiry_timestamp_seconds 4102444800\n");
}

struct x509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using certPtr = std::unique_ptr<X509, x509Free>;
using keyPtr = std::unique_ptr<EVP_PKEY, keyFree>;

// A self-signed certificate for `key` valid until `notAfter` (an ASN.1
// time: YYMMDDHHMMSSZ before 2050, YYYYMMDDHHMMSSZ from then on).
certPtr certificateUntil(EVP_PKEY* key, const char* notAfter) {
  certPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), notAfter), 1) << notAfter;
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  return cert;
}

keyPtr newKey() { return keyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

TEST(CertificateExpiry, NotAfterInSecondsSinceTheEpoch) {
  const auto key = newKey();
  ASSERT_TRUE(key);
  struct {
    const char* notAfter;
    std::int64_t epoch;
  } cases[] = {
      {"300101000000Z", 1893456000},       // UTCTime
      {"491231235959Z", 2524607999},       // the last UTCTime year
      {"20500101000000Z", 2524608000},     // GeneralizedTime from 2050
      {"21060207062816Z", 4294967296},     // past 32-bit seconds
  };
  for (const auto& c : cases) {
    const auto cert = certificateUntil(key.get(), c.notAfter);
    EXPECT_EQ(notAfterOf(cert.get()), c.epoch) << c.notAfter;
  }
  EXPECT_EQ(notAfterOf(nullptr), std::nullopt);
  EXPECT_EQ(certificateExpiry(nullptr), std::nullopt);
}

TEST(RefusalReasons, TheLimitThatWasReachedOrTheStop) {
  connections pool(2, 1);
  auto first = pool.admit("a");
  ASSERT_TRUE(first);
  first.ticket->idle(false);  // in an exchange: it makes no room
  auto again = pool.admit("a");
  EXPECT_FALSE(again);
  EXPECT_EQ(again.refused, refusalReason::maxPerAddress);
  auto second = pool.admit("b");
  ASSERT_TRUE(second);
  second.ticket->idle(false);
  auto third = pool.admit("c");
  EXPECT_FALSE(third);
  EXPECT_EQ(third.refused, refusalReason::maxConnections);
  pool.stopAll();
  auto late = pool.admit("d");
  EXPECT_FALSE(late);
  EXPECT_EQ(late.refused, refusalReason::stopping);
}

TEST(MetricShards, ConcurrentCountsAllArriveWhileScrapesRun) {
  // Several threads count into their shards while scrapes sum them:
  // every count arrives, once.
  serviceMetrics metrics;
  constexpr int threads = 4, requests = 5000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) (void)metrics.text({});
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&metrics] {
      auto& shard = metrics.local();
      for (int i = 0; i < requests; ++i) {
        shard.request(routeLabel::download, 200);
        shard.sent(1000);
        shard.took(exchangeLabel::download, 2ms);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  const auto text = metrics.text({});
  const auto total = [&](const std::string& series) {
    const auto lines = linesStarting(text, series + " ");
    return lines.size() == 1 ? std::stod(lines.front().substr(series.size() + 1)) : -1;
  };
  constexpr double n = threads * requests;
  EXPECT_EQ(total(R"(kestrix_speedtest_requests_total{route="download",status="200"})"), n);
  EXPECT_EQ(total("kestrix_speedtest_sent_bytes_total"), n * 1000);
  EXPECT_EQ(total(R"(kestrix_speedtest_request_duration_seconds_count{exchange="download"})"), n);
  EXPECT_EQ(total(R"(kestrix_speedtest_request_duration_seconds_bucket{exchange="download",le="0.0025"})"), n);
  EXPECT_EQ(total(R"(kestrix_speedtest_request_duration_seconds_bucket{exchange="download",le="0.001"})"), 0);
  EXPECT_DOUBLE_EQ(total(R"(kestrix_speedtest_request_duration_seconds_sum{exchange="download"})"), n * 0.002);
}

// ---------------------------------------------------------------------------
// A running service's scrape

unsigned short metricsPortOf(const service& svc) {
  const auto url = svc.metricsUrl();  // http://127.0.0.1:PORT/metrics
  return static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string scrape(unsigned short port) {
  serviceClient client("127.0.0.1", port);
  const auto reply = client.send(getRequest("/metrics")) ? client.read(5s) : std::nullopt;
  return reply && reply->status == 200 ? reply->body : std::string();
}

// The value of one series, nullopt when the scrape lacks it.
std::optional<double> valueOf(const std::string& text, const std::string& series) {
  const auto lines = linesStarting(text, series + " ");
  if (lines.size() != 1) return std::nullopt;
  return std::stod(lines.front().substr(series.size() + 1));
}

// A request's duration is counted once its answer is written, which may be
// a moment after the client has read it: scrape until `series` reaches
// `want`, within a bound, and give the last scrape.
std::string scrapeUntil(unsigned short port, const std::string& series, double want) {
  std::string text;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    text = scrape(port);
    if (valueOf(text, series).value_or(-1) >= want) break;
  }
  return text;
}

std::string durationCount(const char* exchange) {
  return std::string("kestrix_speedtest_request_duration_seconds_count{exchange=\"") + exchange + "\"}";
}

std::string refusals(const char* reason) {
  return std::string("kestrix_speedtest_refusals_total{reason=\"") + reason + "\"}";
}

// An in-process service with its metrics listener on, logging to a
// temporary file.
struct metricsService {
  std::FILE* log = std::tmpfile();
  service svc{log};
  unsigned short metrics = 0;
  explicit metricsService(options o) {
    o.metricsListen = "127.0.0.1";
    if (!log || svc.start(o)) {
      ADD_FAILURE() << "the service did not start";
      return;
    }
    metrics = metricsPortOf(svc);
  }
  ~metricsService() {
    svc.stop();
    if (log) std::fclose(log);
  }
};

TEST(ServiceMetricsScrape, DurationsByExchangeRefusalsByReasonBuildAndProcess) {
  auto o = testing::loopbackOptions();
  o.maxConnections = 2;
  o.maxPerAddress = 1;
  metricsService m(o);
  auto& svc = m.svc;
  ASSERT_NE(m.metrics, 0);
  const auto port = svc.port();
  const auto metrics = m.metrics;

  {
    // One connection: a client has one place only.
    serviceClient c("127.0.0.1", port);
    const auto status = [&c](const std::string& request) {
      return c.send(request) ? c.read(5s).value_or(testing::httpReply{}).status : 0;
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status(getRequest("/latency")), 204);
    EXPECT_EQ(status(getRequest("/down?bytes=300000")), 200);
    EXPECT_EQ(status(testing::uploadRequest("/upload", 200000)), 200);
    EXPECT_EQ(status(getRequest("/")), 200);
    EXPECT_EQ(status(getRequest("/nowhere")), 404);
  }
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       svc.openConnections() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(svc.openConnections(), 0u);
  {
    // One connection from 127.0.0.2 in an upload: its client is at its cap.
    // One from 127.0.0.3 the same: the service is full.
    constexpr std::string_view uploadHeader =
        "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n";
    serviceClient a("127.0.0.1", port, std::nullopt, "127.0.0.2");
    serviceClient b("127.0.0.1", port, std::nullopt, "127.0.0.3");
    for (auto* c : {&a, &b}) {
      ASSERT_TRUE(c->send(uploadHeader));
      ASSERT_EQ(c->readAnswerToHead(5s).value_or(testing::httpReply{}).status, 100);
    }
    // Each is told 503, or closed at once while the few places for telling
    // are taken: counted by reason either way.
    for (const char* source : {"127.0.0.2", "127.0.0.4"}) {
      serviceClient refused("127.0.0.1", port, std::nullopt, source);
      const auto status = refused.send(getRequest("/latency")) ? refused.read(5s).value_or(testing::httpReply{}).status : 0;
      EXPECT_TRUE(status == 503 || status == 0) << source << ": " << status;
    }
  }
  // The scrape itself is timed once it is written: a second one sees the
  // first.
  scrape(metrics);
  const auto text = scrapeUntil(metrics, durationCount("metrics"), 1);
  EXPECT_EQ(valueOf(text, durationCount("latency")), 3) << text;
  EXPECT_EQ(valueOf(text, durationCount("download")), 1);
  EXPECT_EQ(valueOf(text, durationCount("upload")), 1);
  EXPECT_EQ(valueOf(text, durationCount("page")), 1);
  // The 404, and the 503s of the refused.
  const auto told = valueOf(text, R"(kestrix_speedtest_connections_refused_total{answer="503"})").value_or(-1);
  EXPECT_EQ(valueOf(text, durationCount("other")), 1 + told);
  EXPECT_GE(valueOf(text, durationCount("metrics")).value_or(0), 1);
  // The page is an "other" route to the request counts, as it always was.
  EXPECT_EQ(valueOf(text, R"(kestrix_speedtest_requests_total{route="other",status="200"})"), 1);
  EXPECT_GT(valueOf(text, R"(kestrix_speedtest_request_duration_seconds_sum{exchange="download"})").value_or(0), 0);

  EXPECT_EQ(valueOf(text, refusals("max_per_address")), 1) << text;
  EXPECT_EQ(valueOf(text, refusals("max_connections")), 1);
  EXPECT_EQ(valueOf(text, refusals("stopping")), 0);
  EXPECT_EQ(valueOf(text, refusals("untrusted_source")), 0);
  EXPECT_EQ(told + valueOf(text, R"(kestrix_speedtest_connections_refused_total{answer="none"})").value_or(-1), 2);

  EXPECT_EQ(linesStarting(text, "kestrix_speedtest_build_info{"),
            std::vector<std::string>{"kestrix_speedtest_build_info{openssl=\"" +
                                     std::string(OpenSSL_version(OPENSSL_VERSION_STRING)) +
                                     "\",version=\"" KST_VERSION "\"} 1"});
  EXPECT_EQ(linesStarting(text, "kestrix_speedtest_tls_certificate_expiry").size(), 0u);

  // The process as the kernel sees it.
  const auto open = valueOf(text, "process_open_fds");
  const auto max = valueOf(text, "process_max_fds");
  ASSERT_TRUE(open && max);
  EXPECT_GE(*open, 3);  // at least the listeners and the event loop
  EXPECT_LE(*open, *max);
  EXPECT_GT(valueOf(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(valueOf(text, "process_cpu_seconds_total").value_or(-1), 0);
  const auto started = valueOf(text, "process_start_time_seconds").value_or(0);
  const auto now = static_cast<double>(std::time(nullptr));
  // This test's own process: started before now, and not long before
  // (clock ticks and the boot time are whole seconds apart at most).
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 600);
}

TEST(ServiceMetricsScrape, ProxyRefusalsByReason) {
  auto o = testing::loopbackOptions();
  o.proxyProtocol = true;
  o.trustedProxies = {*addressBlock::parse("127.0.0.1")};
  metricsService m(o);
  auto& svc = m.svc;
  ASSERT_NE(m.metrics, 0);
  const auto metrics = m.metrics;
  {
    serviceClient untrusted("127.0.0.1", svc.port(), std::nullopt, "127.0.0.5");
    EXPECT_TRUE(untrusted.closedByServer(5s));
    serviceClient noHeader("127.0.0.1", svc.port());
    ASSERT_TRUE(noHeader.send(getRequest("/latency")));
    EXPECT_TRUE(noHeader.closedByServer(5s));
  }
  const auto text = scrapeUntil(metrics, refusals("proxy_header"), 1);
  EXPECT_EQ(valueOf(text, refusals("untrusted_source")), 1) << text;
  EXPECT_EQ(valueOf(text, refusals("proxy_header")), 1);
  // Neither was a refusal for want of room.
  EXPECT_EQ(valueOf(text, R"(kestrix_speedtest_connections_refused_total{answer="none"})"), 0);
}

// A key and certificate written where the service reads them.
struct certFiles {
  std::filesystem::path dir;
  std::string cert, key;
  certFiles()
      : dir(std::filesystem::temp_directory_path() /
            ("kst-metrics-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))),
        cert((dir / "server.crt").string()),
        key((dir / "server.key").string()) {
    std::filesystem::create_directories(dir);
  }
  ~certFiles() { std::filesystem::remove_all(dir); }
  // A service's options that serve this pair.
  options serving() const {
    auto o = testing::loopbackOptions();
    o.tlsCert = cert;
    o.tlsKey = key;
    return o;
  }
  void write(const char* notAfter) const {
    const auto k = newKey();
    const auto c = certificateUntil(k.get(), notAfter);
    std::FILE* cf = std::fopen(cert.c_str(), "w");
    std::FILE* kf = std::fopen(key.c_str(), "w");
    ASSERT_TRUE(cf && kf);
    EXPECT_EQ(PEM_write_X509(cf, c.get()), 1);
    EXPECT_EQ(PEM_write_PrivateKey(kf, k.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(cf);
    std::fclose(kf);
  }
};

TEST(ServiceMetricsScrape, CertificateExpiryFollowsAReload) {
  const certFiles files;
  files.write("300101000000Z");
  metricsService m(files.serving());
  ASSERT_NE(m.metrics, 0);
  const auto metrics = m.metrics;
  const std::string series = "kestrix_speedtest_tls_certificate_expiry_timestamp_seconds";
  EXPECT_EQ(valueOf(scrape(metrics), series), 1893456000);
  files.write("20500101000000Z");
  ASSERT_FALSE(m.svc.reloadTls());
  EXPECT_EQ(valueOf(scrape(metrics), series), 2524608000);
  // A reload that fails keeps the certificate in use, and its expiry.
  std::filesystem::remove(files.key);
  EXPECT_TRUE(m.svc.reloadTls());
  EXPECT_EQ(valueOf(scrape(metrics), series), 2524608000);
}

// Prometheus's own checker, where the machine has it (scripts/setup.sh
// --prometheus installs it): the format and the naming conventions.
TEST(ServiceMetricsScrape, PromtoolAcceptsTheText) {
  const char* promtool = "/usr/bin/promtool";
  if (::access(promtool, X_OK) != 0) GTEST_SKIP() << "no promtool (scripts/setup.sh --prometheus)";
  const certFiles files;
  files.write("300101000000Z");
  metricsService m(files.serving());
  ASSERT_NE(m.metrics, 0);
  const auto metrics = m.metrics;
  scrape(metrics);
  const auto text = scrapeUntil(metrics, durationCount("metrics"), 1);
  ASSERT_FALSE(text.empty());
  const auto path = files.dir / "scrape.txt";
  std::ofstream(path) << text;
  const std::string command = std::string(promtool) + " check metrics < " + path.string() + " 2>&1";
  std::FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string said;
  char chunk[512];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, run)) > 0;) said.append(chunk, n);
  const int status = ::pclose(run);
  EXPECT_EQ(status, 0) << said;
  // Lint findings are printed even when the status is 0.
  EXPECT_EQ(said, "") << said;
}

}  // namespace
}  // namespace kst::server
