// SHA-256 on OpenSSL's digests, and HMAC-SHA256, HKDF and PBKDF2 on top.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "quorlin/crypto.hpp"
#include "quorlin/error.hpp"

namespace quorlin::crypto {

namespace {

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdPtr = std::unique_ptr<EVP_MD_CTX, MdFree>;

MdPtr new_md() {
  MdPtr c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1) panic("SHA-256 init failed");
  return c;
}

void update(EVP_MD_CTX* c, std::span<const uint8_t> b) {
  if (!b.empty() && EVP_DigestUpdate(c, b.data(), b.size()) != 1) panic("SHA-256 update failed");
}

void finish(EVP_MD_CTX* c, uint8_t* out) {
  unsigned len = 0;
  if (EVP_DigestFinal_ex(c, out, &len) != 1 || len != 32) panic("SHA-256 final failed");
}

// A fresh context in the state of `from`.
void copy_state(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  if (EVP_MD_CTX_copy_ex(to, from) != 1) panic("SHA-256 state copy failed");
}

}  // namespace

Digest sha256(std::span<const uint8_t> data) { return sha256({data}); }

Digest sha256(std::initializer_list<std::span<const uint8_t>> pieces) {
  MdPtr c = new_md();
  for (auto p : pieces) update(c.get(), p);
  Digest d;
  finish(c.get(), d.data());
  return d;
}

std::array<uint8_t, 64> sha512(std::initializer_list<std::span<const uint8_t>> pieces) {
  MdPtr c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), EVP_sha512(), nullptr) != 1) panic("SHA-512 init failed");
  for (auto p : pieces) update(c.get(), p);
  std::array<uint8_t, 64> d{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(c.get(), d.data(), &len) != 1 || len != 64) panic("SHA-512 final failed");
  return d;
}

struct Hmac::Impl {
  MdPtr inner;
  MdPtr outer;
};

Hmac Hmac::new_(std::span<const uint8_t> key) {
  Secret<64> k;
  if (key.size() > 64) {
    Digest d = sha256(key);
    std::memcpy(k.data(), d.data(), 32);
    wipe(d.data(), 32);
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  Secret<64> pad;
  auto impl = std::make_shared<Impl>();
  impl->inner = new_md();
  impl->outer = new_md();
  for (size_t i = 0; i < 64; ++i) pad.bytes[i] = k.bytes[i] ^ 0x36;
  update(impl->inner.get(), pad.span());
  for (size_t i = 0; i < 64; ++i) pad.bytes[i] = k.bytes[i] ^ 0x5C;
  update(impl->outer.get(), pad.span());
  return Hmac(std::move(impl));
}

void Hmac::mac(std::span<const uint8_t> message, std::span<uint8_t> out) const {
  mac({message}, out);
}

void Hmac::mac(std::initializer_list<std::span<const uint8_t>> pieces, std::span<uint8_t> out) const {
  if (out.size() != 32) panic("HMAC output must be 32 bytes");
  MdPtr c(EVP_MD_CTX_new());
  if (!c) panic("SHA-256 init failed");
  copy_state(c.get(), impl_->inner.get());
  for (auto p : pieces) update(c.get(), p);
  Secret<32> inner;
  finish(c.get(), inner.data());
  copy_state(c.get(), impl_->outer.get());
  update(c.get(), inner.span());
  finish(c.get(), out.data());
}

void pbkdf2(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
            std::span<uint8_t> out) {
  if (out.empty()) return;
  const Hmac h = Hmac::new_(password);
  Secret<32> u, t;
  for (uint32_t block = 1, done = 0; done < out.size(); ++block) {
    const uint8_t be[4] = {static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
                           static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    h.mac({salt, be}, u.span());
    t = u;
    for (uint32_t j = 2; j <= iterations; ++j) {
      h.mac(u.span(), u.span());
      for (size_t i = 0; i < 32; ++i) t.bytes[i] ^= u.bytes[i];
    }
    const size_t take = std::min<size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += static_cast<uint32_t>(take);
  }
}

Secret<32> hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Secret<32> prk;
  Hmac::new_(salt).mac(ikm, prk.span());
  return prk;
}

void hkdf_expand(std::span<const uint8_t, 32> prk, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
  if (out.size() > 255 * 32) panic("HKDF output too long");
  const Hmac h = Hmac::new_(prk);
  Secret<32> t;
  size_t t_len = 0;
  for (size_t done = 0, i = 1; done < out.size(); ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    h.mac({std::span<const uint8_t>(t.data(), t_len), info, {&counter, 1}}, t.span());
    t_len = 32;
    const size_t take = std::min<size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
}

std::optional<std::vector<uint8_t>> aes_unwrap(std::span<const uint8_t> kek,
                                               std::span<const uint8_t> wrapped) {
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
  const Aes aes = Aes::new_(kek);
  const size_t n = wrapped.size() / 8 - 1;
  std::array<uint8_t, 8> a;
  std::memcpy(a.data(), wrapped.data(), 8);
  std::vector<uint8_t> r(wrapped.begin() + 8, wrapped.end());
  std::array<uint8_t, 16> b;
  for (int j = 5; j >= 0; --j) {
    for (size_t i = n; i >= 1; --i) {
      const uint64_t t = n * static_cast<uint64_t>(j) + i;
      for (int k = 0; k < 8; ++k) b[k] = a[k] ^ static_cast<uint8_t>(t >> (56 - 8 * k));
      std::memcpy(b.data() + 8, r.data() + (i - 1) * 8, 8);
      aes.decrypt(b);
      std::memcpy(a.data(), b.data(), 8);
      std::memcpy(r.data() + (i - 1) * 8, b.data() + 8, 8);
    }
  }
  wipe(b.data(), b.size());
  const bool ok = std::all_of(a.begin(), a.end(), [](uint8_t v) { return v == 0xA6; });
  if (!ok) {
    wipe(r.data(), r.size());
    return std::nullopt;
  }
  return r;
}

}  // namespace quorlin::crypto
