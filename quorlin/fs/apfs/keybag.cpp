// Keybags and the unlock of an encrypted volume with its password.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/apfs/internal.hpp"

namespace quorlin::fs::apfs {

using bytes::le16;
using bytes::le64;

namespace {

// Upper bound on the iteration count read from a key blob, 16777216. The count comes from the
// volume itself, so this limits how long one pbkdf2 call in unlock can run.
constexpr uint32_t kMaxIterations = 0x1000000;

// The content of the first element with tag `t` among the DER-style
// elements of `b`; none when it is absent or the encoding breaks off.
std::optional<Bytes> find_tag(Bytes b, uint8_t t) {
  size_t p = 0;
  // The subtraction cannot wrap: p grows by head + len, and len was checked against rest - head,
  // so p stays within b.size().
  while (b.size() - p >= 2) {
    uint8_t tag = b[p];
    uint8_t l0 = b[p + 1];
    size_t rest = b.size() - p;
    size_t head, len;
    // A first length byte below 0x80 is the length itself, 0x81 puts it in the next byte, and 0x82
    // in the next two, high byte first. For example, 82 01 10 gives 272 with a four-byte head.
    if (l0 < 0x80) {
      head = 2;
      len = l0;
    } else if (l0 == 0x81) {
      if (rest < 3) return std::nullopt;
      head = 3;
      len = b[p + 2];
    } else if (l0 == 0x82) {
      if (rest < 4) return std::nullopt;
      head = 4;
      len = size_t(b[p + 2]) << 8 | b[p + 3];
    } else {
      return std::nullopt;
    }
    if (len > rest - head) return std::nullopt;
    if (tag == t) return b.subspan(p + head, len);
    p += head + len;
  }
  return std::nullopt;
}

// The 0xA3 content of a blob: 0x30 { ... 0xA3 { ... } }.
std::optional<Bytes> blob_body(Bytes data) {
  if (data.size() < 2) return std::nullopt;
  auto outer = find_tag(data, 0x30);
  if (!outer || outer->size() < 2) return std::nullopt;
  return find_tag(*outer, 0xA3);
}

}  // namespace

// Reads count blocks from first, decrypts them with the 16-byte key in both halves of XTS, then
// checks and splits them into entries. A bad argument, a short read, a failed checksum or another
// type gives none.
std::optional<std::vector<KeybagEntry>> Rd::keybag(uint64_t first, uint64_t count, std::span<const uint8_t> key,
                                                   uint16_t type) const {
  if (count < 1 || count > 16 || key.size() != 16) return std::nullopt;
  auto u = translate(first);
  if (!u || *u >= block_count || count > block_count - *u) return std::nullopt;
  auto got = device->read_vec(*u * block_size, count * block_size);
  if (!got || got->size() != count * block_size) return std::nullopt;
  crypto::Xts xts{crypto::Aes::new_(key), crypto::Aes::new_(key)};
  std::vector<uint8_t>& buf = *got;
  // The XTS unit number counts 512-byte units from the address before translation: with 4096-byte
  // blocks, first = 100 starts at unit 800.
  uint64_t unit0 = first * (block_size / 512);
  for (uint64_t k = 0; k < buf.size() / 512; ++k)
    xts.crypt(unit0 + k, std::span<uint8_t>(buf).subspan(k * 512, 512), false);
  // The checksum covers the decrypted bytes, so it can only be tested after the loop. A wrong key
  // normally shows up here.
  if (!checksum_ok(buf) || uint16_t(bytes::le32(buf, 24)) != type) return std::nullopt;
  std::vector<KeybagEntry> out;
  uint16_t n = le16(buf, 34);
  size_t p = 48;
  for (uint16_t i = 0; i < n; ++i) {
    if (!bytes::fits(buf.size(), p, 24)) break;
    uint16_t len = le16(buf, p + 18);
    // An entry that runs past the buffer ends the list, and the entries before it are kept.
    if (!bytes::fits(buf.size(), p + 24, len)) break;
    KeybagEntry e;
    std::copy_n(buf.begin() + p, 16, e.uuid.begin());
    e.tag = le16(buf, p + 16);
    e.data.assign(buf.begin() + p + 24, buf.begin() + p + 24 + len);
    out.push_back(std::move(e));
    // Entries start on 16-byte steps counted from offset 48. With 40 bytes of data, 24 + 40 is
    // already 64; with 41 the step becomes 80.
    p += (24 + size_t(len) + 15) / 16 * 16;
  }
  crypto::wipe(buf.data(), buf.size());
  return out;
}

// Follows a chain: the container keybag gives the wrapped volume key and the place of the volume
// keybag, whose entries give a key-encrypting key once the password is right. That key unwraps the
// volume key. Null means no step or entry led to a key.
Key unlock(const Rd& rd, Bytes nxsb, Bytes vsb, std::span<const uint8_t> password) {
  auto cbag = rd.keybag(le64(nxsb, 1296), le64(nxsb, 1304), bytes::sub(nxsb, 72, 16), kTypeContainerKeybag);
  if (!cbag || cbag->empty()) return nullptr;
  Bytes vuuid = bytes::sub(vsb, 240, 16);
  auto find = [&](uint16_t tag) -> const KeybagEntry* {
    for (const auto& e : *cbag)
      if (e.tag == tag && std::equal(e.uuid.begin(), e.uuid.end(), vuuid.begin(), vuuid.end())) return &e;
    return nullptr;
  };
  const KeybagEntry* wrapped = find(2);
  if (!wrapped) return nullptr;
  auto vkey_blob = blob_body(wrapped->data);
  if (!vkey_blob) return nullptr;
  const KeybagEntry* loc = find(3);
  if (!loc || loc->data.size() < 16) return nullptr;
  auto vbag = rd.keybag(le64(loc->data, 0), le64(loc->data, 8), vuuid, kTypeVolumeKeybag);
  if (!vbag || vbag->empty()) return nullptr;

  for (const auto& e : *vbag) {
    // Tag 3 means something else in this bag: in the container bag it located the volume bag, here
    // it marks an entry with a password-wrapped key.
    if (e.tag != 3 || e.data.size() < 2) continue;
    auto body = blob_body(e.data);
    if (!body || body->size() < 2) continue;
    auto iter = find_tag(*body, 0x84);
    if (!iter || iter->empty()) continue;
    uint64_t count = 0;
    bool too_big = false;
    for (uint8_t c : *iter) {
      // Testing before the shift keeps a long integer from losing its high bytes and ending up as
      // a small, valid-looking count. The bytes 01 86 A0 give 100000.
      if (count > kMaxIterations) too_big = true;
      count = (count << 8) | c;
    }
    if (too_big || count < 1 || count > kMaxIterations) continue;
    auto salt = find_tag(*body, 0x85);
    if (!salt) continue;
    crypto::Secret<32> derived;
    crypto::pbkdf2(password, *salt, uint32_t(count), derived.span());
    auto kflags = find_tag(*body, 0x82);
    auto kwrapped = find_tag(*body, 0x83);
    if (!kflags || kflags->empty() || !kwrapped) continue;
    // Flag bit 0x02 selects a 16-byte wrapping key, so just the first half of the derived bytes is
    // used.
    size_t klen = ((*kflags)[0] & 0x02) ? 16 : 32;
    auto kek = crypto::aes_unwrap(std::span<const uint8_t>(derived.data(), klen), *kwrapped);
    if (!kek || (kek->size() != 16 && kek->size() != 32)) {
      if (kek) crypto::wipe(kek->data(), kek->size());
      continue;
    }
    crypto::SecretBuf kek_s(*kek);
    crypto::wipe(kek->data(), kek->size());
    auto vflags = find_tag(*vkey_blob, 0x82);
    auto vwrapped = find_tag(*vkey_blob, 0x83);
    // The volume key blob is the same for each entry, so a missing field here ends the search
    // instead of moving on.
    if (!vflags || !vwrapped || vkey_blob->size() < 2) return nullptr;
    if (vflags->empty()) continue;
    size_t use = ((*vflags)[0] & 0x02) ? 16 : kek_s.size();
    auto vkey = crypto::aes_unwrap(kek_s.span().first(std::min(use, kek_s.size())), *vwrapped);
    if (!vkey || (vkey->size() != 16 && vkey->size() != 32)) {
      if (vkey) crypto::wipe(vkey->data(), vkey->size());
      continue;
    }
    crypto::Secret<32> full;
    std::copy(vkey->begin(), vkey->end(), full.bytes.begin());
    // XTS needs two 16-byte keys. A 32-byte volume key supplies both; a 16-byte one is the first,
    // and the second is the start of SHA-256 over that key followed by the volume UUID.
    if (vkey->size() == 16) {
      auto h = crypto::sha256({std::span<const uint8_t>(vkey->data(), 16), vuuid});
      std::copy_n(h.begin(), 16, full.bytes.begin() + 16);
      crypto::wipe(h.data(), h.size());
    }
    crypto::wipe(vkey->data(), vkey->size());
    auto span = full.span();
    return std::make_shared<const crypto::Xts>(
        crypto::Xts{crypto::Aes::new_(span.first(16)), crypto::Aes::new_(span.subspan(16, 16))});
  }
  return nullptr;
}

}  // namespace quorlin::fs::apfs
