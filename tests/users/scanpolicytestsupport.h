#pragma once

#include "schemaconfig/schemaconfigstoretestsupport.h"

#include <QtCore/QByteArray>
#include <QtCore/QVariantMap>

namespace userstest {

// The schema of the scan policy the rule store reads: lists of rules,
// workflows and zones.
inline QVariantMap scanPolicySchema()
{
    return testsupport::jsonMap(R"({"version": 1, "schema": [
        {"id": "policy", "type": "pagegroup", "display_name": "Policy", "fields": [
            {"id": "rules", "type": "page", "display_name": "Rules", "fields": [
                {"id": "rule", "type": "crudpage", "display_name": "Rules", "fields": [
                    {"id": "name", "type": "string"}]}]},
            {"id": "workflows", "type": "page", "display_name": "Workflows", "fields": [
                {"id": "workflow", "type": "crudpage", "display_name": "Workflows", "fields": [
                    {"id": "name", "type": "string"},
                    {"id": "workflow", "type": "object"}]}]},
            {"id": "zones", "type": "page", "display_name": "Zones", "fields": [
                {"id": "zone", "type": "crudpage", "display_name": "Zones", "fields": [
                    {"id": "name", "type": "string"}]}]}]}]})");
}

// A policy document whose rule, workflow and zone lists are the JSON texts
// given (each {"items": […]}, the rules with an "order" where it matters).
inline QVariantMap scanPolicy(const QByteArray& rules, const QByteArray& workflows, const QByteArray& zones)
{
    const QByteArray document = R"({"schema-version": 1, "config-serial": 1, "config": {"policy.rules.rule": )"
        + rules + R"(, "policy.workflows.workflow": )" + workflows + R"(, "policy.zones.zone": )" + zones + "}}";
    return testsupport::jsonMap(document.constData());
}

} // namespace userstest
