#pragma once

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "support/redistestserver.h"

#include <QtCore/QStringList>
#include <QtCore/QUuid>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

#include <memory>

namespace cshrdtest {

namespace key = tesk::cshrd::key;
namespace mid = tesk::cshrd::mid;

// Our module loaded from the module folder by a real extension manager; a
// call is one message through the manager. Keys made by key() are unique
// to the object and removed when it goes.
class CshrdClient
{
public:
    CshrdClient()
        : manager(std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{tesk::cshrd::moduleName()},
                                                                      QStringLiteral(QUILLON_MODULE_DIR)))
        , m_prefix(QStringLiteral("test:%1:").arg(QUuid::createUuid().toString(QUuid::Id128)))
    {
    }
    ~CshrdClient()
    {
        if (!m_keys.isEmpty())
            call(mid::DeleteKeys, {{key::keys(), m_keys}});
        manager->deinit();
    }

    // Sets the module up; false (with the failure added) when that throws.
    bool setUp(const QVariantMap& setup)
    {
        try {
            manager->init({{tesk::cshrd::moduleName(), setup}});
            return true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
    }

    QVariantMap call(int method, const QVariantMap& input) const
    {
        QVariantMap answer;
        manager->invoke({{key::module(), tesk::cshrd::moduleName()}, {key::mid(), method}, {key::input(), input}},
                        answer);
        return answer;
    }

    // The answer's "output"."results"; fails the test when "rc" is negative.
    QVariant results(int method, const QVariantMap& input) const
    {
        const QVariantMap answer = call(method, input);
        EXPECT_GE(answer.value(key::rc()).toInt(), 0) << answer.value(key::error()).toString().toStdString();
        return answer.value(key::output()).toMap().value(key::results());
    }

    QString key(const QString& name)
    {
        const QString made = m_prefix + name;
        if (!m_keys.contains(made))
            m_keys.append(made);
        return made;
    }

    std::unique_ptr<tesk::Extension::ExtensionManager> manager;

private:
    const QString m_prefix;
    QStringList m_keys;
};

// The shared test server; null when it could not start (the environment
// reported why).
inline testsupport::RedisTestServer* sharedServer()
{
    testsupport::RedisServers* servers = testsupport::redisServers();
    return servers ? servers->shared.get() : nullptr;
}

} // namespace cshrdtest
