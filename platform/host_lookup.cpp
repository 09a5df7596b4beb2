#include "host_lookup.h"

#include <netdb.h>

#include <mutex>
#include <system_error>
#include <thread>

// What the helper thread and the lookup share. The helper posts its result
// only while holding the mutex and only while the context is still there, so
// once the owner has cleared the context under the mutex, nothing is posted
// to it any more.
struct HostLookup::Shared {
    std::mutex mutex;
    QObject* context = nullptr;  // null once the lookup is abandoned
    HostResolution result;

    // Helper thread: hands the result over unless the lookup was abandoned.
    void Post(const HostResolution& found, HostLookup* lookup)
    {
        std::lock_guard lock(mutex);
        if (context == nullptr) return;
        result = found;
        QMetaObject::invokeMethod(context, [lookup] { lookup->Finish(); }, Qt::QueuedConnection);
    }
};

HostLookup::HostLookup(const std::string& host, Resolve resolve, Done done)
    : shared_(std::make_shared<Shared>()), done_(std::move(done)), context_(std::make_unique<QObject>())
{
    shared_->context = context_.get();
    try {
        // The thread keeps only what it shares with this object and its own
        // copies; the posted call runs only while context_ exists, that is
        // while this object does.
        std::thread([shared = shared_, host, resolve = std::move(resolve), lookup = this] {
            HostResolution found;
            try {
                found = resolve(host);
            } catch (...) {
                found.error = EAI_FAIL;
            }
            shared->Post(found, lookup);
        }).detach();
    } catch (const std::system_error& error) {
        // No thread to be had: the lookup fails, still through the event loop.
        HostResolution failed;
        failed.error = error.code().value();
        shared_->Post(failed, this);
    }
}

HostLookup::~HostLookup()
{
    std::lock_guard lock(shared_->mutex);
    shared_->context = nullptr;
}

void HostLookup::Finish()
{
    HostResolution result;
    {
        // Also orders the helper thread's writes before the reads here.
        std::lock_guard lock(shared_->mutex);
        result = shared_->result;
    }
    // The callback may destroy this lookup: nothing here is touched after it.
    Done done = std::move(done_);
    if (done) done(result);
}
