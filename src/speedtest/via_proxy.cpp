#include "speedtest/via_proxy.hpp"

#include "main/parse_url.hpp"

namespace kst {

bool viaProxy(const config& cfg) {
  if (!cfg.proxy) return false;
  auto parsed = parseUrl(cfg.url);
  if (!parsed) return true;
  const proxyChoice choice = cfg.proxy(*parsed);
  return choice.err || choice.proxy.has_value();
}

}  // namespace kst
