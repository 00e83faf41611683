/*
 * Builds the text of two kinds of request head as one string each: a request for a resource, and a
 * CONNECT for a tunnel. The route decides the form of the request line and whether proxy
 * credentials go into the request itself or into the CONNECT.
 */
#include "http/request_head.hpp"

#include <algorithm>
#include <cctype>

namespace kst {

namespace {

// The casts matter: std::tolower is undefined for a negative char.
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

void addLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string requestHead(std::string_view method, boost::urls::url_view url, std::span<const header> headers,
                        const route& r, std::optional<std::uint64_t> contentLength) {
  const auto given = [&](std::string_view name) {
    return std::ranges::any_of(headers, [&](const header& h) { return sameName(h.name, name); });
  };
  std::string out;
  out.reserve(256);
  out.append(method).append(" ");
  if (r.absoluteForm()) {
    // A forwarding proxy needs the whole URL, less user information and fragment.
    out.append(url.scheme()).append("://").append(url.encoded_host_and_port());
  }
  const std::string_view path = url.encoded_path();
  out.append(path.empty() ? "/" : path);
  if (url.has_query()) out.append("?").append(url.encoded_query());
  out.append(" HTTP/1.1\r\n");
  if (!given("Host")) addLine(out, "Host", url.encoded_host_and_port());
  for (const auto& h : headers) addLine(out, h.name, h.value);
  // A length of 0 is still written; only nullopt leaves the header out.
  if (contentLength && !given("Content-Length")) addLine(out, "Content-Length", std::to_string(*contentLength));
  // Without absolute form the credentials stay out of this head, which would carry them to the
  // service; connectHead gives them to the proxy.
  if (r.absoluteForm() && !r.proxyAuthorization.empty() && !given("Proxy-Authorization")) {
    addLine(out, "Proxy-Authorization", r.proxyAuthorization);
  }
  out.append("\r\n");
  return out;
}

std::string connectHead(const route& r) {
  std::string out = "CONNECT " + r.authority + " HTTP/1.1\r\n";
  addLine(out, "Host", r.authority);
  if (!r.proxyAuthorization.empty()) addLine(out, "Proxy-Authorization", r.proxyAuthorization);
  out.append("\r\n");
  return out;
}

}  // namespace kst
