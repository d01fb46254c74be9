#pragma once

#include "core/config/coreconfigcallers.h"
#include "core/shippedroutestestsupport.h"

#include "common/foundation/globalasset.h"
#include "rest/backend/backendtestsupport.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The configuration package routes as a client meets them: Debian's nginx on
// loopback in front of the shipped definitions, the core's own configuration
// store on the suite's test database, with a data directory of the test's
// own, and two canned callers: ADMIN ("maintain" read and write) and READER
// ("maintain" read).
namespace packageroutetest {

inline const QString ADMIN = QStringLiteral("a1");
inline const QString READER = QStringLiteral("b2");

inline std::string compact(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact).toStdString();
}

template <typename Suite>
class PackageRouteFixture : public testsupport::DbpgSuite<Suite>
{
protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(this->setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        asset.setCoreMode(tesk::NORMAL);
        services.add<tesk::GlobalAsset>(&asset);
        ASSERT_EQ(core.start(this->manager, this->setup, services), QString());
        loader = coretest::dataDirectoryLoader(core.iniFiles, core.dataDirectory.path());
        services.add(loader.get());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        core.callers.add(ADMIN, QStringLiteral("admin"), {{"maintain", readWrite}});
        core.callers.add(READER, QStringLiteral("reader"), {{"maintain", QStringList{QStringLiteral("read")}}});
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override { EXPECT_TRUE(served.finish(this->HasFailure())); }

    QStringList leftInImex() const
    {
        return QDir(core.dataDirectory.filePath(QStringLiteral("imex")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

} // namespace packageroutetest
