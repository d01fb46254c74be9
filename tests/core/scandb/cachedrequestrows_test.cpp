#include "core/scandb/scandb_p.h"

#include "cachedrequesttestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::Verdict;
using tesk::core::ScanRequest;
using namespace tesk::core::scanrows;

namespace {

// One expected argument: its value and the width it travels in. The module
// range-checks each argument for its column; a value of the wrong width
// (a verdict cut to 8 bits, an id cut to 32) would still be accepted.
struct Argument
{
    int position; // 1-based, as the command numbers its parameters
    QVariant value;
};

QString described(const QVariant& value)
{
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(value.typeName()), value.toString());
}

void expectArguments(const QVariantList& actual, const QList<Argument>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (const Argument& argument : expected) {
        const QVariant& got = actual.at(argument.position - 1);
        EXPECT_EQ(described(got), described(argument.value)) << "argument " << argument.position;
    }
}

QString text(const char* value)
{
    return QString::fromUtf8(value);
}

// Integers below 32 bits travel as int, whatever their own width.
QVariant small(int value)
{
    return QVariant(value);
}

QVariantList rowOf(int columns)
{
    QVariantList row;
    for (int i = 0; i < columns; ++i)
        row.append(QVariant());
    return row;
}

} // namespace

TEST(CachedRequestRowsTest, TheInsertSendsTheFortyValuesOfTheRequestAtTheirWidths)
{
    const ScanRequest request = testsupport::filledCachedRequest();
    expectArguments(cachedRequestInsertArguments(300, request),
                    {
                        {1, small(300)},
                        {2, QVariant(quint64(5000000001))},
                        {3, text("extracted")},
                        {4, text("agent/1")},
                        {5, text("d-fixture")},
                        {6, QVariant(quint64(1700000000101))},
                        {7, QVariant(quint64(1700000000102))},
                        {8, text("10.1.1.1")},
                        {9, QVariant(quint32(4000000001u))},
                        {10, QVariant(quint32(4000000002u))},
                        {11, text("md5-value")},
                        {12, text("sha1-value")},
                        {13, text("sha256-value")},
                        {14, text("inner.zip")},
                        {15, QVariant(quint64(5000000000))},
                        {16, text("wf")},
                        {17, text(R"({"m":1})")},
                        {18, small(1)},
                        {19, text("user data")},
                        {20, small(0)},
                        {21, text("https://callback.test/1")},
                        {22, QVariant(quint32(7))},
                        {23, QVariant(quint32(8))},
                        {24, text("https://callback.test/2")},
                        {25, QVariant(quint32(9))},
                        {26, QVariant(quint32(10))},
                        {27, text("d-parent")},
                        {28, small(13)},
                        {29, small(14)},
                        {30, QVariant(qint64(5000000003))},
                        {31, small(1)},
                        {32, text("https://files.test/a.zip")},
                        {33, text("no error")},
                        {34, QVariant(quint64(5000000002))},
                        {35, text("File process")},
                        {36, text("[0]")},
                        {37, QVariant(quint64(1700000000105))},
                        {38, QVariant(qint64(106))},
                        {39, text(R"([{"signer":"Acme"}])")},
                        {40, text(R"({"eng":{"ms":5}})")},
                    });
}

TEST(CachedRequestRowsTest, TheUpdateSendsTheThirtyNineChangingValuesWithVerdictsAt16Bits)
{
    const ScanRequest request = testsupport::filledCachedRequest();
    expectArguments(cachedRequestUpdateArguments(300, request),
                    {
                        {1, small(300)},
                        {2, text("d-fixture")},
                        {3, QVariant(quint64(1700000000102))},
                        {4, QVariant(qint64(103))},
                        {5, small(1003)},
                        {6, small(0)},
                        {7, text("[1003]")},
                        {8, QVariant(qint64(104))},
                        {9, text("Quarantine")},
                        {10, text("Sanitize")},
                        {11, text(R"({"e":1})")},
                        {12, text(R"({"v":1})")},
                        {13, text(R"({"s":1})")},
                        {14, text(R"({"d":1})")},
                        {15, text(R"({"y":1})")},
                        {16, text(R"({"m":1})")},
                        {17, text("user data")},
                        {18, small(0)},
                        {19, text("https://callback.test/1")},
                        {20, QVariant(quint32(7))},
                        {21, QVariant(quint32(8))},
                        {22, text("https://callback.test/2")},
                        {23, QVariant(quint32(9))},
                        {24, QVariant(quint32(10))},
                        {25, text("d-parent")},
                        {26, QVariant(quint64(11))},
                        {27, small(13)},
                        {28, small(14)},
                        {29, QVariant(qint64(5000000003))},
                        {30, small(1)},
                        {31, text("https://files.test/a.zip")},
                        {32, text("no error")},
                        {33, QVariant(quint64(15))},
                        {34, QVariant(quint64(5000000002))},
                        {35, text(R"([{"description":"slow","severity":"low"}])")},
                        {36, text(R"({"c":1})")},
                        // In Progress travels unchanged.
                        {37, small(255)},
                        {38, text(R"([{"signer":"Acme"}])")},
                        {39, text(R"({"eng":{"ms":5}})")},
                    });
}

TEST(CachedRequestRowsTest, TheDownloadUpdateSendsTwelveValuesAddressedByRequestId)
{
    const ScanRequest request = testsupport::filledCachedRequest();
    expectArguments(cacheOnFileDownloadedArguments(300, request),
                    {
                        {1, small(300)},
                        {2, QVariant(quint64(5000000001))},
                        {3, QVariant(quint64(5000000000))},
                        {4, text("md5-value")},
                        {5, text("sha1-value")},
                        {6, text("sha256-value")},
                        {7, small(1003)},
                        {8, small(1)},
                        {9, text("no error")},
                        {10, QVariant(quint64(1700000000101))},
                        {11, QVariant(qint64(106))},
                        {12, QVariant(quint64(1700000000102))},
                    });
}

TEST(CachedRequestRowsTest, AShortRowReadsItsMissingColumnsAsZeroFalseOrEmpty)
{
    QVariantList row = rowOf(8);
    row[0] = qulonglong(5000000001);
    row[3] = QStringLiteral("d-short");
    row[7] = 1003;
    const auto request = fillCachedRequest(row);

    EXPECT_EQ(request->requestId, 5000000001u);
    EXPECT_EQ(request->dataId, QStringLiteral("d-short"));
    EXPECT_EQ(request->verdict, Verdict(1003));
    // Unlike the scan rows, no column keeps an unfinished -1 or a "{}".
    EXPECT_EQ(request->duration, 0);
    EXPECT_EQ(request->scanDuration, 0);
    EXPECT_EQ(request->hashTime, 0);
    EXPECT_FALSE(request->blocked);
    EXPECT_FALSE(request->open);
    EXPECT_EQ(request->filetypeDetails, QString());
    EXPECT_EQ(request->metadata, QString());
    EXPECT_EQ(request->currentAvVerdict, Verdict::NoThreatDetected);
    EXPECT_EQ(request->instanceId, 0);
    EXPECT_TRUE(request->issues.isEmpty() && request->signerInfos.isEmpty() && request->engineStat.isEmpty());
    // Not in the row at all.
    EXPECT_EQ(request->instanceName, QString());
    EXPECT_TRUE(request->notSupportedSanitization);
}

TEST(CachedRequestRowsTest, IssuesAndSignersComeFromJsonArraysOfColumns47And57)
{
    const QVariantMap signer{{QStringLiteral("signer"), QStringLiteral("Acme")}};
    const struct
    {
        QVariant column;
        QVariantList list;
    } cases[] = {
        {QString(), {}},
        {QStringLiteral(R"([{"signer":"Acme"}])"), {signer}},
        {QStringLiteral(R"({"signer":"Acme"})"), {}},
        {QStringLiteral("not json"), {}},
        {QVariant(), {}},
    };
    for (const auto& c : cases) {
        QVariantList row = rowOf(60);
        row[47] = c.column;
        row[57] = c.column;
        const auto request = fillCachedRequest(row);
        EXPECT_EQ(request->issues, c.list) << c.column.toString().toStdString();
        EXPECT_EQ(request->signerInfos, c.list) << c.column.toString().toStdString();
    }
}

TEST(CachedRequestRowsTest, SixteenBitColumnsKeepTheirFullWidth)
{
    QVariantList row = rowOf(60);
    row[7] = 1003;
    row[54] = 255;
    row[58] = 300;
    const auto request = fillCachedRequest(row);
    EXPECT_EQ(request->verdict, Verdict(1003));
    EXPECT_EQ(request->currentAvVerdict, Verdict::InProgress);
    EXPECT_EQ(request->instanceId, 300);
}
