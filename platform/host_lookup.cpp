#include "host_lookup.h"

#include "thread_annotations.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <netdb.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace {

const QEvent::Type LookupEndedType = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

// Lives on the thread that started the lookup; the helper thread posts it
// an event when the lookup has ended.
class HostLookup::Context : public QObject {
public:
    explicit Context(HostLookup* lookup) : lookup_(lookup) {}

    bool event(QEvent* event) override
    {
        HANDOFF_ACQUIRE(this);  // the event was made on the helper thread
        if (event->type() != LookupEndedType) return QObject::event(event);
        lookup_->Finish();  // may destroy this object, which Qt allows here
        return true;
    }

private:
    HostLookup* lookup_;
};

// What the helper thread and the lookup share. The helper posts only while
// holding the mutex and only while the context is still there, so once the
// owner has cleared the context under the mutex, nothing reaches it any more.
struct HostLookup::Shared {
    std::mutex mutex;
    QObject* context = nullptr;  // null once the lookup is abandoned
    HostResolution result;

    void Post(const HostResolution& found)
    {
        std::lock_guard lock(mutex);
        if (context == nullptr) return;
        result = found;
        auto* ended = new QEvent(LookupEndedType);
        HANDOFF_RELEASE(context);
        QCoreApplication::postEvent(context, ended);
    }
};

HostLookup::HostLookup(const std::string& host, Resolve resolve, Done done)
    : shared_(std::make_shared<Shared>()), done_(std::move(done)), context_(std::make_unique<Context>(this))
{
    shared_->context = context_.get();
    try {
        // The thread keeps only what it shares with this object and copies of
        // its own.
        std::thread([shared = shared_, host, resolve = std::move(resolve)] {
            HostResolution found;
            try {
                found = resolve(host);
            } catch (...) {
                found.error = EAI_FAIL;
            }
            shared->Post(found);
        }).detach();
    } catch (const std::system_error& error) {
        // No thread to be had: the lookup fails, still through the event loop.
        HostResolution failed;
        failed.error = error.code().value();
        shared_->Post(failed);
    }
}

HostLookup::~HostLookup()
{
    std::lock_guard lock(shared_->mutex);
    shared_->context = nullptr;
    // context_ goes after this, and with it a result posted but not delivered.
}

void HostLookup::Finish()
{
    HostResolution result;
    {
        std::lock_guard lock(shared_->mutex);
        result = shared_->result;
    }
    // The callback may destroy this lookup: nothing here is touched after it.
    Done done = std::move(done_);
    if (done) done(result);
}
