#pragma once

#include "../coreblockrun.h"
#include "../ownscandb.h"

#include "workflow/workflowcontext.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

#include <memory>

namespace childquerytest {

// The caller of a child query as the visibility block leaves it: a user id
// and a "fetch" right list, each absent when invalid.
struct Caller
{
    QVariant userId;
    QVariant fetchRights;

    // A user who may read every user's requests.
    static Caller anyone() { return {quint64(99), QStringList{QStringLiteral("anyone")}}; }

    // Puts the caller into the context and gives the options that refer to
    // it, as a definition does: a missing variable reads as an absent option.
    QVariantMap options(tesk::workflow::WorkflowContext& context) const
    {
        if (userId.isValid())
            context.insert(QStringLiteral("uid"), userId);
        if (fetchRights.isValid())
            context.insert(QStringLiteral("fr"), fetchRights);
        return {{QStringLiteral("user_id"), QStringLiteral("&uid")},
                {QStringLiteral("fetch_right"), QStringLiteral("&fr")}};
    }
};

// Whether the value reads as the JSON text: numbers compare by value
// whatever their width.
inline testing::AssertionResult sameJson(const QVariant& value, const char* json)
{
    const QJsonDocument expected = QJsonDocument::fromJson(json);
    const QJsonDocument actual = QJsonDocument::fromVariant(value);
    if (expected == actual)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual.toJson(QJsonDocument::Compact).toStdString() << "\n  expected "
                                       << expected.toJson(QJsonDocument::Compact).toStdString();
}

// The WARNING and ERROR lines of the workflow category among the captured
// lines.
inline QStringList workflowWarnings(const QList<QString>& lines)
{
    QStringList found;
    for (const QString& line : lines) {
        const bool severe = line.startsWith(QLatin1String("[WARNING]")) || line.startsWith(QLatin1String("[ERROR"));
        if (severe && line.contains(QLatin1String("(core.workflow)")))
            found.append(line);
    }
    return found;
}

// A started scan database as the run's service, and a block of the
// child queries run on it as a definition runs it.
class ChildQueryIT : public testsupport::OwnScanDbIT
{
protected:
    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        registry.add(db.get());
    }

    // A file extracted from the archive of the request id, as the scan road
    // links it.
    static void insertExtracted(quint64 archive, quint64 id, const QString& dataId, const QString& columns,
                                const QString& values)
    {
        insertFile(id, dataId, QStringLiteral("request_type, ") + columns, QStringLiteral("'extracted', ") + values);
        sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                           "VALUES (%1, %2, %3)")
                .arg(OWN)
                .arg(id)
                .arg(archive));
    }

    // Runs the block of the type on the data id (as "rest.params.1") with the
    // query parameters, as the caller; "result" and "err" take its output
    // and its refusal.
    bool run(const QString& type, const QString& dataId, const QVariantMap& query, const Caller& caller)
    {
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &registry;
        QVariantMap options = caller.options(*context);
        context->insert(QStringLiteral("rest.params.1"), dataId);
        options.insert(QStringLiteral("data_id"), QStringLiteral("&rest.params.1"));
        options.insert(QStringLiteral("output"), QStringLiteral("result"));
        options.insert(QStringLiteral("error"), QStringLiteral("err"));
        for (auto it = query.cbegin(); it != query.cend(); ++it) {
            context->insert(QStringLiteral("rest.query.") + it.key(), it.value());
            options.insert(it.key(), QString(QStringLiteral("&rest.query.") + it.key()));
        }
        return coretest::startBlock(type, options, *context);
    }

    QVariant variable(const QString& name) const { return context->m_variables.value(name); }
    bool has(const QString& name) const { return context->m_variables.contains(name); }
    QVariantMap result() const { return variable(QStringLiteral("result")).toMap(); }
    QString error() const { return variable(QStringLiteral("err")).toString(); }
    QVariantList details() const { return result().value(QStringLiteral("details")).toList(); }

    // The member of every listed file, in order.
    QStringList listed(const QString& member = QStringLiteral("data_id")) const
    {
        QStringList values;
        for (const QVariant& file : details())
            values.append(file.toMap().value(member).toString());
        return values;
    }

    std::unique_ptr<tesk::workflow::WorkflowContext> context;
};

} // namespace childquerytest
