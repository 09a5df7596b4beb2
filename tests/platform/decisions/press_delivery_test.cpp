// PressDelivery driven through every order of events for two presses, and
// through long random runs, against a small model of the network: each
// connection's bytes may reach the peer, be acknowledged, be answered with a
// reset or sit in the queue; a kept-idle connection may be dead before the
// press, either telling so at the first write or only after it (a peer that
// lost the connection silently). The socket is looked at through Reading,
// the client's own reading of a look, and a look may come after several
// things happened at once (an acknowledgement and a reset in one gap).
//
// After every step the machine's own invariants hold, and so do these, kept
// by the model: no press reaches the peer on two connections; "sent" only
// with every byte acknowledged; "not sent" only with no byte written;
// nothing arrives after a failure was shown; each press has at most one
// result; and from every state the limit of each open press ends it.
#include "decisions/press_delivery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <netdb.h>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Press = PressDelivery::Press;
using Event = PressDelivery::Event;
using Do = PressDelivery::Do;
using Outcome = PressDelivery::Outcome;
using Start = PressDelivery::Start;

// How the kept-idle connection is, seen from its peer.
enum class Idle : char { Alive, DeadTells, DeadSilent };

// One connection of one press, as the network holds it.
struct Connection {
    bool handshake = false;  // complete
    bool written = false;    // bytes were written on it
    bool queued = false;     // bytes in the sender's queue, not yet at the peer
    bool arrived = false;    // the bytes reached the peer
    bool acked = false;      // and were acknowledged
    bool reset = false;      // the peer reset it
    bool aborted = false;    // the sender reset it
    bool closed = false;     // the sender closed it gracefully
    bool dead = false;       // a kept-idle one whose peer is gone (tells at the first write)
    bool silent = false;     // a kept-idle one whose peer lost it without a word
    bool operator==(const Connection&) const = default;
};

// The network's side of one press, kept apart from the machine so that the machine's reports can
// be checked against what really happened to the bytes. The copies and results are counted rather
// than flagged, so a second arrival or a second report shows up as 2.
struct Model {
    bool pressed = false;
    Start start = Start::Attempting;
    int phase = 0;  // the machine's phase, mirrored for the state's key
    std::vector<Connection> connections;
    int copies = 0;  // connections on which its bytes reached the peer
    int results = 0;
    Outcome outcome = Outcome::Sent;
    // Set by a NotSent or NotConfirmed report. From then on an arrival at the peer fails the test;
    // Sent and Abandoned leave it false.
    bool failureShown = false;
    // Set once a write is accepted, whichever connection took it. A write that meets a dead or
    // reset connection does not set it, so NotSent is still allowed after one.
    bool everWritten = false;
};

// The machine and the model side by side. The walk copies a whole World for each branch, so
// members have to be plain values: a shared pointer or a reference in here would let one branch
// change another.
struct World {
    PressDelivery machine;
    std::vector<Model> presses;  // press n is presses[n - 1]
    std::vector<Start> starts;   // how each press starts
    Idle idle = Idle::Alive;
    bool closed = false;
    // The names of the steps taken so far, for failure messages. Key leaves it out, because two
    // orders of events that end in the same state must give the same key.
    std::string trail;
};

// Tallies of one exhaustive walk. Steps counts transitions, including those that lead to a state
// already in the set, so it can be larger than the number of states.
struct Exploration {
    long steps = 0;
    long ends = 0;
    std::set<std::string> states;
};

// text is a chain of << operands, so it cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define WORLD_ASSERT(condition, text)                                                                                  \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            ADD_FAILURE() << world.trail << ": " << text;                                                              \
            return false;                                                                                              \
        }                                                                                                              \
    } while (0)
// NOLINTEND(bugprone-macro-parentheses)

bool Carry(World& world, const std::vector<PressDelivery::Action>& actions);

// The client's reading of a look at the press's socket, fed to the machine.
bool Look(World& world, Press press)
{
    Model& model = world.presses[press - 1];
    auto state = world.machine.Presses().find(press);
    // A press that has not started, is still looking up a name or was refused at once has no
    // socket to look at, so the look does nothing and is not a failure.
    if (state == world.machine.Presses().end() || model.connections.empty()) return true;
    const Connection& c = model.connections.back();
    SocketReading look;
    // A socket whose connect failed is reported writable too, so a reset has to make it writable
    // even when the handshake never completed.
    look.writable = c.handshake || c.reset;
    look.error = c.reset ? ECONNRESET : 0;
    // The count of bytes not acknowledged outlives a reset.
    look.unacknowledged = c.written && !c.acked ? 5 : 0;
    // The phase decides what the same look means. With the bytes acknowledged and then a reset,
    // the look holds ECONNRESET and a count of 0, which reads as ResetAfterAck and ends in Sent;
    // with the count still 5 it reads as ResetBeforeAck and ends in NotConfirmed.
    SocketEvent event = Reading(state->second.phase, look);
    if (!event.any) return true;
    return Carry(world, world.machine.Handle(press, event.event, event.error));
}

// Plays the machine's actions out on the model. A write is answered at once by feeding its result
// back to the machine and carrying out the new actions in a nested call, before the rest of the
// outer list. It returns false as soon as a rule is broken, and the callers pass that up.
bool Carry(World& world, const std::vector<PressDelivery::Action>& actions)
{
    for (const auto& action : actions) {
        Model& model = world.presses[action.press - 1];
        switch (action.what) {
        // Nothing to do here: the end of the lookup arrives later as a "found" or "notfound" step,
        // at a moment the walk chooses.
        case Do::LookUp:
            break;
        case Do::Connect:
            // A new connection goes to the back, where the write, the look and the network's steps
            // find it. A replaced one stays earlier in the list.
            model.connections.push_back({});
            break;
        case Do::Write: {
            WORLD_ASSERT(!model.connections.empty(), "a write with no connection");
            Connection& c = model.connections.back();
            // The write fails on the spot and no byte leaves, so neither written nor everWritten
            // is set. A silent connection is not caught here: its write succeeds and the reset can
            // come only afterwards.
            if (c.dead || c.reset) {
                // The nested call may carry out a Connect, which can move the vector's elements,
                // so c must not be used after it.
                if (!Carry(world, world.machine.Handle(action.press, Event::ResetBeforeAck, ECONNRESET))) return false;
                break;
            }
            // The model takes all the bytes in one write; partial writes are covered by the table
            // of rules further down.
            c.queued = c.written = true;
            // This has to be set before WrittenAll is handled, because a report made inside the
            // nested call is checked against it.
            model.everWritten = true;
            if (!Carry(world, world.machine.Handle(action.press, Event::WrittenAll))) return false;
            break;
        }
        case Do::WatchAck:
            break;
        // An abort discards what is still queued, which is what allows a failure to be shown after
        // a write: the bytes can no longer arrive behind the user's back.
        case Do::Abort:
            for (Connection& c : model.connections) {
                c.aborted = true;
                c.queued = false;  // discarded: nothing of it arrives later
            }
            break;
        // Unlike an abort, a graceful close leaves the queue alone, so the bytes may still arrive.
        // If the machine closed this way and then reported a failure after a write, the "arrive"
        // step would catch it.
        case Do::Close:
            for (Connection& c : model.connections) c.closed = true;
            break;
        case Do::Report:
            // Counted before the check, so that a second report is seen as 2 and fails.
            ++model.results;
            model.outcome = action.outcome;
            WORLD_ASSERT(model.results == 1, "press " << action.press << " has a second result");
            if (action.outcome == Outcome::Sent) {
                // The last connection is the one that must have delivered, so an acknowledgement
                // on a replaced one would not count.
                const Connection& c = model.connections.back();
                WORLD_ASSERT(c.arrived && c.acked, "\"sent\" without the peer's acknowledgement");
            }
            if (action.outcome == Outcome::NotSent) WORLD_ASSERT(!model.everWritten, "\"not sent\" after a write");
            if (action.outcome == Outcome::NotConfirmed)
                WORLD_ASSERT(model.everWritten, "\"not confirmed\" with nothing written");
            model.failureShown = action.outcome == Outcome::NotSent || action.outcome == Outcome::NotConfirmed;
            break;
        }
    }
    return true;
}

// The rules that can be checked from the state alone, after any step. The rules about a report's
// wording are checked in Carry, at the moment the report is made.
bool CheckWorld(const World& world)
{
    WORLD_ASSERT(world.machine.Violation().empty(), world.machine.Violation());
    for (std::size_t i = 0; i < world.presses.size(); ++i) {
        const Model& model = world.presses[i];
        WORLD_ASSERT(model.copies <= 1, "press " << i + 1 << " reached the peer " << model.copies << " times");
        WORLD_ASSERT(model.results <= 1, "press " << i + 1 << " has more than one result");
    }
    return true;
}

// A text that is equal for two worlds exactly when the walk may treat them as one. Any new field
// that influences a later step or check has to be added here or follow from the fields already
// included; otherwise the walk would skip states it has not really visited.
std::string Key(const World& world)
{
    std::string key = std::to_string(int(world.idle)) + (world.closed ? "C" : "o");
    for (std::size_t i = 0; i < world.presses.size(); ++i) {
        const Model& model = world.presses[i];
        key += "|" + std::to_string(int(world.starts[i])) + (model.pressed ? "p" : "-");
        // A press that has not been pressed is not in the machine yet, so its part of the key
        // holds the model's values alone.
        auto state = world.machine.Presses().find(i + 1);
        if (state != world.machine.Presses().end()) {
            const auto& s = state->second;
            key += std::to_string(int(s.phase)) + std::to_string(s.written) + std::to_string(s.acknowledged) +
                   std::to_string(s.connection);
        }
        key += std::to_string(model.copies) + std::to_string(model.results) + std::to_string(model.failureShown);
        // Ten digits per connection, in the order of the fields. A live kept-idle connection just
        // after its write gives ":1110000000": handshake, written and queued.
        for (const Connection& c : model.connections)
            key += ":" + std::to_string(c.handshake) + std::to_string(c.written) + std::to_string(c.queued) +
                   std::to_string(c.arrived) + std::to_string(c.acked) + std::to_string(c.reset) +
                   std::to_string(c.aborted) + std::to_string(c.closed) + std::to_string(c.dead) +
                   std::to_string(c.silent);
    }
    return key;
}

// One step the world can take: a name and what it does.
struct Step {
    // Goes into the trail with the number of the press, as in "ack2". The function returns false
    // once a test failure has been recorded.
    std::string name;
    std::function<bool(World&)> apply;
};

// Lists what can happen next, for the user, the network and the machine's timers. The steps run
// later and on copies of this world, so their functions capture numbers by value and look
// everything up again in the World they are given; a captured reference would point into the wrong
// one.
std::vector<Step> Enabled(const World& world)
{
    std::vector<Step> steps;
    // The first press not yet made; it equals the size when all have been made.
    std::size_t next = 0;
    while (next < world.presses.size() && world.presses[next].pressed) ++next;
    if (!world.closed && next < world.presses.size()) {
        // Presses come in order; the second only after the first.
        Press press = next + 1;
        steps.push_back({"press" + std::to_string(press), [press](World& w) {
                             Model& model = w.presses[press - 1];
                             model.pressed = true;
                             Start start = w.starts[press - 1];
                             // These two starts already have a socket when the press begins. It
                             // must be in the model before the machine is told, because a
                             // kept-idle start answers with a write at once. A lookup gets its
                             // connection later through Connect, and a refused start has none.
                             if (start == Start::KeptIdle || start == Start::Attempting) {
                                 Connection c;
                                 c.handshake = start == Start::KeptIdle;
                                 c.dead = start == Start::KeptIdle && w.idle == Idle::DeadTells;
                                 c.silent = start == Start::KeptIdle && w.idle == Idle::DeadSilent;
                                 model.connections.push_back(c);
                             }
                             return Carry(w,
                                          w.machine.Pressed(press, start, start == Start::Refused ? ECONNREFUSED : 0));
                         }});
    }
    // Closing is offered from the first press until it has happened. A world with no steps left is
    // therefore one whose window was closed.
    if (!world.closed && world.presses.front().pressed)
        steps.push_back({"close", [](World& w) {
                             w.closed = true;
                             return Carry(w, w.machine.WindowClosed());
                         }});
    for (std::size_t i = 0; i < world.presses.size(); ++i) {
        const Model& model = world.presses[i];
        Press press = i + 1;
        std::string n = std::to_string(press);
        auto add = [&](const std::string& name, std::function<bool(World&)> apply) {
            steps.push_back({name + n, std::move(apply)});
        };
        // The network does its part whether or not the press is still open.
        if (!model.connections.empty()) {
            const Connection& c = model.connections.back();
            std::size_t last = model.connections.size() - 1;
            // A silent peer never takes the bytes, so the only thing that can become of them is a
            // reset, an abort or staying in the queue.
            if (c.queued && !c.reset && !c.silent)
                add("arrive", [press, last](World& w) {
                    Model& m = w.presses[press - 1];
                    Connection& cc = m.connections[last];
                    cc.queued = false;
                    cc.arrived = true;
                    // Counted on the press and not on the connection, so that an arrival on the
                    // old connection and another on its replacement add up to 2 and break the rule
                    // in CheckWorld.
                    ++m.copies;
                    if (m.failureShown) {
                        ADD_FAILURE() << w.trail << ": press " << press << " arrived after a failure was shown";
                        return false;
                    }
                    return true;
                });
            // An acknowledgement needs an arrival first, and none follows a reset. It is still
            // possible after the sender's close, since the peer does not know how the press ended.
            if (c.arrived && !c.acked && !c.reset)
                add("ack", [press, last](World& w) {
                    w.presses[press - 1].connections[last].acked = true;
                    return true;
                });
            // The peer can reset after taking the bytes, with the bytes still on their way, or
            // because it no longer knows the connection. The flags for arrival and acknowledgement
            // are kept, so a later look can tell a reset after the acknowledgement from one before
            // it.
            if (!c.reset && !c.aborted && (c.arrived || c.silent || (c.handshake && c.queued)))
                add("reset", [press, last](World& w) {
                    Connection& cc = w.presses[press - 1].connections[last];
                    cc.reset = true;
                    cc.queued = false;  // a reset peer takes nothing more
                    return true;
                });
            if (!c.handshake && !c.reset && !c.aborted && !c.closed)
                add("handshake", [press, last](World& w) {
                    w.presses[press - 1].connections[last].handshake = true;
                    return true;
                });
            // A refusal is a reset before the handshake. The machine learns of it at the next
            // look, which finds an error while it is still connecting.
            if (!c.handshake && !c.reset && !c.aborted && !c.closed)
                add("refuse", [press, last](World& w) {
                    w.presses[press - 1].connections[last].reset = true;
                    return true;
                });
        }
        // From here on the steps are events told to the machine, which are offered for open
        // presses; the network's steps above go on after the result.
        if (!world.machine.Open(press)) continue;
        add("look", [press](World& w) { return Look(w, press); });
        add("peerend", [press](World& w) { return Carry(w, w.machine.Handle(press, Event::PeerEnded)); });
        // The limit is offered at every moment of an open press, so it is also tried between a
        // network event and the look that would have noticed it.
        add("limit", [press](World& w) { return Carry(w, w.machine.Handle(press, Event::LimitReached)); });
        auto phase = world.machine.Presses().at(press).phase;
        if (phase == PressDelivery::Phase::WaitingPlace)
            add("place", [press](World& w) { return Carry(w, w.machine.Handle(press, Event::PlaceGranted)); });
        // A lookup may finish before the grant of its place was told, so both phases accept its
        // result.
        if (phase == PressDelivery::Phase::WaitingPlace || phase == PressDelivery::Phase::LookingUp) {
            add("found", [press](World& w) { return Carry(w, w.machine.Handle(press, Event::LookupDone)); });
            add("notfound",
                [press](World& w) { return Carry(w, w.machine.Handle(press, Event::LookupFailed, EAI_NONAME)); });
        }
    }
    return steps;
}

// The name is added before the step runs, so a failure inside it prints a trail that ends with the
// step that caused it.
bool StepOnce(World& world, const Step& step)
{
    world.trail += step.name + " ";
    return step.apply(world) && CheckWorld(world);
}

// Every open press ends with its limit, from here.
bool LimitsEndEverything(const World& world)
{
    // The limits are tried on a copy, so the walk goes on from an unchanged world.
    World copy = world;
    for (std::size_t i = 0; i < copy.presses.size(); ++i) {
        Press press = i + 1;
        if (!copy.machine.Open(press)) continue;
        if (!Carry(copy, copy.machine.Handle(press, Event::LimitReached))) return false;
        // The count must be exactly 1: 0 would mean the press ended without telling the user.
        WORLD_ASSERT(!copy.machine.Open(press) && copy.presses[i].results == 1,
                     "press " << press << " is not ended by its limit");
    }
    return true;
}

// A depth-first search over the states, each explored once. The set of keys is also what makes it
// end, because steps such as a look that finds nothing lead back to the same state and would
// otherwise repeat forever.
void Walk(const World& world, Exploration& run)
{
    if (!run.states.insert(Key(world)).second) return;
    if (!LimitsEndEverything(world)) return;
    std::vector<Step> steps = Enabled(world);
    // While a press is open a look is always possible, so no press is open here and each one made
    // must have its result. The second press may never have been made, if the window closed first.
    if (steps.empty()) {
        ++run.ends;
        for (std::size_t i = 0; i < world.presses.size(); ++i) {
            if (world.presses[i].pressed) {
                ASSERT_EQ(world.presses[i].results, 1) << world.trail << ": press " << i + 1 << " has no result";
            }
        }
        return;
    }
    for (const Step& step : steps) {
        ++run.steps;
        World next = world;
        if (!StepOnce(next, step)) return;
        Walk(next, run);
        // The assertion above leaves only the innermost call, so each level has to check for a
        // failure itself before trying its next branch.
        if (::testing::Test::HasFailure()) return;
    }
}

World Begin(Start first, Start second, Idle idle)
{
    World world;
    world.presses.resize(2);
    world.starts = {first, second};
    world.idle = idle;
    return world;
}

struct Case {
    Start first;
    Start second;
    Idle idle;
};

// Nine cases begin with the kept-idle connection (three conditions of it times three second
// starts) and four without it, 13 in all. The idle condition has no effect on the other first
// starts, so they are run with Alive alone.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (Idle idle : {Idle::Alive, Idle::DeadTells, Idle::DeadSilent})
        for (Start second : {Start::Attempting, Start::LookUp, Start::Refused})
            cases.push_back({Start::KeptIdle, second, idle});
    for (Start first : {Start::Attempting, Start::LookUp})
        for (Start second : {Start::Attempting, Start::Refused}) cases.push_back({first, second, Idle::Alive});
    return cases;
}

TEST(PressDelivery, EveryOrderOfEventsKeepsTheStatusLineTrue)
{
    long states = 0, steps = 0, ends = 0;
    for (const Case& c : Cases()) {
        Exploration run;
        Walk(Begin(c.first, c.second, c.idle), run);
        ASSERT_FALSE(::testing::Test::HasFailure())
            << "starts " << int(c.first) << "," << int(c.second) << " idle " << int(c.idle);
        // Guards against a walk that passes because it never got to the end of any order.
        EXPECT_GT(run.ends, 0);
        states += static_cast<long>(run.states.size());
        steps += run.steps;
        ends += run.ends;
    }
    std::printf("two presses, %zu start cases: %ld states, %ld transitions, %ld end states\n", Cases().size(), states,
                steps, ends);
    RecordProperty("states", static_cast<int>(states));
    RecordProperty("transitions", static_cast<int>(steps));
}

// Follows single worlds for many steps instead of stopping at known states, so it does not depend
// on Key telling states apart correctly.
TEST(PressDelivery, LongRandomRunsKeepTheStatusLineTrue)
{
    unsigned seed = std::random_device{}();
    if (const char* given = std::getenv("PRESS_DELIVERY_SEED"))  // NOLINT(concurrency-mt-unsafe): one thread
        seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    // Printed before the runs begin, so the seed is known even if the process dies in the middle.
    std::printf("seed %u (PRESS_DELIVERY_SEED=%u repeats it)\n", seed, seed);
    std::mt19937 random(seed);
    std::vector<Case> cases = Cases();
    for (int run = 0; run < 4000; ++run) {
        const Case& c = cases[random() % cases.size()];
        World world = Begin(c.first, c.second, c.idle);
        for (int step = 0; step < 200; ++step) {
            ASSERT_TRUE(LimitsEndEverything(world)) << "seed " << seed;
            std::vector<Step> steps = Enabled(world);
            if (steps.empty()) break;
            ASSERT_TRUE(StepOnce(world, steps[random() % steps.size()])) << "seed " << seed;
        }
        for (const Model& model : world.presses) {
            // A run may stop at its 200 steps with a press still open, since looks that find
            // nothing use up steps too. A result is required only where nothing more can happen.
            if (model.pressed && Enabled(world).empty()) {
                ASSERT_EQ(model.results, 1) << world.trail << " seed " << seed;
            }
        }
    }
}

// The rules one at a time, where a walk's failure would be hard to read.
TEST(PressDelivery, ResultsSayOnlyWhatTheSocketProved)
{
    struct Row {
        const char* name;
        Start start;
        std::vector<Event> events;
        Outcome outcome;
        Do how;  // the socket's end
    };
    const std::vector<Row> rows = {
        {"acknowledged", Start::KeptIdle, {Event::WrittenAll, Event::AllAcknowledged}, Outcome::Sent, Do::Close},
        {"reset after the acknowledgement",
         Start::KeptIdle,
         {Event::WrittenAll, Event::ResetAfterAck},
         Outcome::Sent,
         Do::Close},
        {"reset before the acknowledgement",
         Start::KeptIdle,
         {Event::WrittenAll, Event::ResetBeforeAck},
         Outcome::NotConfirmed,
         Do::Abort},
        {"limit after a part was written",
         Start::Attempting,
         {Event::Connected, Event::WrittenPart, Event::LimitReached},
         Outcome::NotConfirmed,
         Do::Abort},
        {"limit while connecting", Start::Attempting, {Event::LimitReached}, Outcome::NotSent, Do::Abort},
        {"limit while waiting for a lookup place", Start::LookUp, {Event::LimitReached}, Outcome::NotSent, Do::Abort},
        {"refused", Start::Attempting, {Event::ConnectFailed}, Outcome::NotSent, Do::Close},
        // Only the kept-idle connection is replaced; one made for the press is not.
        {"reset before the write on its own connection",
         Start::Attempting,
         {Event::Connected, Event::ResetBeforeAck},
         Outcome::NotSent,
         Do::Close},
        {"found by name and acknowledged",
         Start::LookUp,
         {Event::PlaceGranted, Event::LookupDone, Event::Connected, Event::WrittenAll, Event::AllAcknowledged},
         Outcome::Sent,
         Do::Close},
        {"found at once, before its place was told",
         Start::LookUp,
         {Event::LookupDone, Event::Connected, Event::WrittenPart, Event::WrittenAll, Event::AllAcknowledged},
         Outcome::Sent,
         Do::Close},
        {"name not found", Start::LookUp, {Event::PlaceGranted, Event::LookupFailed}, Outcome::NotSent, Do::Close},
        {"peer's end changes nothing",
         Start::Attempting,
         {Event::PeerEnded, Event::Connected, Event::PeerEnded, Event::WrittenAll, Event::PeerEnded,
          Event::AllAcknowledged},
         Outcome::Sent,
         Do::Close},
        {"dead kept-idle one replaced, then refused",
         Start::KeptIdle,
         {Event::ResetBeforeAck, Event::ConnectFailed},
         Outcome::NotSent,
         Do::Close},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PressDelivery machine;
        std::vector<PressDelivery::Action> last = machine.Pressed(7, row.start);
        // Only the actions of the last event are kept, so the checks below see how the press ended
        // and not the writes and connects on the way.
        for (Event event : row.events)
            last = machine.Handle(7, event, event == Event::LimitReached ? ETIMEDOUT : ECONNRESET);
        // The socket's end comes first and the report second, so the socket is already dealt with
        // when the user is told.
        ASSERT_EQ(last.size(), 2u);
        EXPECT_EQ(last[0].what, row.how);
        EXPECT_EQ(last[1].what, Do::Report);
        EXPECT_EQ(last[1].press, 7u);
        EXPECT_EQ(last[1].outcome, row.outcome);
        // A sent press reports error 0 even when its last event carried ECONNRESET, as in the row
        // with a reset after the acknowledgement.
        EXPECT_EQ(last[1].error, row.outcome == Outcome::Sent ? 0 : last[1].error);
        EXPECT_FALSE(machine.Open(7));
        // An ended press must ignore whatever still comes in, above all its own limit and late
        // news from the socket.
        for (Event late : {Event::AllAcknowledged, Event::ResetBeforeAck, Event::LimitReached, Event::Connected})
            EXPECT_TRUE(machine.Handle(7, late, ECONNRESET).empty()) << Name(late) << ": a second result";
    }
}

TEST(PressDelivery, ADeadKeptIdleConnectionIsReplacedOnceAndOnlyBeforeAWrite)
{
    PressDelivery machine;
    // A kept-idle connection is already up, so the write comes straight away without waiting for
    // Connected.
    EXPECT_EQ(machine.Pressed(1, Start::KeptIdle), (std::vector<PressDelivery::Action>{{Do::Write, 1}}));
    EXPECT_EQ(machine.Handle(1, Event::ResetBeforeAck, ECONNRESET),
              (std::vector<PressDelivery::Action>{{Do::Close, 1}, {Do::Connect, 1}}));
    EXPECT_TRUE(machine.Open(1));
    // The fresh one fails before a write too: no third connection.
    auto last = machine.Handle(1, Event::Connected);
    EXPECT_EQ(last, (std::vector<PressDelivery::Action>{{Do::Write, 1}}));
    last = machine.Handle(1, Event::ResetBeforeAck, ECONNRESET);
    ASSERT_EQ(last.size(), 2u);
    // Two connections failed but neither took a byte, so NotSent is the truth and the user can
    // press again without risking a duplicate.
    EXPECT_EQ(last[1].outcome, Outcome::NotSent);

    // The same reset after a write must not lead to a replacement: the bytes may have reached the
    // peer, and a second connection could deliver them twice.
    PressDelivery written;
    written.Pressed(2, Start::KeptIdle);
    written.Handle(2, Event::WrittenAll);
    last = written.Handle(2, Event::ResetBeforeAck, ECONNRESET);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].what, Do::Abort);
    EXPECT_EQ(last[1].outcome, Outcome::NotConfirmed);
    EXPECT_EQ(last[1].error, ECONNRESET);
}

// An event that does not belong to the press's phase changes nothing.
TEST(PressDelivery, EventsOutOfTheirPhaseChangeNothing)
{
    PressDelivery machine;
    machine.Pressed(1, Start::Attempting);
    // The events missing from this list are those that a connecting press does act on.
    for (Event stray : {Event::PlaceGranted, Event::LookupDone, Event::LookupFailed, Event::WrittenPart,
                        Event::WrittenAll, Event::AllAcknowledged, Event::ResetAfterAck, Event::PeerEnded})
        EXPECT_TRUE(machine.Handle(1, stray, ECONNRESET).empty()) << Name(stray);
    // Connected still works as usual, which shows that the strays did not move the press on
    // unseen. Now that the press is writing, the two connect events below have become strays as
    // well.
    EXPECT_EQ(machine.Handle(1, Event::Connected), (std::vector<PressDelivery::Action>{{Do::Write, 1}}));
    EXPECT_TRUE(machine.Handle(1, Event::ConnectFailed, ECONNREFUSED).empty());
    EXPECT_TRUE(machine.Handle(1, Event::Connected).empty());
    EXPECT_TRUE(machine.Handle(2, Event::LimitReached).empty()) << "an unknown press";
    EXPECT_TRUE(machine.Open(1));
}

TEST(PressDelivery, AClosingWindowEndsEveryOpenPressOnceAndNothingElse)
{
    PressDelivery machine;
    machine.Pressed(1, Start::Attempting);
    machine.Pressed(2, Start::Refused, ECONNREFUSED);
    machine.Pressed(3, Start::KeptIdle);
    machine.Handle(3, Event::WrittenAll);
    auto last = machine.WindowClosed();
    // Two actions each for presses 1 and 3. Press 2 was refused at its start and already had its
    // result, so it adds nothing.
    ASSERT_EQ(last.size(), 4u);
    EXPECT_EQ(last[0], (PressDelivery::Action{Do::Close, 1}));
    EXPECT_EQ(last[1].outcome, Outcome::Abandoned);
    // Press 3 has written its bytes, yet it is closed and not aborted: Abandoned claims no
    // failure, so the bytes may still arrive.
    EXPECT_EQ(last[2], (PressDelivery::Action{Do::Close, 3}));
    EXPECT_TRUE(machine.WindowClosed().empty());
    EXPECT_TRUE(machine.Pressed(1, Start::Attempting).empty()) << "a press starts once";
}

TEST(PressDelivery, TheReadingPutsTheAcknowledgementBeforeTheReset)
{
    using Phase = PressDelivery::Phase;
    struct Row {
        Phase phase;
        SocketReading look;
        bool any;
        // Compared only when any is true; in the rows without an event, PeerEnded merely fills the
        // place.
        Event event;
    };
    // The two rows with ECONNRESET while acknowledging differ in the count alone: 0 gives
    // ResetAfterAck, 3 gives ResetBeforeAck. While writing, a writable socket without an error is
    // no event, and during a lookup even an error is none.
    const std::vector<Row> rows = {
        {Phase::Connecting, {0, false, 0}, false, Event::PeerEnded},
        {Phase::Connecting, {0, true, 0}, true, Event::Connected},
        {Phase::Connecting, {ECONNREFUSED, true, 0}, true, Event::ConnectFailed},
        {Phase::Writing, {0, true, 0}, false, Event::PeerEnded},
        {Phase::Writing, {ECONNRESET, true, 0}, true, Event::ResetBeforeAck},
        {Phase::Acknowledging, {0, true, 3}, false, Event::PeerEnded},
        {Phase::Acknowledging, {0, true, 0}, true, Event::AllAcknowledged},
        {Phase::Acknowledging, {ECONNRESET, true, 0}, true, Event::ResetAfterAck},
        {Phase::Acknowledging, {ECONNRESET, true, 3}, true, Event::ResetBeforeAck},
        {Phase::LookingUp, {ECONNRESET, true, 0}, false, Event::PeerEnded},
    };
    for (const Row& row : rows) {
        SocketEvent got = Reading(row.phase, row.look);
        EXPECT_EQ(got.any, row.any) << int(row.phase) << " " << row.look.error << " " << row.look.unacknowledged;
        if (row.any) {
            EXPECT_EQ(got.event, row.event) << Name(row.event) << " expected, got " << Name(got.event);
            // The error passes through unchanged, also for ResetAfterAck, although the press then
            // counts as sent.
            EXPECT_EQ(got.error, row.look.error);
        }
    }
}

}  // namespace
