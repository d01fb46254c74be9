#pragma once

#include "common/extension/ekmwire.h"
#include "common/extension/extensionmanager.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <memory>

namespace ekmtest {

// The control messages of a scripted engine-kernel module (ekmscript.h)
// loaded by a manager that someone else owns and keeps while this is used;
// the module is addressed by its name, "ekm" unless the stand-in was built
// under another.
class EkmControl
{
public:
    explicit EkmControl(tesk::Extension::ExtensionManager* target, QString module = tesk::ekm::moduleName())
        : m_target(target)
        , m_module(std::move(module))
    {
    }

    QVariantMap control(int mid, const QVariantMap& input = {}) const
    {
        QVariantMap answer;
        m_target->invoke({{QStringLiteral("module"), m_module},
                         {QStringLiteral("mid"), mid},
                         {QStringLiteral("input"), input}},
                        answer);
        return answer.value(QStringLiteral("output")).toMap();
    }

    // The module's answer to the command from now on; with match ({"engine_id"
    // | "file_id" | "resource_id" | "name": value}) only to commands for that
    // id.
    void scriptCommand(int mid, const QVariantMap& answer, const QVariantMap& match = {}) const
    {
        control(9000, {{QStringLiteral("mid"), mid}, {QStringLiteral("answer"), answer},
                       {QStringLiteral("match"), match}});
    }

    // Answers the command with each of the answers in turn, the last one
    // repeating; passOn() entries leave a command to the module behind.
    void scriptCommands(int mid, const QVariantList& answers, const QVariantMap& match = {}) const
    {
        control(9000, {{QStringLiteral("mid"), mid}, {QStringLiteral("answers"), answers},
                       {QStringLiteral("match"), match}});
    }
    static QVariantMap passOn() { return {{QStringLiteral("pass"), true}}; }
    // A command's answer that comes only after the delay.
    static QVariantMap delayed(QVariantMap answer, int delayMs)
    {
        answer.insert(QStringLiteral("delay_ms"), delayMs);
        return answer;
    }

    // The reply to bookings of the id, and the answers that accepted request
    // bookings get in turn (answerOf(), hold()); with match only to bookings
    // for that id.
    void scriptBooking(int id, const QVariantMap& reply, const QVariantList& answers = {},
                       const QVariantMap& match = {}) const
    {
        control(9001, {{QStringLiteral("event"), id}, {QStringLiteral("reply"), reply},
                       {QStringLiteral("answers"), answers}, {QStringLiteral("match"), match}});
    }

    // As scriptBooking(), each booking taking the next of the replies (the
    // last one repeating); a refused booking takes no answer.
    void scriptBookingReplies(int id, const QVariantList& replies, const QVariantList& answers = {},
                              const QVariantMap& match = {}) const
    {
        control(9001, {{QStringLiteral("event"), id}, {QStringLiteral("replies"), replies},
                       {QStringLiteral("answers"), answers}, {QStringLiteral("match"), match}});
    }

    // Delivers the map to the subscribers of the id; returns once delivered.
    void fire(int id, const QVariantMap& map) const
    {
        control(9002, {{QStringLiteral("event"), id}, {QStringLiteral("map"), map}});
    }
    // As fire(), the subscribers getting the context (as messages() reports
    // a booking's) instead of their own.
    void fireWithContext(int id, const QVariantMap& map, quint64 context) const
    {
        control(9002, {{QStringLiteral("event"), id}, {QStringLiteral("map"), map},
                       {QStringLiteral("context"), context}});
    }

    // While on, every request booking is recorded and then waits for its
    // reply until this is turned off or the module reset.
    void holdReplies(bool on) const { control(9006, {{QStringLiteral("hold"), on}}); }

    // Waits for every answer with a delay to be given; how many were.
    int settle() const { return control(9003).value(QStringLiteral("answered")).toInt(); }

    // The messages the module received since the last call.
    QVariantList messages() const { return control(9004).value(QStringLiteral("messages")).toList(); }

    // The inputs of the bookings of the event received since the last look
    // at the record, in order.
    QList<QVariantMap> bookingInputs(int event) const
    {
        QList<QVariantMap> inputs;
        for (const QVariant& message : messages()) {
            if (message.toMap().value(QStringLiteral("event")).toInt() == event)
                inputs.append(message.toMap().value(QStringLiteral("input")).toMap());
        }
        return inputs;
    }

    // Settles, answers held bookings with rc -1 and forgets every script,
    // message and subscription.
    void reset() const { control(9005); }

    // A booking's answer as the module delivers it, after the delay.
    static QVariantMap answerOf(const QVariantMap& map, int delayMs = 0)
    {
        return {{QStringLiteral("answer"), map}, {QStringLiteral("delay_ms"), delayMs}};
    }
    // A booking's answers, in order on one callback, after the delay; then,
    // as the network-storage module does, the end of the stream.
    static QVariantMap streamOf(const QVariantList& maps, int delayMs = 0)
    {
        return {{QStringLiteral("sequence"), maps}, {QStringLiteral("delay_ms"), delayMs},
                {QStringLiteral("end_stream"), true}};
    }
    // A booking's answer that never comes until the reset or teardown.
    static QVariantMap hold() { return {{QStringLiteral("hold"), true}}; }

private:
    tesk::Extension::ExtensionManager* m_target;
    QString m_module;
};

// The control messages of a scripted module whose manager this owns.
class EkmScripts : public EkmControl
{
public:
    explicit EkmScripts(std::unique_ptr<tesk::Extension::ExtensionManager> extensions)
        : EkmControl(extensions.get())
        , manager(std::move(extensions))
    {
    }

    std::unique_ptr<tesk::Extension::ExtensionManager> manager;
};

// The fake engine-kernel module (fakeekmmodule.cpp) behind a real extension
// manager; forgets every script, message and subscription when made and when
// gone, and tears the module down, so no answer outlives a test.
class FakeEkm : public EkmScripts
{
public:
    FakeEkm()
        : EkmScripts(std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{tesk::ekm::moduleName()},
                                                                         QStringLiteral(FAKE_EKM_DIR)))
    {
        manager->init({});
        reset();
    }
    ~FakeEkm()
    {
        reset();
        manager->deinit();
    }
};

// A map as "key (type): value" lines, nested maps indented: two maps read
// the same only when their keys, types and values agree.
inline QStringList describe(const QVariantMap& map, const QString& indent = QString())
{
    QStringList lines;
    for (auto entry = map.cbegin(); entry != map.cend(); ++entry) {
        const QVariant& value = entry.value();
        const QString head = QStringLiteral("%1%2 (%3)").arg(indent, entry.key(), QLatin1String(value.typeName()));
        if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
            lines << head + QLatin1Char(':');
            lines << describe(value.toMap(), indent + QStringLiteral("  "));
        } else if (value.metaType() == QMetaType::fromType<QStringList>()) {
            lines << QStringLiteral("%1: %2").arg(head, value.toStringList().join(QLatin1Char('|')));
        } else {
            lines << QStringLiteral("%1: %2").arg(head, value.toString());
        }
    }
    return lines;
}

} // namespace ekmtest
