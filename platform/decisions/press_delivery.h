#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What happens to each press's message, from its press to its one result.
// Only decisions live here (no thread, clock or socket); TTcpClient feeds
// the events in and carries the actions out.
//
// A press starts on one of four ways: on the kept-idle start-up connection
// (complete and found usable), on a connection attempt already under way,
// with a host name to look up first, or with nothing to send on (a result
// at once). Its one limit runs from the press and covers the wait for a
// lookup place, the lookup, the connection and the acknowledgement.
//
// The rules, in short:
//   - a press's bytes go out on one connection only: once any byte of it is
//     written it is never written again;
//   - the kept-idle connection found dead before a byte of this press went
//     out on it is replaced once by a fresh connection;
//   - "sent" only when the peer acknowledged every byte; a reset after that
//     changes nothing;
//   - "not sent" only while nothing of the press was written;
//   - written but not acknowledged (a reset, the limit): "not confirmed", and
//     the socket is aborted so its queued bytes never arrive later;
//   - closing the window ends every open press without a result to show.
//
// Invariants, checked after every step in debug builds (Check):
//   1. a press has a result exactly when it is over, and at most one;
//   2. Sent only with every byte written and acknowledged;
//   3. NotSent only with no byte written;
//   4. NotConfirmed only with bytes written, not all acknowledged, and the
//      socket aborted;
//   5. no press is written on a second connection (no connection is made
//      for it once bytes are written);
//   6. no action is asked for a press that is over, except its closing.
class PressDelivery {
public:
    using Press = std::uint64_t;

    enum class Start { KeptIdle, Attempting, LookUp, Refused };

    enum class Event {
        PlaceGranted,     // its lookup has a place and runs
        LookupDone,       // the host name is found
        LookupFailed,     // the host name is not found (error)
        Connected,        // its connection is complete
        ConnectFailed,    // its connection failed (error)
        WrittenPart,      // some bytes are in the socket, more to come
        WrittenAll,       // every byte (or, for none, the end) is in the socket
        AllAcknowledged,  // the peer acknowledged every byte
        PeerEnded,        // the peer ended its sending side
        ResetBeforeAck,   // the connection failed with bytes not acknowledged (error)
        ResetAfterAck,    // it failed after every byte was acknowledged (error)
        LimitReached,     // the press's limit has passed
    };

    enum class Outcome { Sent, NotSent, NotConfirmed, Abandoned };

    enum class Do {
        LookUp,    // start the host name lookup
        Connect,   // a fresh socket, connected to the destination found
        Write,     // write what is left, when the socket takes it
        WatchAck,  // watch until every byte is acknowledged
        Abort,     // reset the connection: queued bytes discarded, lookup dropped
        Close,     // close the socket gracefully, drop a lookup
        Report,    // the press's result: outcome, error
    };

    struct Action {
        Do what = Do::Report;
        Press press = 0;
        Outcome outcome = Outcome::Sent;
        int error = 0;
        bool operator==(const Action&) const = default;
    };

    // The press's phase.
    enum class Phase { WaitingPlace, LookingUp, Connecting, Writing, Acknowledging, Over };

    struct State {
        Phase phase = Phase::Over;
        bool keptIdle = false;      // it started on the kept-idle connection
        bool replaced = false;      // that connection was replaced by a fresh one
        bool written = false;       // some byte went into a socket
        bool allWritten = false;    // every byte did
        bool acknowledged = false;  // the peer acknowledged every byte
        bool aborted = false;       // its socket was reset
        int connection = 0;         // counts the connections made for it
        int writtenOn = -1;         // the connection its bytes went on
        int results = 0;
        Outcome outcome = Outcome::Sent;
        bool operator==(const State&) const = default;
    };

    // A new press; error only for Start::Refused.
    std::vector<Action> Pressed(Press press, Start start, int error = 0);
    // An event of a press; error for the failures. Events of a press that is
    // over, or unknown, change nothing.
    std::vector<Action> Handle(Press press, Event event, int error = 0);
    // The window closes: every open press ends.
    std::vector<Action> WindowClosed();

    // A press that is over may be forgotten; nothing more is asked for it.
    void Forget(Press press) { presses_.erase(press); }

    const std::map<Press, State>& Presses() const { return presses_; }
    bool Open(Press press) const;

    // The first invariant that does not hold, or empty; last: the actions
    // the latest step asked for.
    std::string Violation(const std::vector<Action>& last = {}) const;

private:
    void End(Press press, State& state, Outcome outcome, int error, Do how, std::vector<Action>& actions);
    void Check(const std::vector<Action>& actions) const;

    std::map<Press, State> presses_;
};

// One look at a press's socket by the shell: its pending error (SO_ERROR,
// or the errno of a failed call), whether it is writable (connected or
// failed), the bytes written but not acknowledged (SIOCOUTQ; after a reset
// it still counts what the peer had not acknowledged before it).
struct SocketReading {
    int error = 0;
    bool writable = false;
    int unacknowledged = 0;
};

// The event a look makes in phase, if any, and its error. The
// acknowledgement is read before the error: a reset right behind the
// acknowledgement of every byte takes nothing back.
struct SocketEvent {
    bool any = false;
    PressDelivery::Event event = PressDelivery::Event::PeerEnded;
    int error = 0;
};
SocketEvent Reading(PressDelivery::Phase phase, const SocketReading& look);

const char* Name(PressDelivery::Event event);
const char* Name(PressDelivery::Do what);
