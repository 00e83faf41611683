// Which AEAD the client offers first. Without AES instructions AES-GCM costs
// several times what ChaCha20-Poly1305 does, and the service follows the
// client's order.
#pragma once

struct ssl_ctx_st;

namespace kst {

// Whether OpenSSL encrypts AES with the CPU's AES instructions on this
// machine: the CPU has them and the OPENSSL_ia32cap setting leaves them on.
// Assumed so where it cannot be told.
bool aesInHardware();
// The same from its parts: whether the CPU has them, and OPENSSL_ia32cap's
// value (null when unset), read the way OpenSSL reads it.
bool aesInHardware(bool cpuHasAes, const char* ia32cap);

// Offers ChaCha20-Poly1305 ahead of AES-GCM in TLS 1.3 and 1.2, the rest in
// OpenSSL's default order. False when OpenSSL refused the lists.
bool offerChaChaFirst(ssl_ctx_st* ctx);

}  // namespace kst
