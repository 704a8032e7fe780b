// EVP_Digest over Windows' CNG: BCryptOpenAlgorithmProvider / BCryptCreateHash /
// BCryptHashData / BCryptFinishHash with the SHA-1 provider.
#include "openssl/evp.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace {
// Only its address is used: it names the one digest this reference knows.
struct Sha1Tag {
} sha1_tag;

bool Sha1(const unsigned char* data, std::size_t count, unsigned char* out) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
    return false;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // Fed in slices because the length argument is 32-bit.
  while (ok && count > 0) {
    const std::size_t slice = std::min<std::size_t>(count, 1u << 30);
    ok = BCRYPT_SUCCESS(
        BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(slice), 0));
    data += slice;
    count -= slice;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out, 20, 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}
}  // namespace

const EVP_MD* EVP_sha1() { return reinterpret_cast<const EVP_MD*>(&sha1_tag); }

int EVP_Digest(const void* data, std::size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  if (type != EVP_sha1() || impl != nullptr || md == nullptr) return 0;
  if (data == nullptr && count != 0) return 0;
  if (!Sha1(static_cast<const unsigned char*>(data), count, md)) return 0;
  if (size != nullptr) *size = 20;
  return 1;
}
