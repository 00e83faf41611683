// Properties of the client's response reading over an in-memory stream, for
// the fuzz target and the replay test.
#pragma once

#include <string>
#include <string_view>

namespace kst::fuzz {

// The first byte sets how many bytes one read of the stream gives (1 to 256),
// the second how many the caller asks for at a time; the rest is what the
// service sends before it closes. The reader ends (a body end or an error),
// and when Beast, given the whole input at once, frames a complete response
// after any interim ones, the reader agrees on its status and hands over
// exactly its body; a reader that ended without error and calls the
// connection reusable has not passed over bytes of the body. Where the heap
// is counted (every build but ThreadSanitizer's), the reader never holds
// more of it than its bound, whatever the response.
std::string checkResponseReading(std::string_view data);

}  // namespace kst::fuzz
