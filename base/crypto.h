// base/crypto.h
//
// Owners of the crypto library's objects. The process may end while other
// threads use that library, and the exit frees its tables (base/exit_gate.h),
// so an owner holds an ExitGuard from before it asks the library for its
// object until after it has freed it: whoever works with an owned object is
// covered without a guard of its own. A one-shot call that needs no object
// of its own runs while some owner is alive.
//
// An owner stays with the thread that made it (a guard counts per thread):
// it can be neither copied nor moved. Functions that make one return it as
// a temporary, which C++ hands over without a move.
#ifndef BASE_CRYPTO_H_
#define BASE_CRYPTO_H_

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <concepts>
#include <type_traits>
#include <utility>

#include "base/exit_gate.h"

namespace quaystep {

template <typename Object, auto Free>
class CryptoOwner {
 public:
  // Makes the object by `make`, a call into the library, under the guard;
  // empty when `make` gives null.
  template <typename Make>
    requires std::same_as<std::invoke_result_t<Make>, Object*>
  explicit CryptoOwner(Make&& make) : object_(std::forward<Make>(make)()) {}

  // Takes over `object`, which the library handed out through another
  // owner still alive (so under its guard), such as a key made with a
  // key-generation context.
  explicit CryptoOwner(Object* object) : object_(object) {}

  ~CryptoOwner() {
    if (object_ != nullptr) Free(object_);
  }
  CryptoOwner(const CryptoOwner&) = delete;
  CryptoOwner& operator=(const CryptoOwner&) = delete;

  Object* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  // Declared first: taken before the object is made, given up after it is
  // freed.
  ExitGuard guard_;
  Object* object_;
};

using MdCtx = CryptoOwner<EVP_MD_CTX, &EVP_MD_CTX_free>;
using Pkey = CryptoOwner<EVP_PKEY, &EVP_PKEY_free>;
using PkeyCtx = CryptoOwner<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using Bio = CryptoOwner<BIO, &BIO_free>;

}  // namespace quaystep

#endif  // BASE_CRYPTO_H_
