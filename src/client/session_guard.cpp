#include "client/session_guard.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

#include "support/locks.h"

namespace qmx::client {
namespace {

using qmx::LeafLock;

struct Entry {
    int users = 0;
    bool closing = false;    // refs refused
    bool releasing = false;  // a thread is freeing the session
    unsigned commands = 0;   // caller commands that got a ref
};

struct Registry {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<const vdp_client*, Entry> map;
};

// Never destroyed: sessions may still be torn down from static destructors.
// Built in static storage, not with new: its first use (any vdp_* call) must
// not be able to throw out of the library.
Registry& reg() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* r = ::new (static_cast<void*>(storage)) Registry;
    return *r;
}

}  // namespace

bool guard_open(vdp_client* c) {
    Registry& r = reg();
    LeafLock g(r.mu);
    try {
        r.map[c] = Entry{};
    } catch (...) {  // out of memory: the caller fails the setup
        return false;
    }
    return true;
}

bool guard_claim_close(vdp_client* c) {
    Registry& r = reg();
    LeafLock g(r.mu);
    auto it = r.map.find(c);
    if (it == r.map.end() || it->second.closing) return false;
    it->second.closing = true;
    return true;
}

void guard_unclaim_close(vdp_client* c) {
    Registry& r = reg();
    LeafLock g(r.mu);
    auto it = r.map.find(c);
    if (it != r.map.end() && !it->second.releasing) it->second.closing = false;
}

bool guard_begin_release(vdp_client* c) {
    Registry& r = reg();
    LeafLock g(r.mu);
    auto it = r.map.find(c);
    if (it == r.map.end()) return true;  // nothing registered: only the record's own pointers
    if (it->second.releasing) {
        r.cv.wait(g.get(), [&] { return r.map.find(c) == r.map.end(); });
        return false;
    }
    it->second.closing = true;
    it->second.releasing = true;
    // Commands are bounded (the socket time-out + 2 s at most), so this wait is too.
    r.cv.wait(g.get(), [&] { return r.map.at(c).users == 0; });
    return true;
}

void guard_end_release(vdp_client* c) {
    Registry& r = reg();
    LeafLock g(r.mu);
    r.map.erase(c);
    r.cv.notify_all();
}

unsigned guard_commands(const vdp_client* c) {
    Registry& r = reg();
    LeafLock g(r.mu);
    auto it = r.map.find(c);
    return it == r.map.end() ? 0u : it->second.commands;
}

SessionRef::SessionRef(vdp_client* c, bool caller_command) : c_(c), held_(false) {
    Registry& r = reg();
    LeafLock g(r.mu);
    auto it = r.map.find(c);
    if (it != r.map.end() && !it->second.closing) {
        ++it->second.users;
        if (caller_command) ++it->second.commands;
        held_ = true;
    }
}

SessionRef::~SessionRef() {
    if (!held_) return;
    Registry& r = reg();
    LeafLock g(r.mu);
    auto it = r.map.find(c_);
    if (it != r.map.end() && --it->second.users == 0) r.cv.notify_all();
}

}  // namespace qmx::client
