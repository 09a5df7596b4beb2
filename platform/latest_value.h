#pragma once

#include <mutex>
#include <optional>
#include <utility>

// A one-place mailbox between threads in which a newer value replaces an
// older one not yet taken. Put() says whether the slot was empty, so the
// producer knows to schedule exactly one Take() for any burst of values.
template <typename T>
class LatestValue {
public:
    bool Put(T value)
    {
        std::lock_guard lock(mutex_);
        bool wasEmpty = !value_.has_value();
        value_ = std::move(value);
        return wasEmpty;
    }

    std::optional<T> Take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
};
