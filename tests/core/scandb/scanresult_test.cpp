/*
 * Pins down the value behaviour of a scan result: its defaults, what a move leaves behind, and its
 * debug text, along with the calculation of the wait time. The move and debug tests start from the
 * same filled result, so its values must agree with the numbers and texts expected here. Two
 * helpers check the state of a moved-from result, once after construction and once after
 * assignment.
 */
#include "core/scandb/scanresult.h"

#include "scantestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <utility>

using tesk::Verdict;
using tesk::core::ScanResult;

namespace {

// Moving copies the numbers, so the source must still hold the filled values, including the
// negative duration.
void expectNumbersOfFilled(const ScanResult& result)
{
    EXPECT_EQ(result.resultId, 77u);
    EXPECT_EQ(result.requestId, 12u);
    EXPECT_EQ(result.verdict, Verdict::Infected);
    EXPECT_EQ(result.scanDuration, -5);
    EXPECT_EQ(result.engineDbTimeStamp, 1700000000000u);
    EXPECT_EQ(result.waitTime, 33);
}

// Location is in this list although its default is "local": a moved-from result has an empty
// location and does not return to its defaults.
void expectTextsEmpty(const ScanResult& result)
{
    for (const QString* text : {&result.location, &result.scanDescription, &result.engineId, &result.engineName,
                                &result.engineVersion, &result.engineParameters, &result.engineDbVersion})
        EXPECT_TRUE(text->isEmpty()) << text->toStdString();
}

} // namespace

TEST(ScanResultTest, ADefaultResultIsInProgressAndLocal)
{
    const ScanResult result;
    EXPECT_EQ(result.verdict, Verdict::InProgress);
    EXPECT_EQ(result.location, QStringLiteral("local"));
    EXPECT_EQ(result.resultId, 0u);
    EXPECT_EQ(result.requestId, 0u);
    EXPECT_EQ(result.scanDuration, 0);
    EXPECT_EQ(result.engineDbTimeStamp, 0u);
    EXPECT_EQ(result.waitTime, 0);
    // Location is left out here because it is the one text with a non-empty default.
    for (const QString* text : {&result.scanDescription, &result.engineId, &result.engineName, &result.engineVersion,
                                &result.engineParameters, &result.engineDbVersion})
        EXPECT_TRUE(text->isEmpty());
}

TEST(ScanResultTest, AMoveTakesTheTextsAndLeavesTheNumbers)
{
    ScanResult constructedFrom = testsupport::filledScanResult();
    const ScanResult constructed(std::move(constructedFrom));
    // Reading the source after the move is intended, since its state is part of what is tested.
    expectTextsEmpty(constructedFrom);
    expectNumbersOfFilled(constructedFrom);
    EXPECT_EQ(constructed.engineName, QStringLiteral("Engine One"));
    EXPECT_EQ(constructed.location, QStringLiteral("Nimbra"));

    ScanResult assignedFrom = testsupport::filledScanResult();
    // The target starts with location "local" and zero numbers. An assignment that merely swapped
    // the two would hand these to the source and fail both checks below.
    ScanResult assigned;
    assigned = std::move(assignedFrom);
    expectTextsEmpty(assignedFrom);
    expectNumbersOfFilled(assignedFrom);
    EXPECT_EQ(assigned.scanDescription, QStringLiteral("EICAR-Test"));
}

TEST(ScanResultTest, TheWaitTimeIsTheRestOfTheAnswerTimeAndNeverNegative)
{
    // The wait is elapsed minus scan duration, floored at zero: 500 - 200 gives 300, while 100 -
    // 200 would be -100 and becomes 0.
    const struct
    {
        qint64 elapsed;
        qint64 scanDuration;
        qint64 waitTime;
    } cases[] = {
        {500, 200, 300},
        {200, 200, 0},
        {100, 200, 0}, // the engine reported more than the answer took
        {100, 0, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::core::answerWaitTime(c.elapsed, c.scanDuration), c.waitTime) << c.elapsed << " " << c.scanDuration;
}

TEST(ScanResultTest, TheDebugTextListsElevenFieldsInOrderWithoutIdOrWaitTime)
{
    // Each field carries its own leading comma, even the first. The verdict appears as its number,
    // and the quotes inside the engine parameters appear without escapes.
    const QStringList fields = {
        QStringLiteral(", r.engineName='Engine One'"),
        QStringLiteral(", r.engineId='eng_1'"),
        QStringLiteral(", r.scanDescription='EICAR-Test'"),
        QStringLiteral(", r.verdict='1'"),
        QStringLiteral(", r.scanDuration='-5'"),
        QStringLiteral(", r.engineVersion='1.2'"),
        QStringLiteral(", r.engineDbVersion='db7'"),
        QStringLiteral(", r.engineDbTimeStamp='1700000000000'"),
        QStringLiteral(", r.engineParameters='{\"deep\":true}'"),
        QStringLiteral(", r.requestId='12'"),
        QStringLiteral(", r.location='Nimbra'"),
    };

    QString unspaced;
    // The temporary stream ends with this statement, so the string is complete before it is
    // compared.
    QDebug(&unspaced).nospace() << testsupport::filledScanResult();
    EXPECT_EQ(unspaced, QString(QStringLiteral("ScanResult(\n") + fields.join(u'\n') + QStringLiteral("\n)\n")));

    // Every item, the line breaks too, gets the stream's blank.
    QString spaced;
    // The operator has to keep the spacing the caller chose. Each field must also be streamed as
    // one item, because separate pieces would put blanks around the value inside its quotes.
    QDebug(&spaced) << testsupport::filledScanResult();
    EXPECT_EQ(spaced, QString(QStringLiteral("ScanResult( \n ") + fields.join(QStringLiteral(" \n "))
                              + QStringLiteral(" \n ) \n ")));
}
