// What the program's own OpenSSL BIO kinds share (the socket's, and a
// session's carried inside another): how a method and a BIO are made.
#pragma once

struct bio_st;
struct bio_method_st;

namespace kst {

// The method of one BIO kind, made once by its kind, never changed, and only
// read by OpenSSL; null when OpenSSL cannot make it.
bio_method_st* newBioMethod(const char* name, int (*write)(bio_st*, const char*, int),
                            int (*read)(bio_st*, char*, int), long (*ctrl)(bio_st*, int, long, void*));

// A new BIO of the method `m` over `data`; null when `m` is, or when OpenSSL
// cannot make one.
bio_st* newBioOver(const bio_method_st* m, void* data);

}  // namespace kst
