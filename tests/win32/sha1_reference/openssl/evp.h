// The OpenSSL digest call the tests use, for the Windows build, where Debian ships no
// OpenSSL: EVP_Digest with EVP_sha1 is answered by Windows' own SHA-1 (CNG, in
// bcrypt.dll). The tests so keep a reference that shares no code with CSHA.
#pragma once

#include <cstddef>

#define EVP_MAX_MD_SIZE 64

struct evp_md_st;
struct engine_st;
typedef struct evp_md_st EVP_MD;
typedef struct engine_st ENGINE;

const EVP_MD* EVP_sha1();

// Digests count bytes at data into md and stores the digest's length in size (when not
// null). 1 on success, 0 on failure; impl must be null. Only EVP_sha1 is known.
int EVP_Digest(const void* data, std::size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl);
