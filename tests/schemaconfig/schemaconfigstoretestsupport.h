/*
 * Builds a small rule-and-workflow schema with matching values, and a store loaded from them for
 * tests to change. The store reports its saves through a signal; a handler connected here either
 * records the text and its history flag or leaves the save refused. Tests set the number of
 * refusals first, then act on the store and read back what was recorded. One mutex guards the
 * refusal count and both records.
 */
#pragma once

#include "schemaconfig/schemaconfig.h"

#include "schemaconfig/schemaconfigtestsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace testsupport {

// Rules that run a workflow with options, the workflows that declare them,
// and a page of its own.
inline QVariantMap policySchema()
{
    return jsonMap(R"({"version": 3, "config": {"a": {"values": ["stored"]}}, "schema": [
        {"id": "policy", "type": "pagegroup", "display_name": "Policy", "fields": [
            {"id": "rule", "type": "page", "display_name": "Rules", "fields": [
                {"id": "audit", "type": "bool", "default_value": false},
                {"id": "rule", "type": "crudpage", "display_name": "Rules", "fields": [
                    {"id": "name", "type": "string"},
                    {"id": "enabled", "type": "bool", "default_value": true},
                    {"id": "workflow_id", "type": "number"},
                    {"id": "option_values", "type": "object"}]}]},
            {"id": "workflow", "type": "page", "display_name": "Workflows", "fields": [
                {"id": "workflow", "type": "crudpage", "display_name": "Workflows", "fields": [
                    {"id": "name", "type": "string"},
                    {"id": "wf_options", "type": "list"}]}]}]}]})");
}

// Rule 1 and 2 ordered 2, 1; 3 inactive; 4 immutable; workflow 1 takes a key
// and a level under "a".
inline QVariantMap policyValues()
{
    // Keys in "option_values" join the option group's id and the field's id: group "a" with field
    // "api_key" gives "a.api_key". Rule 2 names workflow 1 but carries no option values, and
    // "order" leaves out rules 3 and 4.
    return jsonMap(R"({"schema-version": 3, "config-serial": 5, "config": {
        "policy.rule": {"values": {"audit": false}},
        "policy.rule.rule": {"order": [2, 1], "items": [
            {"id": 1, "name": "first", "active": true, "mutable": true, "workflow_id": 1,
             "option_values": {"a.api_key": "k1", "a.level": 1}, "last_modified": 1700000000000},
            {"id": 2, "name": "second", "active": true, "workflow_id": 1},
            {"id": 3, "name": "hidden", "active": false},
            {"id": 4, "name": "fixed", "active": true, "mutable": false}]},
        "policy.workflow.workflow": {"items": [{"id": 1, "name": "scan", "active": true, "wf_options": [
            {"type": "group", "id": "a", "display_name": "A", "fields": [
                {"type": "string", "id": "api_key", "display_name": "Key"},
                {"type": "number", "id": "level", "display_name": "Level"}]}]}]}}})");
}

// The policy store loaded with policyValues() (or another schema loaded
// with its values), whose saves a handler takes unless refused, keeping each
// saved text.
class PolicyStore
{
public:
    explicit PolicyStore(tesk::audit::AuditLog* auditLog = nullptr)
        : PolicyStore(policySchema(), policyValues(), auditLog)
    {
    }

    PolicyStore(const QVariantMap& schema, const QVariantMap& values, tesk::audit::AuditLog* auditLog = nullptr)
        : store(schema, values, auditLog)
    {
        // Connected before the load below, so a save emitted during loading would be recorded too.
        // The direct connection runs the handler inside the emit, so `accepted` is set by the time
        // the emitter goes on.
        QObject::connect(
            &store, &tesk::schemaconfig::SchemaConfig::newConfiguration_signal, &store,
            [this](const QString& configuration, bool* accepted, bool skipHistory) {
                std::lock_guard locker(m_lock);
                // A refused save returns without touching `accepted`, so the emitter keeps the
                // value it started with, and neither list grows.
                if (m_refusals > 0) {
                    --m_refusals;
                    return;
                }
                m_saved.append(configuration);
                m_skippedHistory.push_back(skipHistory);
                *accepted = true;
            },
            Qt::DirectConnection);
        store.loadNewConfigurationVariant(values);
    }

    // The next `count` saves are refused.
    void refuse(int count)
    {
        // Replaces what is left of an earlier count instead of adding to it. After refuse(2) two
        // saves are refused and the third is recorded.
        std::lock_guard locker(m_lock);
        m_refusals = count;
    }

    QStringList saved() const
    {
        std::lock_guard locker(m_lock);
        return m_saved;
    }

    // Entry i belongs to text i of saved(), since the handler appends to both under one lock.
    std::vector<bool> skippedHistory() const
    {
        std::lock_guard locker(m_lock);
        return m_skippedHistory;
    }

    QVariantMap lastSaved() const
    {
        // Works on a copy, so the lock is not held while parsing. With nothing saved the result is
        // an empty map.
        const QStringList texts = saved();
        return texts.isEmpty() ? QVariantMap() : QJsonDocument::fromJson(texts.last().toUtf8()).toVariant().toMap();
    }

    tesk::schemaconfig::SchemaConfig store;

private:
    mutable std::mutex m_lock;
    int m_refusals = 0;
    QStringList m_saved;
    std::vector<bool> m_skippedHistory;
};

} // namespace testsupport
