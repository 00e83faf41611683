// Boost.JSON built from source, so sanitizer builds instrument it too.
#include <boost/json/src.hpp>
