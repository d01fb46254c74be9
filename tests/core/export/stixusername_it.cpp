// The user names of exported TTPs as the user store of the real database
// module gives them.

#include "core/export/cybox2_1converter.h"
#include "core/export/stix1_2converter.h"

#include "exportxmltestsupport.h"

#include "support/cannedcallers.h"
#include "support/dbpgmodule.h"
#include "users/userfeature.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

namespace stixusername_it {

namespace {

class StixUserNameIT : public testsupport::DbpgSuite<StixUserNameIT>
{
public:
    static constexpr const char* database = "stixusername_it";
    static constexpr const char* instance = "stix-users";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_user (name, display_name, directory_id, "
                                                  "api_key, settings) VALUES ('a<b&c>', 'Hostile', 1, '', '{}')"));
        users = tesk::workflow::entityStore<tesk::rest::UserFeature>(&callers.store, tesk::rest::USER);
        ASSERT_NE(users, nullptr);
        hostile = users->getUserIdByName(QStringLiteral("LOCAL/a<b&c>"));
        ASSERT_NE(hostile, 0u);
    }

    void TearDown() override { testsupport::clearUserTables(setup); }

    // The "username" of each TTP of a package of these requests.
    QStringList userNamesOf(const QList<tesk::core::ScanRequest>& requests, QByteArray* document = nullptr)
    {
        exporttest::BufferWriter out;
        const tesk::core::Cybox2_1Converter cybox(&out.writer);
        tesk::core::Stix1_2Converter stix(&out.writer, &cybox, &callers.store, false);
        stix.stixPackageOpenTag();
        stix.stixIndicatorsOpenTag();
        stix.stixIndicatorsCloseTag();
        stix.stixTTPsOpenTag();
        for (const auto& request : requests)
            stix.ttpFromScanRequest(request);
        stix.stixTTPsCloseTag();
        stix.stixPackageCloseTag();
        if (document)
            *document = out.buffer.data();
        QStringList names;
        for (const QString& text : exporttest::elementTexts(out.buffer.data(), QStringLiteral("ttp:Description")))
            names.append(QJsonDocument::fromJson(text.toUtf8())
                             .object()["scans"]
                             .toArray()
                             .at(0)["scan_info"]["username"]
                             .toString());
        return names;
    }

    tesk::ServiceRegistry services;
    testsupport::CannedCallers callers;
    tesk::rest::UserFeature* users = nullptr;
    quint64 hostile = 0;
};

TEST_F(StixUserNameIT, EachTtpNamesTheStoredUserAndNobodyForAnUnknownIdOrUserZero)
{
    tesk::core::ScanRequest known = exporttest::sampleRequest(QStringLiteral("k"));
    known.userId = quint32(hostile);
    tesk::core::ScanRequest unknown = exporttest::sampleRequest(QStringLiteral("u"));
    unknown.userId = quint32(hostile + 1000);
    const tesk::core::ScanRequest nobody = exporttest::sampleRequest(QStringLiteral("n"));
    QByteArray document;
    EXPECT_EQ(userNamesOf({known, unknown, nobody}, &document), (QStringList{"LOCAL/a<b&c>", "", ""}));
    EXPECT_EQ(exporttest::xmllintErrors(document), QString());
    EXPECT_TRUE(document.contains("LOCAL/a&lt;b&amp;c&gt;")) << document.toStdString();
}

} // namespace

} // namespace stixusername_it
