#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// A mailbox between threads that keeps the newest value of each key not yet
// taken, for at most `keys` keys: a further key pushes out the one put
// longest ago. Take() gives them in the order of their newest Put().
template <typename Key, typename T>
class NewestPerKey {
public:
    explicit NewestPerKey(std::size_t keys) : keys_(std::max<std::size_t>(keys, 1)) {}

    void Put(Key key, T value)
    {
        std::lock_guard lock(mutex_);
        auto same = std::find_if(values_.begin(), values_.end(), [&](const auto& kept) { return kept.first == key; });
        if (same != values_.end())
            values_.erase(same);
        else if (values_.size() == keys_)
            values_.erase(values_.begin());
        values_.emplace_back(std::move(key), std::move(value));
    }

    std::vector<std::pair<Key, T>> Take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(values_, {});
    }

private:
    std::mutex mutex_;
    const std::size_t keys_;
    std::vector<std::pair<Key, T>> values_;
};
