// Data protection without a system service for it: the block is sealed with
// AES-256-GCM under a per-user key. The key lives in the desktop's secret
// service when one answers on the session bus; otherwise in an owner-only key
// file. A machine that later gains or loses its secret service finds a
// different key, and old blocks then fail to open like foreign ones.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/posix/os_error.h"

namespace vorn::platform {

namespace {

constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
constexpr std::string_view kMagic = "VSK1";

using Key = std::array<uint8_t, kKeySize>;

bool unhex(std::string_view s, Key& out) {
  if (s.size() != 2 * kKeySize) return false;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < kKeySize; i++) {
    int hi = v(s[2 * i]), lo = v(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

Result<Key> randomKey() {
  Key k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1)
    return fail("protect data: no random bytes");
  return k;
}

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.vorn.launcher.Key";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0].name = "name";
    x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    x.attributes[1].name = nullptr;
    return x;
  }();
  return &s;
}

// The key named `name` from the secret service, made there on first use;
// nothing when no service answers (no keyring, refused, cancelled).
std::optional<Key> serviceKey(const std::string& name, bool create, GCancellable* cancel) {
  // Without an answer the caller falls back to the key file.
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), cancel, &err, "name", name.c_str(), nullptr);
  if (err) {
    g_error_free(err);
    return std::nullopt;
  }
  Key k;
  if (found) {
    bool ok = unhex(found, k);
    secret_password_free(found);
    if (ok) return k;
    if (!create) return std::nullopt;
  }
  if (!create) return std::nullopt;
  auto made = randomKey();
  if (!made) return std::nullopt;
  std::string text = hexEncode(*made);
  std::string label = "Session key (" + name + ")";
  gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                 cancel, &err, "name", name.c_str(), nullptr);
  std::fill(text.begin(), text.end(), '\0');
  if (err) g_error_free(err);
  if (!ok) return std::nullopt;
  return *made;
}

// One answer of the secret service, shared between the caller and the
// thread that waits for it.
struct ServiceCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Key> key;
  GCancellable* cancel = g_cancellable_new();
  ~ServiceCall() {
    if (key) key->fill(0);
    g_object_unref(cancel);
  }
};

// The secret service's key within the place's time limit; nothing when it
// has none, refuses, or does not answer in time (`late` is then set). The
// call runs on a thread of its own, so that a keyring waiting to be
// unlocked cannot hold the caller: once the time is up the call is cancelled
// and left to end by itself, and its answer is dropped.
std::optional<Key> timedServiceKey(const std::string& name, bool create, const KeyPlace& place,
                                   bool& late) {
  late = false;
  if (!place.service) {
    // Without a session bus libsecret would try to start one; a launcher on
    // a bare session must not spawn daemons.
    auto bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || bus->empty()) return std::nullopt;
  }
  auto call = std::make_shared<ServiceCall>();
  std::thread([call, name, create, service = place.service] {
    std::optional<Key> k;
    if (service) {
      if (auto b = service(name, create)) {
        if (b->size() == kKeySize) {
          k.emplace();
          std::memcpy(k->data(), b->data(), kKeySize);
        }
        std::fill(b->begin(), b->end(), 0);
      }
    } else {
      k = serviceKey(name, create, call->cancel);
    }
    std::lock_guard lk(call->mu);
    call->key = k;
    if (k) k->fill(0);
    call->done = true;
    call->cv.notify_all();
  }).detach();
  std::unique_lock lk(call->mu);
  if (!call->cv.wait_for(lk, place.serviceTimeout, [&] { return call->done; })) {
    g_cancellable_cancel(call->cancel);
    late = true;
    return std::nullopt;
  }
  std::optional<Key> k = call->key;
  if (call->key) call->key->fill(0);
  return k;
}

Result<Key> readKeyFile(const fs::path& p) {
  auto data = VORN_TRY(readFile(p));
  if (data.size() != kKeySize) return fail("key file " + p.string() + ": not a key");
  Key k;
  std::memcpy(k.data(), data.data(), kKeySize);
  std::fill(data.begin(), data.end(), 0);
  return k;
}

// The key file's key, made on first use. Creation is exclusive, so two
// launchers starting at once agree on one key.
Result<Key> fileKey(const fs::path& p, bool create) {
  if (p.empty()) return fail(wrap(ErrNotSupported, "protect data: no key place: "));
  auto k = readKeyFile(p);
  if (k || !create || !is(k.error(), ErrNotExist)) return k;
  // A folder made here holds a key: owner-only from the start. An existing
  // one is its owner's to secure.
  std::error_code ec;
  if (!fs::exists(p.parent_path(), ec)) {
    if (auto st = mkdirPrivate(p.parent_path()); !st) return fail(st.error());
  }
  auto made = VORN_TRY(randomKey());
  auto f = File::open(p, OpenMode::CreateNew, 0600);
  if (!f) {
    if (is(f.error(), ErrExist)) return readKeyFile(p);
    return fail(f.error());
  }
  auto st = f->write(made);
  if (st) st = f->sync();
  if (st) st = f->close();
  if (!st) {
    (void)removeAll(p);  // a half key is worse than none; the write's error is the one told
    return fail(st.error());
  }
  return made;
}

Result<Key> userKey(std::string_view entropy, const KeyPlace& place, bool create) {
  // One lookup at a time: two threads must not both make a key. A service
  // that did not answer is not asked again: each try may wait for the bus.
  // A stand-in service (tests) is asked every time.
  static std::mutex mu;
  static bool serviceDown = false;
  std::lock_guard lk(mu);
  const bool real = !place.service;
  if (place.secretService && !(real && serviceDown)) {
    bool late = false;
    if (auto k = timedServiceKey(std::string(entropy), create, place, late)) {
      if (place.used) place.used("secret service");
      return *k;
    }
    if (late && place.used) {
      place.used(
          fmt::format("secret service: no answer within {} ms", place.serviceTimeout.count()));
    }
    if (real && (create || late)) serviceDown = true;
  }
  auto k = fileKey(place.keyFile, create);
  if (k && place.used) place.used("key file " + place.keyFile.string());
  return k;
}

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<Bytes> protectData(std::span<const uint8_t> plain, std::string_view entropy,
                          const KeyPlace& place) {
  if (plain.empty()) return fail("protect data: empty data");
  auto key = userKey(entropy, place, true);
  if (!key) return fail(wrap(key.error(), "protect data: "));
  Bytes out(kMagic.begin(), kMagic.end());
  out.resize(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  uint8_t* nonce = out.data() + kMagic.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("protect data: no random bytes");
  CipherCtx cx;
  int n = 0;
  bool ok = cx.c && EVP_EncryptInit_ex(cx.c, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_EncryptUpdate(cx.c, nullptr, &n, reinterpret_cast<const uint8_t*>(entropy.data()),
                              static_cast<int>(entropy.size())) == 1 &&
            EVP_EncryptUpdate(cx.c, nonce + kNonceSize, &n, plain.data(),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(cx.c, nonce + kNonceSize + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(cx.c, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                out.data() + out.size() - kTagSize) == 1;
  key->fill(0);
  if (!ok) return fail("protect data: sealing failed");
  return out;
}

Result<Bytes> unprotectData(std::span<const uint8_t> sealed, std::string_view entropy,
                            const KeyPlace& place) {
  if (sealed.size() < kMagic.size() + kNonceSize + kTagSize ||
      std::memcmp(sealed.data(), kMagic.data(), kMagic.size()) != 0) {
    return fail("unprotect data: not a protected block");
  }
  auto key = userKey(entropy, place, false);
  if (!key) return fail(wrap(key.error(), "unprotect data: "));
  const uint8_t* nonce = sealed.data() + kMagic.size();
  const uint8_t* body = nonce + kNonceSize;
  size_t len = sealed.size() - kMagic.size() - kNonceSize - kTagSize;
  Bytes out(len);
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), body + len, kTagSize);
  CipherCtx cx;
  int n = 0, m = 0;
  bool ok = cx.c && EVP_DecryptInit_ex(cx.c, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(cx.c, nullptr, &n, reinterpret_cast<const uint8_t*>(entropy.data()),
                              static_cast<int>(entropy.size())) == 1 &&
            EVP_DecryptUpdate(cx.c, out.data(), &n, body, static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cx.c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(cx.c, out.data() + n, &m) == 1;
  key->fill(0);
  if (!ok) {
    std::fill(out.begin(), out.end(), 0);
    return fail("unprotect data: the block was not protected for this user");
  }
  if (out.empty()) return fail("unprotect data: empty data");
  return out;
}

}  // namespace vorn::platform
