#pragma once

// The script store, the record of received messages and the control messages
// shared by the two scripted engine-kernel modules of the tests: the stand-in
// (fakeekmmodule.cpp) and the test build of our module
// (scriptedekmmodule.cpp). Each module holds one store. Control messages
// (invoke, mid 9000 and up):
//   9000: answer command input "mid" with input "answer"; an answer with
//         "throw" makes the call throw instead ("std": std::runtime_error
//         with the answer's "error", else an int); with input "answers"
//         instead, each command takes the next of them (the last one
//         repeats), and an entry {"pass": true} leaves that command
//         unscripted; an answer with "delay_ms" n is given after n ms
//         (teardown cuts the wait short with rc -1)
//   9001: reply to bookings of input "event" with input "reply" (rc < 0
//         refuses); every accepted request booking is answered once with the
//         next of input "answers" (the last one repeats):
//           {"answer": map, "delay_ms": n}: the map after the delay, on a
//             thread of the module ("rc" < 0 is an error answer)
//           {"sequence": [map, ...], "delay_ms": n}: each map in order on
//             one thread of the module, after the delay (a network-storage
//             stream's answers); with "end_stream" true, the subscribers of
//             the network-storage end-of-stream get the booking's context
//             after the last of them
//           {"hold": true}: no answer until the reset or teardown, which
//             answer it with rc -1
//         with input "replies" instead of "reply", each booking takes the
//         next of them (the last one repeats); a refused one takes no answer
//   9002: deliver input "map" to the subscribers of input "event" on a
//         thread of the module; returns once delivered. With input
//         "context" (an address as 9004 reports it), the subscribers get
//         that context instead of their own (a network-storage stream's end)
//   9003: wait until every answer with a delay was given; output "answered"
//         counts the answers since the last 9005
//   9004: report the commands and bookings received since the last 9004 (a
//         booking's with "context", the address it was booked with; in the
//         build that records them, unbookings too, with "unbook": true) and
//         forget them
//   9005: settle as 9003, answer the held bookings with rc -1, then forget
//         every script, message and subscription, and end a 9006 hold
//   9006: with input "hold" true, every request booking from now on is
//         recorded and then waits for its reply until 9006 with "hold"
//         false, the reset or teardown (a test acts between two bookings)
// A script of 9000 or 9001 may name in input "match" one of "engine_id",
// "file_id", "resource_id" or "name" (an external program's) with a value:
// it then applies only to messages whose input carries that value, and wins
// over a script without "match".
// A booking's id is its "event", or its "mid" when it has none (the
// network-storage module's bookings).
// The maps handed to callbacks live only during the call.

#include "common/extension/yvomodule.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ekmtest {

class ScriptStore
{
public:
    enum class Unscripted {
        // Unscripted commands answer rc 0 with an empty output; unscripted
        // bookings are accepted, request bookings answered with an empty map.
        // Answers not yet given at teardown are dropped.
        AnswerOk,
        // Unscripted messages are left to the caller (a real module behind).
        // Answers not yet given at teardown are given with rc -1, so every
        // accepted booking gets its one callback.
        PassOn,
    };

    explicit ScriptStore(Unscripted unscripted);
    ~ScriptStore();

    // Whether the command id is a control message.
    static bool isControl(int mid) { return mid >= 9000; }
    QVariantMap control(int mid, const QVariantMap& input);

    // Records the command; its scripted answer, which may throw, or nullopt
    // when it is left to the caller.
    std::optional<QVariantMap> command(const QVariantMap& message);
    // Records the booking; the reply of a scripted (or, for AnswerOk, any)
    // booking, whose answer is then scheduled, or nullopt when it is left to
    // the caller. Subscriptions are kept for 9002 in both cases.
    std::optional<QVariantMap> book(const QVariantMap& message, yvo_callback callback, void* context);
    // Records an unbooking, marked "unbook": true, among the messages.
    void recordUnbooking(const QVariantMap& message);
    // Forgets the subscriptions of the callback (of that context, when given).
    void unbook(yvo_callback callback, const void* context);

    // What yvo_setup and yvo_teardown do with the store.
    void setUp();
    void tearDown();

private:
    struct Script;
    struct Held
    {
        yvo_callback callback;
        void* context;
    };

    // Under m_mutex: the script of the id that applies to the input.
    Script* find(QList<Script>& scripts, int id, const QVariantMap& input);
    void store(QList<Script>& scripts, const QVariantMap& input, int id, Script&& script);
    // Under m_mutex.
    void schedule(const QVariantMap& scripted, yvo_callback callback, void* context);
    bool exiting();
    void fire(int event, const QVariantMap& map, const QVariant& context);
    // Joins every delivery thread started so far.
    void settle();
    // Answers every held booking with rc -1.
    void releaseHeld();

    const Unscripted m_unscripted;
    std::mutex m_mutex;
    std::condition_variable m_tornDownSignal;
    bool m_tornDown = false;
    bool m_exiting = false;
    // Request bookings wait for their reply while set (9006).
    bool m_holdingReplies = false;
    QList<Script> m_commands;
    QList<Script> m_bookings;
    QVariantList m_messages;
    QList<std::pair<int, Held>> m_subscriptions;
    QList<Held> m_held;
    std::vector<std::thread> m_deliveries;
    int m_answered = 0;
};

} // namespace ekmtest
