#include "core/export/cybox2_1converter.h"
#include "core/export/stix1_1converter.h"
#include "core/export/stix1_2converter.h"

#include "exportxmltestsupport.h"

#include "rest/configdb.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace stixconverter_test {

namespace {

using exporttest::BufferWriter;
using tesk::core::ScanRequest;

enum class Version { V1_1, V1_2 };

struct PackageOptions
{
    Version version = Version::V1_1;
    bool withCybox = true;
    bool withInstanceName = false;
    tesk::rest::ConfigDb* configDb = nullptr;
    // Replaces the time-dependent package id when not empty.
    QString fixedId;
};

// A whole package of the requests, written in the driver's calling order.
QByteArray packageOf(const QList<ScanRequest>& requests, const PackageOptions& options = {})
{
    BufferWriter out;
    std::unique_ptr<tesk::core::CyboxConverter> cybox;
    if (options.withCybox)
        cybox = std::make_unique<tesk::core::Cybox2_1Converter>(&out.writer);
    std::unique_ptr<tesk::core::StixConverter> stix;
    if (options.version == Version::V1_1)
        stix = std::make_unique<tesk::core::Stix1_1Converter>(&out.writer, cybox.get(), options.configDb,
                                                              options.withInstanceName);
    else
        stix = std::make_unique<tesk::core::Stix1_2Converter>(&out.writer, cybox.get(), options.configDb,
                                                              options.withInstanceName);
    if (!options.fixedId.isEmpty())
        stix->getPackageAttributes().insert(QStringLiteral("id"), options.fixedId);
    stix->stixPackageOpenTag();
    stix->stixIndicatorsOpenTag();
    for (const ScanRequest& request : requests)
        stix->indicatorFromScanRequest(request);
    stix->stixIndicatorsCloseTag();
    stix->stixTTPsOpenTag();
    for (const ScanRequest& request : requests)
        stix->ttpFromScanRequest(request);
    stix->stixTTPsCloseTag();
    stix->stixPackageCloseTag();
    return out.buffer.data();
}

// The scan objects of the TTP descriptions, as a reader returns them.
QList<QJsonObject> scansOf(const QByteArray& document)
{
    QList<QJsonObject> scans;
    for (const QString& text : exporttest::elementTexts(document, QStringLiteral("ttp:Description")))
        scans.append(QJsonDocument::fromJson(text.toUtf8()).object().value("scans").toArray().at(0).toObject());
    return scans;
}

const QString PACKAGE_NAMESPACES = QStringLiteral(
    R"(xmlns:FileObj="http://cybox.mitre.org/objects#FileObject-2" xmlns:cybox="http://cybox.mitre.org/cybox-2" )"
    R"(xmlns:cyboxCommon="http://cybox.mitre.org/common-2" xmlns:cyboxVocabs="http://cybox.mitre.org/default_vocabularies-2" )"
    R"(xmlns:example="http://example.com" xmlns:indicator="http://stix.mitre.org/Indicator-2" )"
    R"(xmlns:stix="http://stix.mitre.org/stix-1" xmlns:stixCommon="http://stix.mitre.org/common-1" )"
    R"(xmlns:stixVocabs="http://stix.mitre.org/default_vocabularies-1" xmlns:ttp="http://stix.mitre.org/TTP-1" )"
    R"(xmlns:vantrel="https://quillon.invalid/stix" xmlns:xs="http://www.w3.org/2001/XMLSchema" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")");

TEST(StixConverter, AnExportOfNoRequestsIsThePackageWithItsFifteenAttributesAndTwoEmptyWrappers)
{
    const QByteArray document = packageOf({}, {Version::V1_2, true, false, nullptr, QStringLiteral("ID")});
    EXPECT_EQ(QString::fromUtf8(document),
              QString(QStringLiteral("\n<stix:STIX_Package id=\"ID\" version=\"1.2\" ") + PACKAGE_NAMESPACES
                      + QStringLiteral(">\n <stix:Indicators/>\n <stix:TTPs/>\n</stix:STIX_Package>")));
    EXPECT_EQ(exporttest::xmllintErrors(document), QString());
}

TEST(StixConverter, ThePackageIdIsTheConstructionTimeWithUnderscoresBetweenItsTimeParts)
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString id = exporttest::attributeValues(packageOf({}), QStringLiteral("stix:STIX_Package"),
                                                   QStringLiteral("id"))
                           .value(0);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral(R"(^vantrel:Indicators-(\d{4}-\d\d-\d\dT\d\d)_(\d\d)_(\d\d\.\d{3})Z$)"))
            .match(id);
    ASSERT_TRUE(match.hasMatch()) << id.toStdString();
    const QDateTime at = QDateTime::fromString(
        match.captured(1) + ':' + match.captured(2) + ':' + match.captured(3) + 'Z', Qt::ISODateWithMs);
    ASSERT_TRUE(at.isValid());
    EXPECT_GE(at.toMSecsSinceEpoch(), before);
    EXPECT_LE(at.toMSecsSinceEpoch(), after);
}

TEST(StixConverter, VersionsDifferOnlyInTheVersionAttributeAndThePackageId)
{
    const QList<ScanRequest> requests{exporttest::sampleRequest(QStringLiteral("one")),
                                      exporttest::sampleRequest(QStringLiteral("two"))};
    const QByteArray v11 = packageOf(requests, {Version::V1_1, true, false, nullptr, {}});
    const QByteArray v12 = packageOf(requests, {Version::V1_2, true, false, nullptr, {}});
    EXPECT_EQ(exporttest::attributeValues(v11, "stix:STIX_Package", "version"), QStringList{"1.1"});
    EXPECT_EQ(exporttest::attributeValues(v12, "stix:STIX_Package", "version"), QStringList{"1.2"});
    const auto neutral = [](QByteArray document) {
        return QString::fromUtf8(document)
            .replace(QRegularExpression(QStringLiteral(R"(^\n<stix:STIX_Package id="[^"]*" version="1\.[12]")")),
                     QStringLiteral("<stix:STIX_Package"));
    };
    EXPECT_EQ(neutral(v11), neutral(v12));
    EXPECT_NE(neutral(v11), QString::fromUtf8(v11));
}

TEST(StixConverter, AnIndicatorLinksTheObservableAndTheTtpOfItsRequest)
{
    ScanRequest request = exporttest::sampleRequest(QStringLiteral("f00d"));
    request.receiveDataTimestamp = 0;
    const QByteArray document = packageOf({request}, {Version::V1_1, true, false, nullptr, QStringLiteral("ID")});
    const QString text = QString::fromUtf8(document);
    const QString indicator = QStringLiteral(R"( <stix:Indicators>
  <stix:Indicator id="vantrel:indicator-dataid-f00d" xsi:type="indicator:IndicatorType" timestamp="1970-01-01T00:00:00.000Z">
   <indicator:Title>File hash for malware</indicator:Title>
   <indicator:Type xsi:type="stixVocabs:IndicatorTypeVocab-1.0">File Hash Watchlist</indicator:Type>
   <indicator:Observable id="vantrel:obesrvable-dataid-f00d">
    <cybox:Object id="vantrel:cyboxObject-dataid-f00d">)");
    EXPECT_TRUE(text.contains(indicator)) << text.toStdString();
    const QString linkAndTtp = QStringLiteral(R"(    </cybox:Object>
   </indicator:Observable>
   <indicator:Indicated_TTP>
    <stixCommon:TTP idref="vantrel:ttp-dataid-f00d"/>
   </indicator:Indicated_TTP>
  </stix:Indicator>
 </stix:Indicators>
 <stix:TTPs>
  <stix:TTP id="vantrel:ttp-dataid-f00d" xsi:type="ttp:TTPType" timestamp="1970-01-01T00:00:00.000Z">
   <ttp:Behavior>
    <ttp:Malware>
     <ttp:Malware_Instance id="vantrel:malware-dataid-f00d">
      <ttp:Description>{)");
    EXPECT_TRUE(text.contains(linkAndTtp)) << text.toStdString();
    EXPECT_EQ(exporttest::attributeValues(document, "stixCommon:TTP", "idref"),
              exporttest::attributeValues(document, "stix:TTP", "id"));
    EXPECT_TRUE(text.endsWith(QStringLiteral("}\n</ttp:Description>\n     </ttp:Malware_Instance>\n    </ttp:Malware>\n"
                                             "   </ttp:Behavior>\n  </stix:TTP>\n </stix:TTPs>\n</stix:STIX_Package>")))
        << text.toStdString();
}

TEST(StixConverter, ElementTimestampsAreTheReceiveTimeInUtcWithMilliseconds)
{
    const struct
    {
        qint64 received;
        const char* expected;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1700000000123, "2023-11-14T22:13:20.123Z"},
        {951782400007, "2000-02-29T00:00:00.007Z"},
    };
    for (const auto& row : cases) {
        ScanRequest request = exporttest::sampleRequest(QStringLiteral("t"));
        request.receiveDataTimestamp = row.received;
        const QByteArray document = packageOf({request});
        EXPECT_EQ(exporttest::attributeValues(document, "stix:Indicator", "timestamp"), QStringList{row.expected});
        EXPECT_EQ(exporttest::attributeValues(document, "stix:TTP", "timestamp"), QStringList{row.expected});
    }
}

TEST(StixConverter, TheScanObjectHasFourMembersAndTheInstanceNameOnlyWithTheFlag)
{
    const ScanRequest request = exporttest::sampleRequest(QStringLiteral("abc"));
    const QJsonObject without = scansOf(packageOf({request}, {Version::V1_1, true, false, nullptr, {}})).value(0);
    EXPECT_EQ(without.keys(), (QStringList{"data_id", "file_info", "scan_info", "scan_results"}));
    const QJsonObject with = scansOf(packageOf({request}, {Version::V1_1, true, true, nullptr, {}})).value(0);
    EXPECT_EQ(with.keys(), (QStringList{"data_id", "file_info", "instance_name", "scan_info", "scan_results"}));
    EXPECT_EQ(with.value("instance_name"), "core-a");
    EXPECT_EQ(with.value("data_id"), "abc");
    EXPECT_EQ(with.value("file_info").toObject().value("display_name"), "invoice.pdf");
    EXPECT_EQ(with.value("file_info").toObject().value("sha256"), request.sha256);
    EXPECT_EQ(with.value("scan_results").toObject().value("scan_all_result_i"), 1);
    EXPECT_EQ(with.value("scan_results").toObject().value("data_id"), "abc");
}

TEST(StixConverter, VerdictNamesUseTheAllowlistAndBlocklistWording)
{
    ScanRequest request = exporttest::sampleRequest(QStringLiteral("b"));
    request.verdict = tesk::Verdict::Blacklisted;
    EXPECT_EQ(scansOf(packageOf({request})).value(0).value("scan_results").toObject().value("scan_all_result_a"),
              "Blocklisted");
}

TEST(StixConverter, MarkupInScanTextsIsEscapedAndAReaderGetsTheSameCanonicalJson)
{
    ScanRequest request = exporttest::sampleRequest(QStringLiteral("x"));
    request.displayName = QStringLiteral("a<b>&c\"]]>.exe");
    request.source = QStringLiteral("<script>&amp;");
    request.rule = QStringLiteral("r&d <rule>");
    const QByteArray document = packageOf({request});
    EXPECT_EQ(exporttest::xmllintErrors(document), QString());
    EXPECT_TRUE(document.contains("a&lt;b&gt;&amp;c"));
    EXPECT_TRUE(document.contains("&lt;script&gt;&amp;amp;"));
    EXPECT_TRUE(document.contains("r&amp;d &lt;rule&gt;"));
    EXPECT_FALSE(document.contains("<script>"));

    const QStringList descriptions = exporttest::elementTexts(document, QStringLiteral("ttp:Description"));
    ASSERT_EQ(descriptions.size(), 1);
    const QJsonDocument json = QJsonDocument::fromJson(descriptions[0].toUtf8());
    // Indented by four spaces with sorted keys: reading and writing it again changes nothing.
    EXPECT_EQ(descriptions[0], QString::fromUtf8(json.toJson(QJsonDocument::Indented)));
    EXPECT_TRUE(descriptions[0].startsWith(QStringLiteral("{\n    \"scans\": [\n        {\n            \"data_id\": \"x\",\n")))
        << descriptions[0].toStdString();
    const QJsonObject scan = json.object().value("scans").toArray().at(0).toObject();
    EXPECT_EQ(scan.value("file_info").toObject().value("display_name"), request.displayName);
    EXPECT_EQ(scan.value("scan_info").toObject(),
              (QJsonObject{{"source", request.source}, {"rule", request.rule}, {"username", ""}}));
}

TEST(StixConverter, TextsXmlCannotCarryNeverMakeTheDocumentIllFormed)
{
    ScanRequest request = exporttest::sampleRequest(QStringLiteral("id") + QChar(0x1));
    request.displayName = QStringLiteral("bell") + QChar(0x7) + QChar(0xFFFE) + QChar(0xDC00) + QStringLiteral(".txt");
    request.source = QString(QChar(0xFFFF));
    request.rule = QStringLiteral("emoji ") + QString::fromUcs4(U"\U0001F600");
    const QByteArray document = packageOf({request});
    EXPECT_EQ(exporttest::xmllintErrors(document), QString());
    const QJsonObject scan = scansOf(document).value(0);
    EXPECT_EQ(scan.value("scan_info").toObject().value("rule"), request.rule);
    EXPECT_EQ(exporttest::attributeValues(document, "stix:TTP", "id"), QStringList{"vantrel:ttp-dataid-id\uFFFD"});
}

TEST(StixConverter, WithoutACyboxConverterTheTtpsAreWrittenButNoIndicators)
{
    const QByteArray document =
        packageOf({exporttest::sampleRequest(QStringLiteral("a")), exporttest::sampleRequest(QStringLiteral("b"))},
                  {Version::V1_1, false, false, nullptr, {}});
    EXPECT_EQ(exporttest::xmllintErrors(document), QString());
    EXPECT_FALSE(document.contains("stix:Indicator "));
    EXPECT_FALSE(document.contains("xmlns:cybox"));
    EXPECT_TRUE(document.contains("<stix:Indicators/>"));
    EXPECT_EQ(exporttest::attributeValues(document, "stix:TTP", "id"),
              (QStringList{"vantrel:ttp-dataid-a", "vantrel:ttp-dataid-b"}));
}

TEST(StixConverter, TheCyboxDeclarationsAreCopiedOnceAtConstruction)
{
    BufferWriter out;
    tesk::core::Cybox2_1Converter cybox(&out.writer);
    tesk::core::Stix1_1Converter stix(&out.writer, &cybox, nullptr, false);
    EXPECT_EQ(stix.getPackageAttributes().size(), 15);
    EXPECT_EQ(stix.getPackageAttributes().value("xmlns:FileObj"), "http://cybox.mitre.org/objects#FileObject-2");
}

TEST(StixConverter, WithoutAConfigurationStoreOrAUserStoreEveryUserNameIsEmpty)
{
    ScanRequest request = exporttest::sampleRequest(QStringLiteral("u"));
    request.userId = 7;
    tesk::rest::ConfigDb withoutUsers;
    for (tesk::rest::ConfigDb* configDb : {static_cast<tesk::rest::ConfigDb*>(nullptr), &withoutUsers}) {
        const QList<QJsonObject> scans = scansOf(packageOf({request, request}, {Version::V1_2, true, false, configDb, {}}));
        ASSERT_EQ(scans.size(), 2);
        for (const QJsonObject& scan : scans)
            EXPECT_EQ(scan.value("scan_info").toObject().value("username"), "");
    }
}

TEST(StixConverter, AnEmptyDataIdLeavesEachIdentifierAsItsBarePrefix)
{
    const QByteArray document = packageOf({exporttest::sampleRequest(QString())});
    EXPECT_EQ(exporttest::attributeValues(document, "indicator:Observable", "id"),
              QStringList{"vantrel:obesrvable-dataid-"});
    EXPECT_EQ(exporttest::attributeValues(document, "ttp:Malware_Instance", "id"),
              QStringList{"vantrel:malware-dataid-"});
}

} // namespace

} // namespace stixconverter_test
