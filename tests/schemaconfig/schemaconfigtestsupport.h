/*
 * Supplies JSON fixtures and an upgrade chain whose run can be read from its result. Each step
 * adds its own mark to the document it passes on, so the "trail" shows which steps ran and in what
 * order.
 */
#pragma once

#include "rest/entitytestsupport.h"
#include "schemaconfig/schemaconfigupgrader.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

namespace testsupport {

// The JSON text as a variant: fixtures read as the documents they stand for.
inline QVariant fromJson(const char* json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    // A non-fatal check: a malformed fixture fails the test, which then goes on with an invalid
    // variant.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.toVariant();
}

// A step that appends "<from>><to>" to the document's "trail" and counts its
// own destruction.
class RecordingStep : public tesk::schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    // `destroyed` is borrowed and written in the destructor, so the counter must outlive the step.
    RecordingStep(double from, double to, int* destroyed = nullptr)
        : m_from(from)
        , m_to(to)
        , m_destroyed(destroyed)
    {
    }
    ~RecordingStep() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }
    double getFromVersion() const override { return m_from; }
    double getToVersion() const override { return m_to; }
    QVariantMap upgrade(QVariantMap values) override
    {
        QStringList trail = values.value(QStringLiteral("trail")).toStringList();
        // Numbers print in their shortest form, so the step from 5 to 5.1 adds "5>5.1".
        trail.append(QStringLiteral("%1>%2").arg(m_from).arg(m_to));
        values.insert(QStringLiteral("trail"), trail);
        return values;
    }

private:
    double m_from;
    double m_to;
    int* m_destroyed;
};

// The chain 1 -> 2 -> 5 -> 5.1.
inline tesk::schemaconfig::SchemaConfigUpgrader* recordingChain(int* destroyed = nullptr)
{
    // The caller owns the chain, and the chain deletes the steps.
    return new tesk::schemaconfig::SchemaConfigUpgrader(
        {new RecordingStep(1, 2, destroyed), new RecordingStep(2, 5, destroyed), new RecordingStep(5, 5.1, destroyed)});
}

} // namespace testsupport
