/*
 * Answers commands and bookings from scripts that tests send in as control messages, and records
 * what it receives. command() and book() look up a script with find(); book() hands an accepted
 * request's answer to schedule(), which holds it or starts a delivery thread, while subscriptions
 * wait for fire(). All of this state is shared under m_mutex, which is released before a callback
 * runs or a thread is joined, because both may need it. tearDown() raises m_tornDown to end the
 * waits, and setUp() must lower it before new bookings get answers again.
 */
#include "ekmscript.h"

#include "common/extension/ekmwire.h"
#include "common/extension/mqrbwire.h"
#include "common/extension/nsh2wire.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace ekmtest {

namespace {

namespace key = tesk::ekm::key;

const QString MATCH = QStringLiteral("match");

// Decides what book() does with an accepted booking: a subscription is kept for fire(), anything
// else is a request that gets its answer through schedule(). The ids come from several modules and
// are compared as plain numbers.
bool isSubscription(int event)
{
    // The broker module's two delivery events, for the build as "mqrb".
    if (event == tesk::mqrb::event::WorkMessage || event == tesk::mqrb::event::BroadcastMessage)
        return true;
    return event == tesk::ekm::event::EngineStatusChanged || event == tesk::ekm::event::EngineRestartFailed
        || event == tesk::ekm::event::LogChannel || event == tesk::nsh2::mid::EndOfStream;
}

// Engine-kernel bookings name their event; the network-storage ones name it
// as their "mid".
int bookingId(const QVariantMap& message)
{
    // The event wins when both are present; with neither the id is 0.
    return message.contains(key::event()) ? message.value(key::event()).toInt() : message.value(key::mid()).toInt();
}

// The one id a script may be limited to, as (key, value); empty without.
std::pair<QString, QVariant> matchOf(const QVariantMap& scriptInput)
{
    const QVariantMap match = scriptInput.value(MATCH).toMap();
    // The order decides: of several ids in "match" the first in this list is used and the others
    // are ignored.
    for (const QString& name : {key::engineId(), key::fileId(), key::resourceId(), key::name()}) {
        if (match.contains(name))
            return {name, match.value(name)};
    }
    return {};
}

void deliver(yvo_callback callback, void* context, const QVariantMap& map)
{
    // On the heap, so that a receiver keeping the pointer is caught.
    const auto delivered = std::make_unique<QVariantMap>(map);
    callback(delivered.get(), context);
}

QVariantMap cutShort()
{
    return {{key::rc(), int(tesk::ekm::rc::Failed)}, {key::error(), QStringLiteral("The request was cut short")}};
}

} // namespace

struct ScriptStore::Script
{
    int id = 0;
    QString matchKey;
    QVariant matchValue;
    // A command's answer or a booking's reply.
    QVariantMap answer;
    QVariantList answers;
    // Counts the answers taken and runs on past the end; readers cap it at the last index. With
    // two answers, successive uses read entries 0, 1, 1 and so on.
    int next = 0;
    // A booking's replies in turn, in place of answer when given.
    QVariantList replies;
    int nextReply = 0;
};

ScriptStore::ScriptStore(Unscripted unscripted)
    : m_unscripted(unscripted)
{
}

ScriptStore::~ScriptStore()
{
    // At exit nobody is left to answer: the threads end without a word.
    {
        // Both flags are set under one lock, so a thread woken by m_tornDown also finds m_exiting
        // set and doesn't call back, even for PassOn. The threads must still be joined, since
        // destroying a joinable std::thread ends the process.
        std::lock_guard locker(m_mutex);
        m_tornDown = true;
        m_exiting = true;
    }
    m_tornDownSignal.notify_all();
    settle();
}

// A script with a fitting match wins wherever it stands in the list; the general one is the
// fallback. The pointer is good until the list is appended to or cleared, so it must not be kept
// beyond the lock.
ScriptStore::Script* ScriptStore::find(QList<Script>& scripts, int id, const QVariantMap& input)
{
    Script* general = nullptr;
    for (Script& script : scripts) {
        if (script.id != id)
            continue;
        if (script.matchKey.isEmpty())
            general = &script;
        else if (input.value(script.matchKey) == script.matchValue)
            return &script;
    }
    return general;
}

void ScriptStore::store(QList<Script>& scripts, const QVariantMap& input, int id, Script&& script)
{
    const auto [matchKey, matchValue] = matchOf(input);
    script.id = id;
    script.matchKey = matchKey;
    script.matchValue = matchValue;
    for (Script& existing : scripts) {
        // Id, match key and match value together identify a script. Replacing one also starts its
        // answers and replies from the first again.
        if (existing.id == id && existing.matchKey == matchKey && existing.matchValue == matchValue) {
            existing = std::move(script);
            return;
        }
    }
    scripts.append(std::move(script));
}

// Threads are taken out under the lock but joined without it, because each locks m_mutex before it
// ends. The loop repeats since a callback may book again and start another thread. A delivery's
// own callback must not call this, as it would wait for itself.
void ScriptStore::settle()
{
    for (;;) {
        std::vector<std::thread> deliveries;
        {
            std::lock_guard locker(m_mutex);
            deliveries.swap(m_deliveries);
        }
        if (deliveries.empty())
            return;
        for (std::thread& delivery : deliveries)
            delivery.join();
    }
}

// The callbacks run on the calling thread, after the list was emptied, so no booking is answered
// twice.
void ScriptStore::releaseHeld()
{
    QList<Held> held;
    {
        std::lock_guard locker(m_mutex);
        held.swap(m_held);
        m_answered += int(held.size());
    }
    for (const Held& booking : std::as_const(held))
        deliver(booking.callback, booking.context, cutShort());
}

void ScriptStore::schedule(const QVariantMap& scripted, yvo_callback callback, void* context)
{
    // A held booking has no thread, so settle() doesn't wait for it.
    if (scripted.value(QStringLiteral("hold")).toBool()) {
        m_held.append({callback, context});
        return;
    }
    // A stream's answers, given in order on one thread.
    QVariantList maps = scripted.value(QStringLiteral("sequence")).toList();
    // Tests for the key, not for an empty list: an empty "sequence" means no callback at all,
    // whereas a missing one means a single callback with "answer".
    if (!scripted.contains(QStringLiteral("sequence")))
        maps = {scripted.value(QStringLiteral("answer"))};
    const auto delay = std::chrono::milliseconds(scripted.value(QStringLiteral("delay_ms")).toInt());
    const bool answerAtTeardown = m_unscripted == Unscripted::PassOn;
    const bool endStream = scripted.value(QStringLiteral("end_stream")).toBool();
    // The caller still holds m_mutex and the thread locks it first, so even with no delay the
    // callback can't run before book() has settled its reply.
    m_deliveries.emplace_back([this, maps, delay, callback, context, answerAtTeardown, endStream] {
        bool tornDown = false;
        {
            std::unique_lock locker(m_mutex);
            // Gives the value of m_tornDown, not whether time ran out. The signal is also raised
            // for held replies; the predicate sends the thread back to waiting then.
            tornDown = m_tornDownSignal.wait_for(locker, delay, [this] { return m_tornDown; });
        }
        if (tornDown && (!answerAtTeardown || exiting()))
            return;
        if (tornDown) {
            // One failure stands in for the whole sequence. A sequence already begun is delivered
            // to its end, as teardown isn't looked at between maps.
            deliver(callback, context, cutShort());
        } else {
            for (const QVariant& map : maps)
                deliver(callback, context, map.toMap());
        }
        if (endStream)
            fire(tesk::nsh2::mid::EndOfStream, {}, quint64(reinterpret_cast<quintptr>(context)));
        // Counted after the callbacks and once for each booking: a sequence of three maps adds 1.
        std::lock_guard locker(m_mutex);
        ++m_answered;
    });
}

bool ScriptStore::exiting()
{
    std::lock_guard locker(m_mutex);
    return m_exiting;
}

void ScriptStore::fire(int event, const QVariantMap& map, const QVariant& context)
{
    // Works on a copy, so that callbacks may book or unbook, and a given context replaces the
    // subscriber's here without changing the stored subscription.
    QList<Held> targets;
    {
        std::lock_guard locker(m_mutex);
        for (const auto& [id, subscription] : std::as_const(m_subscriptions)) {
            if (id != event)
                continue;
            targets.append(subscription);
            if (context.isValid())
                targets.last().context = reinterpret_cast<void*>(quintptr(context.toULongLong()));
        }
    }
    for (const Held& target : std::as_const(targets)) {
        // Joined before the next one starts: subscribers are served one at a time in booking
        // order, and the references captured stay valid.
        std::thread delivery([&] { deliver(target.callback, target.context, map); });
        delivery.join();
    }
}

QVariantMap ScriptStore::control(int mid, const QVariantMap& input)
{
    const QVariantMap ok{{key::rc(), 0}};
    if (mid == 9002) {
        fire(input.value(key::event()).toInt(), input.value(QStringLiteral("map")).toMap(),
             input.value(QStringLiteral("context")));
        return ok;
    }
    // These steps run or await callbacks that take m_mutex, so they must come before the lock
    // below. Settling first lets delayed answers arrive as scripted before the held ones are
    // failed.
    if (mid == 9003 || mid == 9005)
        settle();
    if (mid == 9005)
        releaseHeld();
    std::lock_guard locker(m_mutex);
    switch (mid) {
    case 9000: {
        Script script;
        script.answer = input.value(QStringLiteral("answer")).toMap();
        script.answers = input.value(QStringLiteral("answers")).toList();
        // The "mid" in the input is the command being scripted, not this control message's own.
        store(m_commands, input, input.value(key::mid()).toInt(), std::move(script));
        return ok;
    }
    case 9001: {
        Script script;
        script.answer = input.value(QStringLiteral("reply")).toMap();
        script.answers = input.value(QStringLiteral("answers")).toList();
        script.replies = input.value(QStringLiteral("replies")).toList();
        store(m_bookings, input, input.value(key::event()).toInt(), std::move(script));
        return ok;
    }
    case 9003:
        return {{key::rc(), 0}, {key::output(), QVariantMap{{QStringLiteral("answered"), m_answered}}}};
    case 9004: {
        QVariantMap output{{QStringLiteral("messages"), m_messages}};
        m_messages.clear();
        return {{key::rc(), 0}, {key::output(), output}};
    }
    case 9006:
        m_holdingReplies = input.value(QStringLiteral("hold")).toBool();
        m_tornDownSignal.notify_all();
        return ok;
    // The reset of 9005, and also where an id without a case ends up, so a new control message
    // needs its own case.
    default:
        m_holdingReplies = false;
        m_tornDownSignal.notify_all();
        m_commands.clear();
        m_bookings.clear();
        m_messages.clear();
        m_subscriptions.clear();
        m_answered = 0;
        return ok;
    }
}

std::optional<QVariantMap> ScriptStore::command(const QVariantMap& message)
{
    QVariantMap scripted;
    {
        std::lock_guard locker(m_mutex);
        m_messages.append(message);
        Script* script = find(m_commands, message.value(key::mid()).toInt(), message.value(key::input()).toMap());
        if (script && !script->answers.isEmpty()) {
            // Three answers give last = 2, so the fourth command and later ones get entry 2 again.
            const int last = int(script->answers.size()) - 1;
            scripted = script->answers.value(std::min(script->next++, last)).toMap();
        } else if (script) {
            scripted = script->answer;
        }
        // An entry of a sequence may leave this one command unscripted.
        if (!script || scripted.value(QStringLiteral("pass")).toBool()) {
            if (m_unscripted == Unscripted::PassOn)
                return std::nullopt;
            scripted = {{key::rc(), 0}, {key::output(), QVariantMap()}};
        }
    }
    // A command the engine takes its time over; teardown cuts it short.
    const int delayMs = scripted.take(QStringLiteral("delay_ms")).toInt();
    // The lock is taken anew for the wait, which releases it while sleeping, so other messages are
    // served meanwhile. If teardown cuts in, a scripted "throw" is skipped too.
    if (delayMs > 0) {
        std::unique_lock locker(m_mutex);
        if (m_tornDownSignal.wait_for(locker, std::chrono::milliseconds(delayMs), [this] { return m_tornDown; }))
            return cutShort();
    }
    // Thrown with m_mutex free. {"throw": 7} throws the int 7; without the key the value is
    // invalid and the answer is returned.
    const QVariant thrown = scripted.value(QStringLiteral("throw"));
    if (thrown.toString() == QLatin1String("std"))
        throw std::runtime_error(scripted.value(key::error()).toString().toStdString());
    if (thrown.isValid())
        throw thrown.toInt();
    return scripted;
}

std::optional<QVariantMap> ScriptStore::book(const QVariantMap& message, yvo_callback callback, void* context)
{
    const int event = bookingId(message);
    std::unique_lock locker(m_mutex);
    // Recorded before any waiting, so a test can see the booking while its reply is held. The
    // context is kept as a number that 9002 can take back.
    QVariantMap recorded = message;
    recorded.insert(QStringLiteral("context"), quint64(reinterpret_cast<quintptr>(context)));
    m_messages.append(recorded);
    const bool subscription = isSubscription(event);
    // Waiting gives up the lock, so the script is looked up afterwards: one set during the hold
    // already applies to this booking.
    if (!subscription)
        m_tornDownSignal.wait(locker, [this] { return !m_holdingReplies || m_tornDown; });
    Script* script = find(m_bookings, event, message.value(key::input()).toMap());
    if (!script && m_unscripted == Unscripted::PassOn) {
        if (subscription && !m_tornDown)
            m_subscriptions.append({event, Held{callback, context}});
        return std::nullopt;
    }
    if (!script) {
        Script unscripted;
        unscripted.answer = {{key::rc(), 0}};
        // Stores an accepting script without a match, which later bookings of the event find
        // again. The second lookup is needed because the script was moved into the list.
        store(m_bookings, {}, event, std::move(unscripted));
        script = find(m_bookings, event, {});
    }
    const QVariantMap reply = script->replies.isEmpty()
        ? script->answer
        : script->replies.value(std::min(script->nextReply++, int(script->replies.size()) - 1)).toMap();
    // A reply without "rc" counts as accepted. After teardown the reply is still given but nothing
    // is kept or scheduled, so no new thread appears behind settle().
    if (reply.value(key::rc(), 0).toInt() >= 0 && !m_tornDown) {
        if (subscription) {
            m_subscriptions.append({event, Held{callback, context}});
        } else {
            // Without answers last is -1, and value(-1) yields an empty entry: the booking is
            // answered at once with an empty map.
            const int last = int(script->answers.size()) - 1;
            schedule(script->answers.value(std::min(script->next++, last)).toMap(), callback, context);
        }
    }
    return reply;
}

void ScriptStore::recordUnbooking(const QVariantMap& message)
{
    std::lock_guard locker(m_mutex);
    QVariantMap recorded = message;
    recorded.insert(QStringLiteral("unbook"), true);
    m_messages.append(recorded);
}

void ScriptStore::unbook(yvo_callback callback, const void* context)
{
    std::lock_guard locker(m_mutex);
    // A null context removes every subscription of the callback. Requests already scheduled or
    // held are untouched and still get their answers.
    m_subscriptions.removeIf([&](const std::pair<int, Held>& entry) {
        return entry.second.callback == callback && (!context || entry.second.context == context);
    });
}

void ScriptStore::setUp()
{
    std::lock_guard locker(m_mutex);
    m_tornDown = false;
}

// The flag comes first, so that waits end early and no further booking is held; then threads are
// joined and, for PassOn, held bookings are failed. For AnswerOk they stay in m_held until a
// reset.
void ScriptStore::tearDown()
{
    {
        std::lock_guard locker(m_mutex);
        m_tornDown = true;
    }
    m_tornDownSignal.notify_all();
    settle();
    if (m_unscripted == Unscripted::PassOn)
        releaseHeld();
}

} // namespace ekmtest
