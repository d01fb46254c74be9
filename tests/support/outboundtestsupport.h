#pragma once

#include "common/foundation/network/outboundpolicy.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtNetwork/QHostInfo>

#include <initializer_list>
#include <memory>

namespace tesk {

// Opens the policy's resolver to the tests.
class OutboundPolicyTestAccess
{
public:
    static void setResolver(OutboundPolicy& policy, OutboundPolicy::Resolver resolver)
    {
        policy.setResolver(std::move(resolver));
    }
};

} // namespace tesk

namespace testsupport {

// The allow list that opens the tests' loopback servers to a client.
inline QStringList loopbackNetworks()
{
    return {QStringLiteral("127.0.0.0/8"), QStringLiteral("::1")};
}

// A policy that lets the uses reach the tests' loopback servers.
class LoopbackPolicy : public tesk::OutboundPolicy
{
public:
    explicit LoopbackPolicy(std::initializer_list<tesk::OutboundUse> uses = {tesk::OutboundUse::Download,
                                                                             tesk::OutboundUse::Webhook,
                                                                             tesk::OutboundUse::Source})
    {
        for (const tesk::OutboundUse use : uses)
            setAllowList(use, loopbackNetworks());
    }
};

// The names of the tests' address tables: each answers its list of
// look-ups in turn, the last one from then on; any other name goes to the
// system's resolver ("localhost"). Thread-safe; shared by the copies the
// policy keeps.
class ScriptedResolver
{
public:
    ScriptedResolver()
    {
        answer(QStringLiteral("inside.test"), {{QHostAddress(QStringLiteral("127.0.0.1"))}});
        answer(QStringLiteral("public.test"), {{QHostAddress(QStringLiteral("203.0.113.10"))}});
        answer(QStringLiteral("mixed.test"),
               {{QHostAddress(QStringLiteral("203.0.113.11")), QHostAddress(QStringLiteral("10.0.0.1"))}});
        // Outside on the first look-up, loopback on every later one.
        answer(QStringLiteral("rebind.test"),
               {{QHostAddress(QStringLiteral("203.0.113.12"))}, {QHostAddress(QStringLiteral("127.0.0.1"))}});
    }

    void answer(const QString& name, const QList<QList<QHostAddress>>& lookups)
    {
        const QMutexLocker locker(&state->mutex);
        state->answers.insert(name, lookups);
        state->asked.remove(name);
    }

    int lookups(const QString& name) const
    {
        const QMutexLocker locker(&state->mutex);
        return state->asked.value(name);
    }

    void install(tesk::OutboundPolicy& policy) const
    {
        tesk::OutboundPolicyTestAccess::setResolver(policy, [shared = state](const QString& name) {
            {
                const QMutexLocker locker(&shared->mutex);
                const auto it = shared->answers.constFind(name);
                if (it != shared->answers.cend()) {
                    const int index = shared->asked[name]++;
                    return it->value(std::min<qsizetype>(index, it->size() - 1));
                }
            }
            return QHostInfo::fromName(name).addresses();
        });
    }

private:
    struct State
    {
        QMutex mutex;
        QHash<QString, QList<QList<QHostAddress>>> answers;
        QHash<QString, int> asked;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace testsupport
