// A scriptable extension module for the tests of every area that talks to one.
// Compile definitions pick its name and which entry points it leaves out.
//   mid 9000: store input "answer" as the answer to input "command", or,
//             when the input names a "mid" instead, to messages of that mid
//   mid 9001: report the last other message and the number of set-ups
//   mid 9002: deliver input "event" with input "payload" to its subscribers,
//             from a thread of the module
//   mid 9003: answer with no output map
//   mid 9004: report the other messages received since the last 9004 and
//             forget them
//   mid 9005: forget every scripted answer and received message
//   other:    the scripted answer of input "command", else of the message's
//             mid, else an echo

#include "common/extension/yvomodule.h"

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <mutex>
#include <thread>

namespace {

struct Subscription
{
    QString event;
    yvo_callback callback;
    void* context;
};

std::mutex g_mutex;
QMap<QString, QVariantMap> g_answers;
QVariantMap g_lastMessage;
QVariantList g_messages;
int g_setupCount = 0;
QList<Subscription> g_subscriptions;

QVariantMap* answer(QVariantMap map)
{
    return new QVariantMap(std::move(map));
}

[[maybe_unused]] void fire(const QString& event, const QVariant& payload)
{
    QList<Subscription> targets;
    {
        std::lock_guard locker(g_mutex);
        for (const Subscription& subscription : std::as_const(g_subscriptions)) {
            if (subscription.event == event)
                targets.append(subscription);
        }
    }
    for (const Subscription& target : std::as_const(targets)) {
        std::thread delivery([&] {
            QVariantMap map{{QStringLiteral("event"), event}, {QStringLiteral("payload"), payload}};
            target.callback(&map, target.context);
        });
        delivery.join();
    }
}

} // namespace

extern "C" {

#ifndef FAKE_NO_SETUP
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    std::lock_guard locker(g_mutex);
    ++g_setupCount;
    if (setup->contains(QStringLiteral("fail_rc"))) {
        const qint16 rc = static_cast<qint16>(setup->value(QStringLiteral("fail_rc")).toInt());
        *output = answer({{QStringLiteral("rc"), rc}, {QStringLiteral("error"), setup->value(QStringLiteral("error"))}});
        return rc;
    }
    if (setup->contains(QStringLiteral("silent")))
        return 0;
    QVariantMap config = *setup;
    config.insert(QStringLiteral("rc"), 0);
    config.insert(QStringLiteral("module"), QStringLiteral(FAKE_NAME));
    *output = answer(std::move(config));
    return 0;
}
#endif

#ifndef FAKE_NO_INVOKE
Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    const int mid = message->value(QStringLiteral("mid")).toInt();
    const QVariantMap input = message->value(QStringLiteral("input")).toMap();
    // Answers scripted by mid live beside those by command, under a key no command has.
    const auto midKey = [](const QVariant& value) { return QStringLiteral("#mid %1").arg(value.toInt()); };
    const QString command = input.value(QStringLiteral("command")).toString();
    if (mid == 9002) {
        fire(input.value(QStringLiteral("event")).toString(), input.value(QStringLiteral("payload")));
        *output = answer({{QStringLiteral("rc"), 0}});
        return 0;
    }
    if (mid == 9003)
        return 0;

    std::lock_guard locker(g_mutex);
    if (mid == 9000) {
        const QString key = input.contains(QStringLiteral("mid")) ? midKey(input.value(QStringLiteral("mid"))) : command;
        g_answers.insert(key, input.value(QStringLiteral("answer")).toMap());
        *output = answer({{QStringLiteral("rc"), 0}});
    } else if (mid == 9001) {
        *output = answer({{QStringLiteral("rc"), 0},
                          {QStringLiteral("output"), QVariantMap{{QStringLiteral("last"), g_lastMessage},
                                                                 {QStringLiteral("setup_count"), g_setupCount}}}});
    } else if (mid == 9004) {
        *output = answer({{QStringLiteral("rc"), 0},
                          {QStringLiteral("output"), QVariantMap{{QStringLiteral("messages"), g_messages}}}});
        g_messages.clear();
    } else if (mid == 9005) {
        g_answers.clear();
        g_messages.clear();
        *output = answer({{QStringLiteral("rc"), 0}});
    } else {
        g_lastMessage = *message;
        g_messages.append(*message);
        auto scripted = g_answers.constFind(command);
        if (scripted == g_answers.cend())
            scripted = g_answers.constFind(midKey(mid));
        *output = answer(scripted != g_answers.cend()
                             ? scripted.value()
                             : QVariantMap{{QStringLiteral("rc"), 0},
                                           {QStringLiteral("output"), QVariantMap{{QStringLiteral("echo"), *message}}}});
    }
    return 0;
}
#endif

#ifndef FAKE_NO_BOOK
Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context, QVariantMap** output)
{
    const QString event = message->value(QStringLiteral("input")).toMap().value(QStringLiteral("event")).toString();
    std::lock_guard locker(g_mutex);
    g_subscriptions.append({event, callback, context});
    *output = answer({{QStringLiteral("rc"), 0}});
    return 0;
}
#endif

#ifndef FAKE_NO_UNBOOK
Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output)
{
    const QString event = message->value(QStringLiteral("input")).toMap().value(QStringLiteral("event")).toString();
    std::lock_guard locker(g_mutex);
    g_subscriptions.removeIf([&](const Subscription& s) { return s.event == event && s.callback == callback; });
    *output = answer({{QStringLiteral("rc"), 0}});
    return 0;
}

Q_DECL_EXPORT qint16 yvo_unbook_context(const QVariantMap* message, yvo_callback callback, void* context,
                                        QVariantMap** output)
{
    const QString event = message->value(QStringLiteral("input")).toMap().value(QStringLiteral("event")).toString();
    std::lock_guard locker(g_mutex);
    g_subscriptions.removeIf([&](const Subscription& s) {
        return s.event == event && s.callback == callback && s.context == context;
    });
    *output = answer({{QStringLiteral("rc"), 0}});
    return 0;
}
#endif

#ifndef FAKE_NO_FREE
Q_DECL_EXPORT void yvo_free(QVariantMap** output)
{
    delete *output;
    *output = nullptr;
}
#endif

#ifndef FAKE_NO_TEARDOWN
Q_DECL_EXPORT void yvo_teardown()
{
    QFile log(qEnvironmentVariable("QUILLON_FAKE_TEARDOWN_LOG"));
    if (log.open(QIODevice::Append))
        log.write(FAKE_NAME "\n");
}
#endif

} // extern "C"
