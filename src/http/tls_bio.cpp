/*
 * Builds OpenSSL BIO methods and BIOs from a kind's own callbacks and data, passing OpenSSL's
 * failures on as null.
 */
#include "http/tls_bio.hpp"

#include <openssl/bio.h>

namespace kst {

BIO_METHOD* newBioMethod(const char* name, int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                         long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (made) {
    BIO_meth_set_write(made, write);
    BIO_meth_set_read(made, read);
    BIO_meth_set_ctrl(made, ctrl);
  }
  return made;
}

BIO* newBioOver(const BIO_METHOD* m, void* data) {
  BIO* b = m ? BIO_new(m) : nullptr;
  if (!b) return nullptr;
  BIO_set_data(b, data);
  // OpenSSL refuses reads and writes on a BIO not marked as initialised.
  BIO_set_init(b, 1);
  return b;
}

}  // namespace kst
