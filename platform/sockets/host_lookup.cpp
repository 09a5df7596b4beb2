#include "sockets/host_lookup.h"

#include "components/thread_annotations.h"
#include "decisions/lookup_places.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <netdb.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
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

// What starts lookup threads for the whole process: it feeds LookupPlaces
// the events and starts the threads it admits. A waiting lookup's work
// waits here, and is dropped when its owner gives it up.
class HostLookup::Admission {
public:
    struct Work {
        std::shared_ptr<Shared> shared;
        std::string host;
        Resolve resolve;
    };

    // Never destroyed: detached lookup threads may end after main returns.
    static Admission& Instance()
    {
        static Admission* admission = new Admission;
        return *admission;
    }

    std::uint64_t Ask(Work work)
    {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = nextId_++;
            if (!places_.Ask(id)) {
                waiting_.emplace(id, std::move(work));
                return id;
            }
        }
        Launch(id, std::move(work));
        return id;
    }

    void GiveUp(std::uint64_t id)
    {
        std::lock_guard lock(mutex_);
        places_.GiveUp(id);
        waiting_.erase(id);
    }

    int Running()
    {
        std::lock_guard lock(mutex_);
        return places_.Running();
    }
    int Waiting()
    {
        std::lock_guard lock(mutex_);
        return places_.Waiting();
    }

private:
    Admission() = default;

    // Starts the admitted lookup; when no thread can be had, that lookup
    // fails and its place goes to the next.
    void Launch(std::uint64_t id, Work work)
    {
        for (;;) {
            try {
                // The thread keeps only what it shares with the lookup and
                // copies of its own.
                std::thread([this, id, work] {
                    HostResolution found;
                    try {
                        found = work.resolve(work.host);
                    } catch (...) {
                        found.error = EAI_FAIL;
                    }
                    work.shared->Post(found);
                    Ended(id);
                }).detach();
                return;
            } catch (const std::system_error& error) {
                HostResolution failed;
                failed.error = error.code().value();
                work.shared->Post(failed);
            }
            auto next = TakeNext(id);
            if (!next) return;
            id = next->first;
            work = std::move(next->second);
        }
    }

    // On the ending thread: its place goes to the next waiting lookup,
    // started from here.
    void Ended(std::uint64_t id)
    {
        auto next = TakeNext(id);
        if (next) Launch(next->first, std::move(next->second));
    }

    std::optional<std::pair<std::uint64_t, Work>> TakeNext(std::uint64_t ended)
    {
        std::lock_guard lock(mutex_);
        std::optional<std::uint64_t> next = places_.Ended(ended);
        if (!next) return std::nullopt;
        auto found = waiting_.find(*next);
        std::pair<std::uint64_t, Work> admitted{*next, std::move(found->second)};
        waiting_.erase(found);
        return admitted;
    }

    std::mutex mutex_;
    LookupPlaces places_{MaxAtOnce};
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Work> waiting_;  // the work of each waiting lookup
};

int HostLookup::Running()
{
    return Admission::Instance().Running();
}

int HostLookup::Waiting()
{
    return Admission::Instance().Waiting();
}

HostLookup::HostLookup(const std::string& host, Resolve resolve, Done done)
    : shared_(std::make_shared<Shared>()), done_(std::move(done)), context_(std::make_unique<Context>(this))
{
    shared_->context = context_.get();
    id_ = Admission::Instance().Ask({shared_, host, std::move(resolve)});
}

HostLookup::~HostLookup()
{
    Admission::Instance().GiveUp(id_);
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
