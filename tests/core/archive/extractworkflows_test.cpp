// The shipped definition of an archive's extraction, walked over its
// transitions: once a child workflow exists, every way the run can go
// waits for the children and then decides the archive.

#include "core/coreworkflows.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace extractworkflows_test {

namespace {

const QString EXTRACT_DEFINITION = QStringLiteral(":/workflows/filescan_extract.workflow");
// The block that makes a child, the one that waits for all of them, and the
// one that decides the archive.
const QString MAKES_CHILD = QStringLiteral("HandleExtractedFile");
const QString WAITS_FOR_ALL = QStringLiteral("WaitAndHandleAllExtractedFile");
const QString DECIDES = QStringLiteral("FinalizeExtract");

// Where a run may go after each block: every target of its transitions,
// and the end ("") where no transition matches and "default" is missing, or
// the block fails and "error" is missing.
using Graph = QMap<QString, QStringList>;

struct Definition
{
    Graph next;
    QMap<QString, QString> types;
};

Definition definitionOf(const QVariantMap& workflow)
{
    Definition definition;
    const QVariantMap blocks = workflow.value(QStringLiteral("blocks")).toMap();
    for (auto it = blocks.cbegin(); it != blocks.cend(); ++it) {
        const QVariantMap block = it.value().toMap();
        const QVariantMap transitions = block.value(QStringLiteral("transition")).toMap();
        QStringList targets;
        for (const QVariant& target : transitions)
            targets << target.toString();
        for (const char* fallback : {"default", "error"}) {
            if (!transitions.contains(QLatin1String(fallback)))
                targets << QString();
        }
        definition.next.insert(it.key(), targets);
        definition.types.insert(it.key(), block.value(QStringLiteral("type")).toString());
    }
    return definition;
}

QVariantMap shipped(const QString& path)
{
    tesk::core::initCoreWorkflows();
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// The blocks, reachable from the blocks of type "from", from which a run can
// end, or loop for ever, without passing a block of type "goal"; each
// named with why. Empty when every way from "from" passes "goal".
QStringList waysAround(const Definition& definition, const QString& from, const QString& goal)
{
    QSet<QString> reached;
    QStringList pending;
    for (auto it = definition.types.cbegin(); it != definition.types.cend(); ++it) {
        if (it.value() == from)
            pending << it.key();
    }
    while (!pending.isEmpty()) {
        const QString id = pending.takeLast();
        if (reached.contains(id) || definition.types.value(id) == goal)
            continue;
        reached.insert(id);
        for (const QString& target : definition.next.value(id))
            pending << target;
    }

    QStringList around;
    // A run can end there.
    for (const QString& id : reached) {
        if (id.isEmpty() || !definition.types.contains(id))
            around << QStringLiteral("%1 ends the run").arg(id.isEmpty() ? QStringLiteral("a block") : id);
    }
    // Blocks from which the goal cannot be reached go round for ever.
    QSet<QString> leadToGoal;
    for (bool grew = true; grew;) {
        grew = false;
        for (const QString& id : reached) {
            if (leadToGoal.contains(id))
                continue;
            for (const QString& target : definition.next.value(id)) {
                if (definition.types.value(target) == goal || leadToGoal.contains(target)) {
                    leadToGoal.insert(id);
                    grew = true;
                    break;
                }
            }
        }
    }
    for (const QString& id : reached) {
        if (!id.isEmpty() && definition.types.contains(id) && !leadToGoal.contains(id))
            around << QStringLiteral("%1 never reaches %2").arg(id, goal);
    }
    around.sort();
    return around;
}

TEST(ExtractWorkflowsTest, EveryWayOnFromAChildWaitsForAllChildrenAndThenDecidesTheArchive)
{
    const Definition definition = definitionOf(shipped(EXTRACT_DEFINITION));
    ASSERT_TRUE(definition.types.values().contains(MAKES_CHILD));
    ASSERT_TRUE(definition.types.values().contains(WAITS_FOR_ALL));
    EXPECT_EQ(waysAround(definition, MAKES_CHILD, WAITS_FOR_ALL), QStringList());
    EXPECT_EQ(waysAround(definition, WAITS_FOR_ALL, DECIDES), QStringList());
}

// The walk finds the faults it is there for.
TEST(ExtractWorkflowsTest, TheWalkNamesAWayThatEndsOrLoopsWithoutWaiting)
{
    struct Case
    {
        const char* what;
        QByteArray blocks;
        QStringList around;
    };
    const Case cases[] = {
        {"every way waits",
         R"({"entry": {"type": "HandleExtractedFile", "transition": {"default": "collect", "error": "wait"}},
             "collect": {"type": "HandleCompletedExtractedFile",
                         "transition": {"%r% === 0": "entry", "default": "wait", "error": "wait"}},
             "wait": {"type": "WaitAndHandleAllExtractedFile", "transition": {}}})",
         {}},
        {"a failure ends the run",
         R"({"entry": {"type": "HandleExtractedFile", "transition": {"default": "collect", "error": "wait"}},
             "collect": {"type": "HandleCompletedExtractedFile", "transition": {"default": "wait"}},
             "wait": {"type": "WaitAndHandleAllExtractedFile", "transition": {}}})",
         {"a block ends the run"}},
        {"no default",
         R"({"entry": {"type": "HandleExtractedFile", "transition": {"%r% === 0": "wait", "error": "wait"}},
             "wait": {"type": "WaitAndHandleAllExtractedFile", "transition": {}}})",
         {"a block ends the run"}},
        {"a loop without a way out",
         R"({"entry": {"type": "HandleExtractedFile", "transition": {"default": "collect", "error": "collect"}},
             "collect": {"type": "HandleCompletedExtractedFile", "transition": {"default": "entry", "error": "entry"}},
             "wait": {"type": "WaitAndHandleAllExtractedFile", "transition": {}}})",
         {"collect never reaches WaitAndHandleAllExtractedFile", "entry never reaches WaitAndHandleAllExtractedFile"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QVariantMap blocks = QJsonDocument::fromJson(c.blocks).object().toVariantMap();
        ASSERT_FALSE(blocks.isEmpty());
        EXPECT_EQ(waysAround(definitionOf({{QStringLiteral("blocks"), blocks}}), MAKES_CHILD, WAITS_FOR_ALL), c.around);
    }
}

} // namespace

} // namespace extractworkflows_test
