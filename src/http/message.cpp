/*
 * Masks the password in a copy of the URL, since a view cannot be changed.
 */
#include <boost/url/url.hpp>

#include "http/message.hpp"

namespace kst {

std::string redacted(boost::urls::url_view u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy(u);
  copy.set_password("***");
  return std::string(copy.buffer());
}

}  // namespace kst
