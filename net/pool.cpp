// The connection pool: idle slots kept per host and proxy, closed when idle
// too long or too many.
#include <algorithm>

#include "net/internal.h"

namespace vorn::net {

using internal::Slot;

namespace {

// Runs from every Pool constructor; call_once makes concurrent first pools wait until libcurl's
// global state is ready, and later ones skip it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Either handle can be null, because acquire drops a half-built slot when one init call fails. The
// easy handle goes before the multi handle, the order libcurl asks for.
Slot::~Slot() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

Pool::Pool(Transport tr) : t(std::move(tr)) {
  globalInit();
  share = curl_share_init();
  if (share) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Pool::~Pool() {
  {
    // Set under the mutex so that the reaper cannot test stopping, miss the notify and then sleep
    // on.
    std::lock_guard lk(mu);
    stopping = true;
  }
  cv.notify_all();
  // The reaper uses idle, so it must be gone before the list is cleared. The slots' easy handles
  // refer to the share, so they in turn go before it.
  if (reaper.joinable()) reaper.join();
  idle.clear();
  if (share) curl_share_cleanup(share);
}

// The access mode is ignored: readers exclude each other too. The remainder keeps the index below
// kLocks.
void Pool::lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
  static_cast<Pool*>(p)->locks[static_cast<size_t>(d) % kLocks].lock();
}

void Pool::unlock(CURL*, curl_lock_data d, void* p) {
  static_cast<Pool*>(p)->locks[static_cast<size_t>(d) % kLocks].unlock();
}

Result<std::unique_ptr<Slot>> Pool::acquire(const std::string& key) {
  {
    std::lock_guard lk(mu);
    // Searched from the back, so the slot released last is reused first and older ones are left to
    // expire.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key == key) {
        auto s = std::move(*it);
        // A reverse iterator's base() is one element further on, so stepping once before taking it
        // names the slot just moved from.
        idle.erase(std::next(it).base());
        return s;
      }
    }
  }
  auto s = std::make_unique<Slot>();
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (!s->multi || !s->easy) return fail("http: cannot create a transfer handle");
  // The slot keeps one connection: the one its last request used.
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
  // curl_easy_reset in Transfer::start leaves the share attached, so setting it once per handle is
  // enough.
  if (share) curl_easy_setopt(s->easy, CURLOPT_SHARE, share);
  s->key = key;
  return s;
}

void Pool::release(std::unique_ptr<Slot> s, bool live) {
  // Declared before the lock so that evicted slots are destroyed after it is let go; closing
  // connections would otherwise hold up other callers.
  std::vector<std::unique_ptr<Slot>> drop;
  if (!live) {
    drop.push_back(std::move(s));
    return;  // closed outside the lock
  }
  {
    std::lock_guard lk(mu);
    s->idleSince = Clock::now();
    // Copied because s is moved into the list on the next line, while the count below still needs
    // the key.
    const std::string key = s->key;
    idle.push_back(std::move(s));
    if (t.MaxIdleConnsPerHost > 0) {
      auto same = std::count_if(idle.begin(), idle.end(), [&](auto& x) { return x->key == key; });
      // Evicts the oldest slots of this key first. With a limit of 2 and a third slot just added,
      // same is 3, one slot goes and the loop stops.
      for (auto it = idle.begin(); same > t.MaxIdleConnsPerHost && it != idle.end();) {
        if ((*it)->key == key) {
          drop.push_back(std::move(*it));
          it = idle.erase(it);
          same--;
        } else {
          ++it;
        }
      }
    }
    while (t.MaxIdleConns > 0 && idle.size() > static_cast<size_t>(t.MaxIdleConns)) {
      drop.push_back(std::move(idle.front()));
      idle.pop_front();
    }
    // Started on the first release that needs it; the check runs under the mutex, so only one
    // thread is created.
    if (t.IdleConnTimeout > 0ms && !reaper.joinable()) {
      reaper = std::thread([this] { reap(); });
    }
  }
  cv.notify_all();
}

void Pool::reap() {
  std::unique_lock lk(mu);
  while (!stopping) {
    if (idle.empty()) {
      cv.wait(lk, [&] { return stopping || !idle.empty(); });
      continue;
    }
    auto expiry = idle.front()->idleSince + t.IdleConnTimeout;  // the front is the oldest
    if (Clock::now() >= expiry) {
      auto s = std::move(idle.front());
      idle.pop_front();
      // The slot is already off the list, so acquire cannot hand it out while it closes unlocked.
      // The list may change meanwhile, hence the fresh look at the front.
      lk.unlock();
      s.reset();
      lk.lock();
      continue;
    }
    // A new slot joins at the back and expires later than the front, so only stopping needs to cut
    // this wait short.
    cv.wait_until(lk, expiry, [&] { return stopping; });
  }
}

}  // namespace vorn::net
