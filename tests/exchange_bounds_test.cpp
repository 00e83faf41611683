// An upload's acknowledgement is bounded on the wire, chunk framing
// included, not only in its body's bytes: any chunking of a body that fits
// is read, while a few bytes padded with endless framing end the exchange.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speedtest/exchange_errors.hpp"
#include "http/client_errors.hpp"
#include "support/fake_service.hpp"
#include "support/worker_rig.hpp"

namespace kst {
namespace {

using testing::after;
using testing::contentLength;
using testing::fakeService;
using testing::request;
using testing::scriptedConn;

// Reads an upload whole and answers it with a chunked body as given.
testing::behaviour acknowledgeChunked(std::string chunks) {
  return [chunks](const request& req, scriptedConn& c) {
    c.discard(contentLength(req));
    return c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks) ? after::keepAlive : after::close;
  };
}

// Each byte of `body` in a chunk of its own, with `ext` as its extension.
std::string oneByteChunks(std::string_view body, const std::string& ext = {}) {
  std::string out;
  for (const char c : body) out += "1" + ext + "\r\n" + c + "\r\n";
  return out + "0\r\n\r\n";
}

TEST(ExchangeBounds, AcknowledgementIsBoundedWithItsFraming) {
  const std::string ack = "{\"acceptedBytes\":16384}";
  const std::string largest = ack + std::string(4096 - ack.size(), ' ');
  struct tc {
    const char* name;
    std::string chunks;
    const error* want;  // null: success
  };
  const std::vector<tc> cases{
      {"in one chunk", "17\r\n" + ack + "\r\n0\r\n\r\n", nullptr},
      {"4,096 bytes in one-byte chunks", oneByteChunks(largest), nullptr},
      {"with extensions and a trailer that fit", "17;a=b\r\n" + ack + "\r\n0\r\nX-Sum: 1\r\n\r\n", nullptr},
      {"padded with extensions", oneByteChunks(ack, ";" + std::string(3000, 'e')), &errBodyTooLong},
      {"4,097 bytes", oneByteChunks(largest + " "), &errInvalidAcknowledgement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService svc;
    svc.on("/upload", acknowledgeChunked(c.chunks));
    testing::workerRig r(svc.url(), modeUp);
    const auto [took, err] = r.exchange(modeUp, 16384, false);
    if (c.want) {
      EXPECT_TRUE(err.is(*c.want)) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

}  // namespace
}  // namespace kst
