// LookupPlaces driven through every order of events for a few lookups: each
// asks (in turn), may be given up while it waits or runs, and ends once
// started. After every step the machine's own invariants hold, and so do
// these, kept by the test apart from the machine: no lookup starts twice or
// after it was given up waiting; no more run than there are places; none
// waits while a place is free; lookups start in the order they asked; at
// the end every lookup not given up while waiting has run, and none is left.
#include "decisions/lookup_places.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

enum class Phase : char { NotAsked, Waiting, Running, GivenUpRunning, GivenUpWaiting, Ended };

struct World {
    LookupPlaces machine;
    std::vector<Phase> phases;
    std::vector<int> starts;
    LookupPlaces::Id lastStarted = 0;
    std::string trail;  // the events so far, for a failure's message
};

struct Exploration {
    int places;
    long orders = 0;  // complete orders of events walked
    long steps = 0;
    std::set<std::string> states;
};

void Started(World& world, LookupPlaces::Id id)
{
    std::size_t i = id - 1;
    ASSERT_EQ(world.phases[i], Phase::Waiting) << world.trail << ": started from phase " << int(world.phases[i]);
    ASSERT_EQ(++world.starts[i], 1) << world.trail << ": lookup " << id << " started twice";
    ASSERT_GT(id, world.lastStarted) << world.trail << ": lookup " << id << " started out of turn";
    world.lastStarted = id;
    world.phases[i] = Phase::Running;
}

void CheckStep(const World& world, int places)
{
    ASSERT_EQ(world.machine.Violation(), "") << world.trail;
    int live = 0, waiting = 0;
    for (Phase phase : world.phases) {
        live += phase == Phase::Running || phase == Phase::GivenUpRunning;
        waiting += phase == Phase::Waiting;
    }
    ASSERT_LE(live, places) << world.trail;
    ASSERT_TRUE(waiting == 0 || live == places) << world.trail << ": one waits while a place is free";
    ASSERT_EQ(world.machine.Running(), live) << world.trail;
    ASSERT_EQ(world.machine.Waiting(), waiting) << world.trail;
}

std::string State(const World& world)
{
    std::string state;
    for (Phase phase : world.phases) state += char('0' + int(phase));
    return state;
}

void Walk(const World& world, Exploration& run)
{
    run.states.insert(State(world));
    bool any = false;
    auto step = [&](const char* event, std::size_t i, auto apply) {
        any = true;
        ++run.steps;
        World next = world;
        next.trail += std::string(event) + std::to_string(i + 1) + " ";
        apply(next, static_cast<LookupPlaces::Id>(i + 1));
        if (::testing::Test::HasFatalFailure()) return;
        CheckStep(next, run.places);
        if (::testing::Test::HasFatalFailure()) return;
        Walk(next, run);
    };
    for (std::size_t i = 0; i < world.phases.size() && !::testing::Test::HasFatalFailure(); ++i) {
        switch (world.phases[i]) {
        case Phase::NotAsked:
            // Lookups ask in the order of their ids: only the first not yet asked.
            if (i == 0 || world.phases[i - 1] != Phase::NotAsked)
                step("ask", i, [](World& w, LookupPlaces::Id id) {
                    w.phases[id - 1] = Phase::Waiting;
                    if (w.machine.Ask(id)) Started(w, id);
                });
            break;
        case Phase::Waiting:
            step("giveup", i, [](World& w, LookupPlaces::Id id) {
                w.machine.GiveUp(id);
                w.phases[id - 1] = Phase::GivenUpWaiting;
            });
            break;
        case Phase::Running:
            step("giveup", i, [](World& w, LookupPlaces::Id id) {
                w.machine.GiveUp(id);
                w.phases[id - 1] = Phase::GivenUpRunning;
            });
            [[fallthrough]];
        case Phase::GivenUpRunning:
            step("end", i, [](World& w, LookupPlaces::Id id) {
                w.phases[id - 1] = Phase::Ended;
                if (auto next = w.machine.Ended(id)) Started(w, *next);
            });
            break;
        case Phase::GivenUpWaiting:
        case Phase::Ended:
            break;
        }
    }
    if (any || ::testing::Test::HasFatalFailure()) return;
    // Nothing more can happen: everything has ended or was given up waiting.
    ++run.orders;
    ASSERT_EQ(world.machine.Running(), 0) << world.trail;
    ASSERT_EQ(world.machine.Waiting(), 0) << world.trail;
    for (std::size_t i = 0; i < world.phases.size(); ++i) {
        bool givenUpWaiting = world.phases[i] == Phase::GivenUpWaiting;
        ASSERT_EQ(world.starts[i], givenUpWaiting ? 0 : 1) << world.trail << ": lookup " << i + 1;
    }
}

TEST(LookupPlaces, EveryOrderOfEventsKeepsTheRules)
{
    struct Bound {
        int lookups;
        int places;
    };
    for (Bound bound : {Bound{4, 1}, Bound{4, 2}, Bound{4, 3}}) {
        SCOPED_TRACE("lookups " + std::to_string(bound.lookups) + ", places " + std::to_string(bound.places));
        Exploration run{bound.places, 0, 0, {}};
        World start{LookupPlaces(bound.places), std::vector<Phase>(bound.lookups, Phase::NotAsked),
                    std::vector<int>(bound.lookups, 0), 0, ""};
        Walk(start, run);
        if (::testing::Test::HasFatalFailure()) return;
        std::printf("%d lookups, %d places: %ld orders of events, %ld steps, %zu states\n", bound.lookups, bound.places,
                    run.orders, run.steps, run.states.size());
        EXPECT_GT(run.orders, 0);
    }
}

TEST(LookupPlaces, AGivenUpRunningLookupHoldsItsPlaceUntilItsThreadEnds)
{
    LookupPlaces places(1);
    EXPECT_TRUE(places.Ask(1));
    EXPECT_FALSE(places.Ask(2));
    places.GiveUp(1);
    EXPECT_TRUE(places.IsRunning(1));
    EXPECT_TRUE(places.IsWaiting(2));
    EXPECT_EQ(places.Ended(1), LookupPlaces::Id{2});
    places.GiveUp(2);
    EXPECT_FALSE(places.Ask(3));
    EXPECT_EQ(places.Ended(2), LookupPlaces::Id{3});
}

}  // namespace
