/*
 * Tracks each press from its start to one final result, and answers every event with the actions
 * the caller is to carry out. Pressed chooses the first phase, Handle moves the press on, and End
 * closes it from whichever phase it is in. What a failure means hangs on whether bytes were
 * written: before that the press is surely not sent, afterwards it can only be unconfirmed.
 * Reading turns a look at a socket into the event to feed to Handle. Violation checks both the
 * kept state and the actions just produced.
 */
#include "decisions/press_delivery.h"

#include "decisions/invariants.h"

#include <cerrno>

namespace {

using Event = PressDelivery::Event;
using Do = PressDelivery::Do;
using Outcome = PressDelivery::Outcome;
using Phase = PressDelivery::Phase;

}  // namespace

// An unknown press and a finished one both count as not open. Finished presses stay in the map,
// which is how Pressed recognises an id used before.
bool PressDelivery::Open(Press press) const
{
    auto found = presses_.find(press);
    return found != presses_.end() && found->second.phase != Phase::Over;
}

std::vector<PressDelivery::Action> PressDelivery::Pressed(Press press, Start start, int error)
{
    std::vector<Action> actions;
    if (presses_.count(press) != 0) return actions;  // a press starts once
    State& state = presses_[press];
    switch (start) {
    case Start::KeptIdle:
        state.keptIdle = true;
        state.phase = Phase::Writing;
        actions.push_back({Do::Write, press});
        break;
    case Start::Attempting:
        state.phase = Phase::Connecting;
        break;
    case Start::LookUp:
        state.phase = Phase::WaitingPlace;
        actions.push_back({Do::LookUp, press});
        break;
    // The press is over within this same call: the caller gets Close and Report together, and
    // later events for it are ignored.
    case Start::Refused:
        state.phase = Phase::Connecting;
        End(press, state, Outcome::NotSent, error, Do::Close, actions);
        break;
    }
    Check(actions);
    return actions;
}

std::vector<PressDelivery::Action> PressDelivery::Handle(Press press, Event event, int error)
{
    std::vector<Action> actions;
    auto found = presses_.find(press);
    // Late events are normal, for instance a socket event after the time limit. Dropping them here
    // keeps a press from being reported twice.
    if (found == presses_.end() || found->second.phase == Phase::Over) return actions;
    State& state = found->second;
    switch (event) {
    case Event::PlaceGranted:
        if (state.phase == Phase::WaitingPlace) state.phase = Phase::LookingUp;
        break;
    case Event::LookupDone:
        // A result is accepted even when PlaceGranted was not seen first, so the two events need
        // not arrive in order.
        if (state.phase == Phase::WaitingPlace || state.phase == Phase::LookingUp) {
            state.phase = Phase::Connecting;
            // Counts the connection about to be made; writtenOn later records which one carried
            // the bytes.
            ++state.connection;
            actions.push_back({Do::Connect, press});
        }
        break;
    case Event::LookupFailed:
        if (state.phase == Phase::WaitingPlace || state.phase == Phase::LookingUp)
            End(press, state, Outcome::NotSent, error, Do::Close, actions);
        break;
    case Event::Connected:
        if (state.phase == Phase::Connecting) {
            state.phase = Phase::Writing;
            actions.push_back({Do::Write, press});
        }
        break;
    case Event::ConnectFailed:
        if (state.phase == Phase::Connecting) End(press, state, Outcome::NotSent, error, Do::Close, actions);
        break;
    case Event::WrittenPart:
        if (state.phase == Phase::Writing) {
            // From here on the press can no longer end as NotSent, since written is never cleared.
            // Write is asked for again until WrittenAll arrives.
            state.written = true;
            state.writtenOn = state.connection;
            actions.push_back({Do::Write, press});
        }
        break;
    case Event::WrittenAll:
        if (state.phase == Phase::Writing) {
            state.written = state.allWritten = true;
            state.writtenOn = state.connection;
            state.phase = Phase::Acknowledging;
            actions.push_back({Do::WatchAck, press});
        }
        break;
    case Event::AllAcknowledged:
    case Event::ResetAfterAck:
        // Only the acknowledgement of every written byte proves the message
        // reached the peer; what the peer did with its socket after that
        // takes nothing back.
        if (state.phase == Phase::Acknowledging) {
            state.acknowledged = true;
            End(press, state, Outcome::Sent, 0, Do::Close, actions);
        }
        break;
    case Event::PeerEnded:
        // Its end of sending says nothing about its reading: the press goes on.
        break;
    case Event::ResetBeforeAck:
        // The one case that is retried. Both conditions matter: written bytes might be delivered
        // twice, and replaced allows a single retry. A kept-idle press reset while writing gets
        // Close, then Connect; Connected brings it back to Write, and a second reset ends it as
        // NotSent.
        if (!state.written && state.keptIdle && !state.replaced &&
            (state.phase == Phase::Writing || state.phase == Phase::Connecting)) {
            // The kept-idle connection was dead before any byte of this
            // press went out: a fresh connection carries it instead.
            state.replaced = true;
            state.phase = Phase::Connecting;
            ++state.connection;
            actions.push_back({Do::Close, press});
            actions.push_back({Do::Connect, press});
        } else if (!state.written) {
            End(press, state, Outcome::NotSent, error, Do::Close, actions);
        } else {
            // Some bytes went out without full acknowledgement, so the peer may or may not have
            // the message.
            End(press, state, Outcome::NotConfirmed, error, Do::Abort, actions);
        }
        break;
    case Event::LimitReached:
        // Applies in every open phase, even while waiting for a lookup, and reports ETIMEDOUT
        // whatever error was passed in.
        End(press, state, state.written ? Outcome::NotConfirmed : Outcome::NotSent, ETIMEDOUT, Do::Abort, actions);
        break;
    }
    Check(actions);
    return actions;
}

std::vector<PressDelivery::Action> PressDelivery::WindowClosed()
{
    std::vector<Action> actions;
    // End changes the entries but does not remove them, so iterating stays valid, and a second
    // call finds nothing open and returns no actions.
    for (auto& [press, state] : presses_)
        if (state.phase != Phase::Over) End(press, state, Outcome::Abandoned, ECANCELED, Do::Close, actions);
    Check(actions);
    return actions;
}

// Every result goes through here, which keeps results at one per press. The socket action comes
// before Report, so a caller working in order has let go of the socket when the result is told.
void PressDelivery::End(Press press, State& state, Outcome outcome, int error, Do how, std::vector<Action>& actions)
{
    state.phase = Phase::Over;
    state.outcome = outcome;
    ++state.results;
    if (how == Do::Abort) state.aborted = true;
    actions.push_back({how, press});
    actions.push_back({Do::Report, press, outcome, error});
}

std::string PressDelivery::Violation(const std::vector<Action>& last) const
{
    for (const auto& [press, state] : presses_) {
        std::string which = "press " + std::to_string(press) + ": ";
        if (state.results > 1) return which + "more than one result";
        if ((state.phase == Phase::Over) != (state.results == 1))
            return which + "over without a result, or the reverse";
        if (state.phase != Phase::Over) continue;
        if (state.outcome == Outcome::Sent && !(state.allWritten && state.acknowledged))
            return which + "sent without every byte acknowledged";
        if (state.outcome == Outcome::NotSent && state.written) return which + "not sent, but bytes were written";
        if (state.outcome == Outcome::NotConfirmed && (!state.written || state.acknowledged || !state.aborted))
            return which + "not confirmed, but nothing written, all acknowledged or the socket not aborted";
        if (state.written && state.writtenOn != state.connection)
            return which + "a further connection after its bytes were written";
    }
    // The actions are checked against the state after the whole step, so a press that has just
    // ended may still list its Close or Abort and its Report, but nothing that would carry it on.
    for (const Action& action : last) {
        auto found = presses_.find(action.press);
        if (found == presses_.end()) return "an action for an unknown press";
        const State& state = found->second;
        std::string which = "press " + std::to_string(action.press) + ": ";
        if (state.phase == Phase::Over && action.what != Do::Abort && action.what != Do::Close &&
            action.what != Do::Report)
            return which + Name(action.what) + " asked after it is over";
        if (action.what == Do::Connect && state.written) return which + "a connection made after bytes were written";
        if (action.what == Do::Write && state.written && state.writtenOn != state.connection)
            return which + "written on a second connection";
    }
    return {};
}

void PressDelivery::Check(const std::vector<Action>& actions) const
{
    CheckInvariants("PressDelivery", [this, &actions] { return Violation(actions); });
}

SocketEvent Reading(PressDelivery::Phase phase, const SocketReading& look)
{
    switch (phase) {
    case Phase::Connecting:
        // The error is looked at before writability because a socket whose connect failed also
        // polls as writable.
        if (look.error != 0) return {true, Event::ConnectFailed, look.error};
        if (look.writable) return {true, Event::Connected, 0};
        return {};
    case Phase::Writing:
        if (look.error != 0) return {true, Event::ResetBeforeAck, look.error};
        return {};
    case Phase::Acknowledging:
        // The unacknowledged count decides before the error does. With 0 bytes left, a reset
        // becomes ResetAfterAck and the press ends as Sent; with 12 left, the same reset becomes
        // ResetBeforeAck and it ends as NotConfirmed.
        if (look.unacknowledged == 0)
            return look.error != 0 ? SocketEvent{true, Event::ResetAfterAck, look.error}
                                   : SocketEvent{true, Event::AllAcknowledged, 0};
        if (look.error != 0) return {true, Event::ResetBeforeAck, look.error};
        return {};
    default:
        return {};
    }
}

// Without a default case, a compiler that warns about switches can point out an event added
// without a name; "?" is left for values outside the enumeration.
const char* Name(PressDelivery::Event event)
{
    switch (event) {
    case Event::PlaceGranted:
        return "place granted";
    case Event::LookupDone:
        return "lookup done";
    case Event::LookupFailed:
        return "lookup failed";
    case Event::Connected:
        return "connected";
    case Event::ConnectFailed:
        return "connect failed";
    case Event::WrittenPart:
        return "written part";
    case Event::WrittenAll:
        return "written all";
    case Event::AllAcknowledged:
        return "all acknowledged";
    case Event::PeerEnded:
        return "peer ended";
    case Event::ResetBeforeAck:
        return "reset before ack";
    case Event::ResetAfterAck:
        return "reset after ack";
    case Event::LimitReached:
        return "limit reached";
    }
    return "?";
}

// Violation puts these words in its message when a finished press is asked to do more.
const char* Name(PressDelivery::Do what)
{
    switch (what) {
    case Do::LookUp:
        return "look up";
    case Do::Connect:
        return "connect";
    case Do::Write:
        return "write";
    case Do::WatchAck:
        return "watch ack";
    case Do::Abort:
        return "abort";
    case Do::Close:
        return "close";
    case Do::Report:
        return "report";
    }
    return "?";
}
