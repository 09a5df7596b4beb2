#pragma once

// A stand-in for a slow name server, for TTcpClient::LookUpName: every lookup
// waits on its helper thread until the test answers that name, so a test
// decides when a lookup ends and what it finds.

#include "loopback.h"
#include "sockets/address.h"
#include "sockets/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LateNameServer {
public:
    LateNameServer() = default;
    LateNameServer(const LateNameServer&) = delete;
    LateNameServer& operator=(const LateNameServer&) = delete;

    // Lets every lookup still waiting fail, so no helper thread outlives the
    // test by long.
    ~LateNameServer()
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        state_->changed.notify_all();
    }

    static HostResolution Found(const char* dotted)
    {
        HostResolution result;
        inet_pton(AF_INET, dotted, &result.address);
        return result;
    }
    static HostResolution Failure(int eaiCode)
    {
        HostResolution result;
        result.error = eaiCode;
        return result;
    }

    // The lookup function; every copy of it shares this server's state.
    HostLookup::Resolve Resolver() const
    {
        return [state = state_](const std::string& name) { return state->Ask(name); };
    }

    // Answers the lookups of name that wait now and those still to come.
    void Answer(const std::string& name, const HostResolution& result)
    {
        std::lock_guard lock(state_->mutex);
        state_->answers[name] = result;
        state_->changed.notify_all();
    }

    // How many lookups of name wait for an answer now.
    int Waiting(const std::string& name) const
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->waiting.find(name);
        return found == state_->waiting.end() ? 0 : found->second;
    }

    // Waits, bounded, until count lookups of name wait for an answer.
    bool WaitForQuestions(const std::string& name, int count = 1) const
    {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, Patience, [&] {
            auto found = state_->waiting.find(name);
            return found != state_->waiting.end() && found->second == count;
        });
    }

    // Every name asked so far, in order, with the thread that asked it.
    struct Question {
        std::string name;
        std::thread::id thread;
    };
    std::vector<Question> Questions() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->questions;
    }

    // Copies of the lookup function alive: one in each client that keeps it,
    // one in each helper thread that has not yet returned from it and handed
    // its result on.
    long Holders() const { return state_.use_count() - 1; }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, HostResolution> answers;
        std::map<std::string, int> waiting;
        std::vector<Question> questions;
        bool closing = false;

        HostResolution Ask(const std::string& name)
        {
            std::unique_lock lock(mutex);
            questions.push_back({name, std::this_thread::get_id()});
            ++waiting[name];
            changed.notify_all();
            // Bounded, so a client that wrongly waits for its lookup fails the
            // test instead of hanging it.
            bool answered = changed.wait_for(lock, Patience, [&] { return closing || answers.count(name) != 0; });
            --waiting[name];
            changed.notify_all();
            if (closing || !answered) return Failure(EAI_AGAIN);
            return answers[name];
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};
