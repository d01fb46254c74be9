/*
 * Builds the role setup handed to the role feature and the check made before a role is deleted.
 * The setup is assembled afresh from literals at each call: first the list of available rights,
 * then three default roles whose rights come from grant(). The delete guard is a closure over the
 * rule feature; when run, it fetches the current rules and lets countRuleUses() look for the
 * role's id in them. The two halves share no state, so either can be called without the other.
 */
#include "core/config/coreroles.h"

#include "rest/right.h"
#include "rest/role.h"
#include "rest/rule.h"
#include "users/rulefeature.h"

#include <QtCore/QPointer>

namespace tesk::core {

namespace {

using Setup = rest::RoleFeature::SetupConfig;

// The rights map of a role: each right id to the levels given.
QVariantMap grant(std::initializer_list<std::pair<QStringList, QStringList>> groups)
{
    // A right named in two groups keeps the levels of the later group, because insert() replaces
    // the earlier value; levels are not merged.
    QVariantMap rights;
    for (const auto& [ids, levels] : groups) {
        for (const QString& id : ids)
            rights.insert(id, levels);
    }
    return rights;
}

// How often the rules name the role id.
int countRuleUses(const QList<rest::Rule>& rules, const QString& roleId)
{
    // Ids are compared as whole strings, so role "1" is not found in a rule that names only "12".
    int uses = 0;
    for (const rest::Rule& rule : rules) {
        // A rule that lists the role here counts once and its result entries are skipped, while a
        // rule that matches only through results counts once per matching entry. With role "3" in
        // scanAllowed and in two result entries the rule adds 1; without the scanAllowed match it
        // adds 2. The guard below only tests for zero, so the difference does not affect it.
        if (rule.scanAllowed.contains(roleId)) {
            ++uses;
            continue;
        }
        for (const QVariant& entry : rule.resultAllowed) {
            // An entry that is not a map, or has no "role", yields an empty string here and so
            // cannot match a numeric id.
            if (entry.toMap().value(QStringLiteral("role")).toString() == roleId)
                ++uses;
        }
    }
    return uses;
}

} // namespace

Setup coreRoleSetup()
{
    Setup setup;
    // Each entry holds the right's id, its display name and the section it is listed under. The
    // ids are repeated as plain strings in the default roles below, so renaming one here means
    // renaming it there too.
    setup.availableRights = {
        {QStringLiteral("scanlog"), QStringLiteral("Processing history"), QStringLiteral("Dashboard")},
        {QStringLiteral("statistics"), QStringLiteral("Executive report"), QStringLiteral("Dashboard")},
        {QStringLiteral("quarantine"), QStringLiteral("Quarantine"), QStringLiteral("Dashboard")},
        {QStringLiteral("updatelog"), QStringLiteral("Update history"), QStringLiteral("Dashboard")},
        {QStringLiteral("configlog"), QStringLiteral("Config history"), QStringLiteral("Dashboard")},
        {QStringLiteral("rule"), QStringLiteral("Workflow rules"), QStringLiteral("Policies")},
        {QStringLiteral("workflow"), QStringLiteral("Workflow templates"), QStringLiteral("Policies")},
        {QStringLiteral("zone"), QStringLiteral("Security zones"), QStringLiteral("Policies")},
        {QStringLiteral("agents"), QStringLiteral("System information"), QStringLiteral("Inventory")},
        {QStringLiteral("engines"), QStringLiteral("Modules"), QStringLiteral("Inventory")},
        {QStringLiteral("retention"), QStringLiteral("Data retention"), QStringLiteral("Settings")},
        {QStringLiteral("maintain"), QStringLiteral("Maintenance"), QStringLiteral("Settings")},
        {QStringLiteral("reporting"), QStringLiteral("Reporting"), QStringLiteral("Settings")},
        {QStringLiteral("users"), QStringLiteral("User management"), QStringLiteral("Settings")},
        {QStringLiteral("update"), QStringLiteral("Update settings"), QStringLiteral("Settings")},
        {QStringLiteral("scan"), QStringLiteral("Scan settings"), QStringLiteral("Settings")},
        // The display name is spelled as the user interface has always shown it.
        {QStringLiteral("healthcheck"), QStringLiteral("Heath check settings"), QStringLiteral("Settings")},
        {QStringLiteral("external"), QStringLiteral("External settings"), QStringLiteral("Inventory")},
        {QStringLiteral("skip"), QStringLiteral("Skip by hash settings"), QStringLiteral("Inventory")},
        {QStringLiteral("cert"), QStringLiteral("Certificates"), QStringLiteral("Inventory")},
        {QStringLiteral("webhook_auth"), QStringLiteral("Webhook authentication settings"), QStringLiteral("Inventory")},
        {rest::FETCH_RIGHT, QStringLiteral("Processing result fetching"), QStringLiteral("API access")},
        {rest::DOWNLOAD_RIGHT, QStringLiteral("Download processed file"), QStringLiteral("API access")},
    };

    // The API rights take the scope from ANYONE_SCOPE in place of read and write levels, which is
    // why they form a group of their own in each role.
    const QStringList read{QStringLiteral("read")};
    const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
    const QStringList anyone{rest::ANYONE_SCOPE};
    const QStringList api{rest::FETCH_RIGHT, rest::DOWNLOAD_RIGHT};
    // None of the three roles is granted "statistics", "maintain" or "reporting". The auditor can
    // read "configlog", "retention" and "users", which the security administrator is not given at
    // all.
    setup.roles = {
        {QStringLiteral("security_admin"), QStringLiteral("Security administrators"),
         grant({{{"cert", "webhook_auth", "scanlog", "quarantine", "updatelog", "rule", "zone", "workflow", "agents",
                  "engines", "update", "scan", "external", "skip", "healthcheck"},
                 readWrite},
                {api, anyone}})},
        {QStringLiteral("security_auditor"), QStringLiteral("Security auditor"),
         grant({{{"cert", "webhook_auth", "scanlog", "quarantine", "updatelog", "configlog", "rule", "zone",
                  "workflow", "agents", "engines", "retention", "users", "update", "scan", "external", "skip",
                  "healthcheck"},
                 read},
                {api, anyone}})},
        {QStringLiteral("help_desk"), QStringLiteral("Help desk"),
         grant({{{"scanlog", "updatelog", "rule", "zone", "workflow", "agents", "engines", "scan", "external", "skip"},
                 read},
                {api, anyone}})},
    };
    return setup;
}

std::function<bool(const rest::Role&)> roleDeleteGuard(rest::RuleFeature* rules)
{
    // The QPointer turns null when the feature is destroyed, so a guard that outlives it sees null
    // and not a dangling pointer.
    return [rules = QPointer<rest::RuleFeature>(rules)](const rest::Role& role) {
        // Without the rules nobody can tell whether one still names the role.
        if (!rules)
            return false;
        return countRuleUses(rules->getRules(), QString::number(role.id())) == 0;
    };
}

} // namespace tesk::core
