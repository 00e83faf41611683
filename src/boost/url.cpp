// Boost.URL built from source, so sanitizer builds instrument it too.
#include <boost/url/src.hpp>
