#include "speedtest/via_proxy.hpp"

#include "speedtest/http/absolute_url.hpp"

namespace kst {

bool viaProxy(const config& cfg) {
  if (!cfg.proxy) return false;
  // The same parse the exchanges give their request URLs, so the rule is asked
  // about the base URL as it will be about every request.
  auto parsed = parseAbsoluteUrl(cfg.url);
  if (!parsed) return true;
  const proxyChoice choice = cfg.proxy(*parsed);
  return choice.err || choice.proxy.has_value();
}

bool speaksTls(const config& cfg) {
  const auto parsed = parseAbsoluteUrl(cfg.url);
  if (!parsed) return false;
  if (parsed->scheme_id() == boost::urls::scheme::https) return true;
  if (!cfg.proxy) return false;
  const proxyChoice choice = cfg.proxy(*parsed);
  return choice.proxy && choice.proxy->scheme_id() == boost::urls::scheme::https;
}

}  // namespace kst
