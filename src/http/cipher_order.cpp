#include "http/cipher_order.hpp"

#include <cstdint>
#include <cstdlib>

#include <openssl/ssl.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace kst {

bool aesInHardware(bool cpuHasAes, const char* ia32cap) {
  // Bit 57 of the first 64-bit word of OpenSSL's x86 capability vector.
  constexpr std::uint64_t aesNi = std::uint64_t{1} << 57;
  std::uint64_t caps = cpuHasAes ? aesNi : 0;
  if (ia32cap != nullptr && ia32cap[0] != '\0' && ia32cap[0] != ':') {
    // "~X" clears the bits of X; "X" replaces the word; either may be
    // followed by ":" and a second word, which has nothing of AES.
    if (ia32cap[0] == '~') {
      caps &= ~std::strtoull(ia32cap + 1, nullptr, 0);
    } else {
      caps = std::strtoull(ia32cap, nullptr, 0);
    }
  }
  return (caps & aesNi) != 0;
}

bool aesInHardware() {
#if defined(__x86_64__) || defined(__i386__)
  return aesInHardware(__builtin_cpu_supports("aes"), std::getenv("OPENSSL_ia32cap"));
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return true;
#endif
}

bool offerChaChaFirst(ssl_ctx_st* ctx) {
  // TLS 1.3's default suites, ChaCha20 moved to the front.
  const bool v13 = SSL_CTX_set_ciphersuites(
                       ctx, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256") == 1;
  // A suite named first keeps its place when DEFAULT adds the rest.
  const bool v12 = SSL_CTX_set_cipher_list(ctx, "ECDHE+CHACHA20:DEFAULT") == 1;
  return v13 && v12;
}

}  // namespace kst
