/*
 * Checks the workflow definitions shipped as resources under ":/workflows" against the block
 * registry, the factory and the route and event constants they have to agree with. The tests look
 * at the definitions in two ways: as plain JSON maps from shippedDefinitions(), for rules about
 * their text, and as workflows built by a WorkflowFactory, for what a name, a request or an event
 * reaches. Either way the init functions of the shipped, schema configuration and core workflows
 * run before the resources are read. The factory holds the address of a registry declared just
 * before it, so the registry outlives it. Several tests also check that they found something to
 * look at, because a loop over nothing would pass.
 */
#include "common/foundation/teskevent.h"
#include "core/config/ignitionconfig.h"
#include "core/coreconstants.h"
#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflows.h"
#include "schemaconfig/module/schemaconfigblocks.h"
#include "schemaconfig/module/schemaconfigmodule.h"
#include "support/thrown.h"
#include "workflow/baseworkflow.h"
#include "workflow/scriptexpression.h"
#include "workflow/sideeffects.h"
#include "workflow/shippedworkflows.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include "FrontendMsg.pb.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

using tesk::core::CoreWorkflowBlockRegistry;
using tesk::workflow::WorkflowBlockRegistry;

namespace {

// Pins two properties of the module's init: a null registry is accepted without a crash, and a
// second call on the same registry adds nothing. The count is taken relative to what the registry
// holds when constructed, so a change to the core's own blocks does not disturb this test, while a
// block added to the module changes the 13.
TEST(CoreWorkflowBlockRegistryTest, NullRegistryGetsNothingAndRegistrationRunsTwiceHarmlessly)
{
    tesk::schemaconfig::SchemaConfigModule::init(nullptr);
    tesk::schemaconfig::initSchemaConfigWorkflows();
    CoreWorkflowBlockRegistry registry;
    const qsizetype built = registry.getBlocks().size();
    tesk::schemaconfig::SchemaConfigModule::init(&registry);
    tesk::schemaconfig::SchemaConfigModule::init(&registry);
    // The size is compared after both calls, so 13 is the sum of what they added. Had the second
    // call registered its blocks again under new entries, the difference would be larger.
    EXPECT_EQ(registry.getBlocks().size(), built + 13);
}

// The core's start-up order: registry, factory over every shipped
// definition, the module's blocks, then validation.
TEST(CoreWorkflowBlockRegistryTest, EveryShippedDefinitionValidatesWithTheCoreRegistry)
{
    tesk::workflow::initShippedWorkflows();
    tesk::schemaconfig::initSchemaConfigWorkflows();
    tesk::core::initCoreWorkflows();
    // The factory gets the registry's address before the module has put its blocks in. That is
    // enough for construction, but validateWorkflows() has to come after
    // SchemaConfigModule::init(), since definitions that use the module's blocks would otherwise
    // name types the registry does not know.
    CoreWorkflowBlockRegistry registry;
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/workflows"), &registry, {});
    tesk::schemaconfig::SchemaConfigModule::init(&registry);
    // thrownMessage() yields the text "no exception" when the callable returns normally. Comparing
    // texts instead of expecting no throw makes a failure print the message of the validation
    // error.
    EXPECT_EQ(testsupport::thrownMessage([&] { factory.validateWorkflows(); }), QStringLiteral("no exception"));

    // Validation alone does not show that a definition can be built. This one is asked for by its
    // file name, relative to the factory's root, because it is what answers a request that no
    // route takes.
    tesk::workflow::WorkflowContext context = factory.getTemplateContext();
    const std::unique_ptr<tesk::workflow::BaseWorkflow> invalid(
        factory.createWorkflow(context, QStringLiteral("invalid_rest_request.workflow")));
    EXPECT_NE(invalid, nullptr);
}

// Declared ahead of its definition, because the next test already needs it.
QMap<QString, QVariantMap> shippedDefinitions();

// In each special mode the front end passes exactly the listed paths, so
// each must be the pattern of an unrestricted route, text for text: the
// core's own, but "/version", which the generic definition serves. No core
// route is open that no mode lists; the others need a caller.
TEST(CoreWorkflowBlockRegistryTest, TheUnrestrictedCoreRoutesAreThoseOfItsModes)
{
    // Treated apart from the other paths throughout this test: the modes list it, but its
    // definition lies outside "core/", so it is looked up in the generic set and kept out of the
    // final comparison.
    const QString version = QStringLiteral("/version");
    QSet<QString> unrestricted;
    QSet<QString> restricted;
    QSet<QString> genericUnrestricted;
    const QMap<QString, QVariantMap> definitions = shippedDefinitions();
    for (auto it = definitions.cbegin(); it != definitions.cend(); ++it) {
        // A missing "triggers" or "rest" key gives an invalid QVariant, and toMap() turns that
        // into an empty map, so a definition without a REST trigger arrives here as an empty
        // "rest" and not as an error.
        const QVariantMap rest = it->value(QStringLiteral("triggers")).toMap().value(QStringLiteral("rest")).toMap();
        // A trigger that does not say whether it is restricted counts as restricted. A route is
        // open only where its definition says so explicitly.
        const bool open = !rest.value(QStringLiteral("restricted"), true).toBool();
        const QString url = rest.value(QStringLiteral("url")).toString();
        // The keys are paths relative to the resource root, so the slash matters:
        // "core/health.workflow" is one of the core's own, while "core_status.workflow" lies at
        // the root and counts as generic. Of the generic ones only the open URLs are kept, for the
        // "/version" check below.
        if (!it.key().startsWith(QLatin1String("core/"))) {
            if (open)
                genericUnrestricted.insert(url);
            continue;
        }
        // Without this stop, a core definition that has no REST trigger would default to
        // restricted with an empty URL, and the mismatch would only show up as a stray "" in the
        // last comparison, with no hint at the file.
        ASSERT_FALSE(rest.isEmpty()) << it.key().toStdString();
        (open ? unrestricted : restricted).insert(url);
    }
    // Fixes the set of special modes. A mode added to the constant fails here first, which is the
    // moment to decide which routes it opens and to extend this test.
    ASSERT_EQ(tesk::REST_URLS_BY_MODE.keys(), (QList<tesk::CoreMode>{tesk::MIGRATION, tesk::NO_DATABASE}));
    // The special modes and the normal one are brought into one list of label and paths, so that
    // the same loop checks them. The label only serves the failure trace.
    QList<std::pair<std::string, QList<QString>>> modes;
    for (auto mode = tesk::REST_URLS_BY_MODE.cbegin(); mode != tesk::REST_URLS_BY_MODE.cend(); ++mode)
        modes.append({"mode " + std::to_string(mode.key()), mode.value()});
    // A core in normal mode lets every route through; these it serves
    // without a caller. No special mode lists them.
    const QList<QString> normalMode{QStringLiteral("/health"), QStringLiteral("/ready")};
    modes.append({"normal mode", normalMode});
    // Collects the union of the modes' paths. A path that several modes list is held once, as in
    // the set of unrestricted URLs it is compared with.
    QSet<QString> listed;
    for (const auto& [mode, paths] : std::as_const(modes)) {
        for (const QString& path : paths) {
            SCOPED_TRACE(mode + " " + path.toStdString());
            // Skipping the rest of the loop body keeps "/version" out of the listed paths. Were it
            // inserted there, the comparison with the core's unrestricted URLs would fail, as that
            // set holds patterns of "core/" definitions only.
            if (path == version) {
                EXPECT_TRUE(genericUnrestricted.contains(path));
                continue;
            }
            // This is a comparison of text, not a regular expression match: the listed path must
            // be the definition's "url" itself. A pattern that merely matches the path, such as
            // one with a group, would not be found.
            EXPECT_TRUE(unrestricted.contains(path));
            listed.insert(path);
        }
    }
    // Iterating the map directly gives its values, the path lists. The normal mode's paths are
    // kept out of them so that a special mode does not start to let "/health" or "/ready" through
    // unnoticed.
    for (const QList<QString>& special : tesk::REST_URLS_BY_MODE) {
        for (const QString& path : normalMode)
            EXPECT_FALSE(special.contains(path)) << path.toStdString();
    }
    // The loop above showed that the listed paths are open; equality adds the other direction. A
    // core definition opened with "restricted": false but listed by no mode makes the left side
    // larger and fails here.
    EXPECT_EQ(unrestricted, listed);
    // The core routes that need a caller, written as pattern texts: the last one is
    // /admin/config/(\w+) once the C++ escape is resolved. A new restricted core route has to be
    // added here by hand, and one that becomes open disappears from the left side.
    EXPECT_EQ(restricted, (QSet<QString>{"/dbconfig", "/dbconfig/password", "/admin/restart", "/admin/config/(\\w+)"}));
}

// Every shipped definition by its path under ":/workflows/", as JSON.
QMap<QString, QVariantMap> shippedDefinitions()
{
    // Run on each call, so a test that starts with shippedDefinitions() needs no set-up of its
    // own, even when it builds a factory afterwards. It also means the three functions have to
    // bear being called repeatedly in one process.
    tesk::workflow::initShippedWorkflows();
    tesk::schemaconfig::initSchemaConfigWorkflows();
    tesk::core::initCoreWorkflows();
    QMap<QString, QVariantMap> definitions;
    // The trailing slash belongs to the prefix that is cut off below:
    // ":/workflows/core/ready.workflow" loses 12 characters and becomes "core/ready.workflow".
    // Without it the keys would begin with a slash and the tests on "core/" would not match.
    const QString root = QStringLiteral(":/workflows/");
    // The walk descends into subdirectories, which is how the definitions under "core/" and
    // "schemaconfig/" get in. The order in which it visits files does not matter, as the map sorts
    // by path.
    QDirIterator walk(root, {QStringLiteral("*.workflow")}, QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        QFile file(walk.next());
        // Text that does not parse as a JSON object still gets an entry, with an empty map as its
        // value. Readers of the result therefore use value() with defaults, and see such a file as
        // one without triggers or blocks.
        if (file.open(QIODevice::ReadOnly))
            definitions.insert(file.fileName().mid(root.size()), QJsonDocument::fromJson(file.readAll()).toVariant().toMap());
    }
    return definitions;
}

// A route reaches the definition of its method whose URL pattern takes the
// whole URL; where none does, the manager answers with the invalid-request
// definition.
TEST(CoreWorkflowBlockRegistryTest, ShippedRoutesReachTheirDefinitions)
{
    using Method = tesk::protocol::FrontendMsg_Head_Method;
    // Translates the method names of the route table into the protocol's values. A method used in
    // the table but absent here would be looked up as the enum's zero value, so a new method has
    // to be added in both places.
    const QMap<QString, Method> methods{{"GET", tesk::protocol::FrontendMsg_Head_Method_HTTP_GET},
                                        {"POST", tesk::protocol::FrontendMsg_Head_Method_HTTP_POST},
                                        {"PUT", tesk::protocol::FrontendMsg_Head_Method_HTTP_PUT},
                                        {"DELETE", tesk::protocol::FrontendMsg_Head_Method_HTTP_DELETE},
                                        {"HEAD", tesk::protocol::FrontendMsg_Head_Method_HTTP_HEAD}};
    // Definitions known by their method and anchored URL pattern.
    QMap<QString, QString> byTrigger;
    // Besides supplying the JSON, this call runs the init functions that the factory further down
    // depends on. It has to stay ahead of the factory's construction.
    const QMap<QString, QVariantMap> definitions = shippedDefinitions();
    for (auto it = definitions.cbegin(); it != definitions.cend(); ++it) {
        const QVariantMap rest = it->value(QStringLiteral("triggers")).toMap().value(QStringLiteral("rest")).toMap();
        if (!rest.isEmpty()) {
            // A built workflow exposes its regular expression but is matched back to a file
            // through this key, so the pattern must be wrapped as the factory's is. For the URL
            // "/health" and the method "GET" the key is "GET \A(?:/health)\z", with
            // "core/health.workflow" as its value. Two definitions with the same method and
            // pattern would share one key, and the one whose path sorts later would stay.
            byTrigger.insert(rest.value(QStringLiteral("method")).toString() + QLatin1Char(' ')
                                 + QRegularExpression::anchoredPattern(rest.value(QStringLiteral("url")).toString()),
                             it.key());
        }
    }

    CoreWorkflowBlockRegistry registry;
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/workflows"), &registry, {});
    tesk::schemaconfig::SchemaConfigModule::init(&registry);

    // One request and what it should reach. An empty definition, written {} in the table, means
    // that the factory returns no workflow for it.
    struct Route
    {
        const char* method;
        const char* url;
        // The definition reached; empty for none.
        QString definition;
    };
    // Most accepted routes stand beside near misses that show where a pattern ends: another
    // method, a trailing slash, a further segment, upper-case hex digits, or an id one digit
    // short, 31 instead of 32 or 63 instead of 64. Overlaps are covered too: PUT
    // "/admin/config/scan" falls to the core's /admin/config/(\w+), but "/admin/config/file/sync"
    // cannot, since \w+ does not take a slash, and reaches a definition of its own. A new route
    // belongs here with its own near misses.
    const Route routes[] = {
        {"GET", "/file/rules", "file_rules.workflow"},
        {"POST", "/file/rules", {}},
        {"GET", "/file/rules/x", {}},
        {"GET", "/file/rules/", {}},
        {"GET", "/FILE/RULES", {}},
        {"POST", "/file", "file_scan.workflow"},
        {"POST", "/process", "file_scan.workflow"},
        {"PUT", "/file", {}},
        {"POST", "/files", {}},
        {"POST", "/file/", {}},
        {"POST", "/file/sync", "file_sync_scan.workflow"},
        {"POST", "/file/sync/", {}},
        {"PUT", "/file/sync", {}},
        {"POST", "/admin/config/external/scanners", "external_item_add.workflow"},
        {"POST", "/admin/config/external/actions", "external_item_add.workflow"},
        {"POST", "/admin/config/external/other", {}},
        {"GET", "/admin/config/external/scanners", {}},
        {"PUT", "/admin/config/external/scanners/7", "external_scanner_modify.workflow"},
        {"DELETE", "/admin/config/external/scanners/7", "external_scanner_remove.workflow"},
        {"PUT", "/admin/config/external/actions/7", "external_action_modify.workflow"},
        {"DELETE", "/admin/config/external/actions/7", "external_action_remove.workflow"},
        {"PUT", "/admin/config/external/scanners", {}},
        {"DELETE", "/admin/config/external/other/7", {}},
        {"GET", "/admin/latestconfig", "config_latest.workflow"},
        {"POST", "/admin/reloadconfig", "config_reload.workflow"},
        {"POST", "/admin/config/updateurl/revert", "config_updateurl_revert.workflow"},
        {"POST", "/admin/config/skip/add", "skip_add.workflow"},
        {"POST", "/admin/config/skip/remove", "skip_remove.workflow"},
        {"GET", "/admin/config/skip/add", {}},
        {"POST", "/admin/yara/generate", "yara_generate.workflow"},
        {"GET", "/admin/yara/generate", {}},
        {"GET", "/admin/yara/package", "yara_package_get.workflow"},
        {"POST", "/admin/yara/package", {}},
        {"GET", "/admin/yara/sources", "yara_sources_get.workflow"},
        {"PUT", "/admin/yara/sources", "yara_sources_put.workflow"},
        {"POST", "/admin/yara/sources", {}},
        {"POST", "/admin/engine/x_1_linux/disable", "engine_disable.workflow"},
        {"POST", "/admin/engine/x_1_linux/enable", "engine_enable.workflow"},
        {"PUT", "/admin/engine/x_1_linux/pin", "engine_pin.workflow"},
        {"POST", "/admin/engine/x_1_linux/pin", {}},
        {"GET", "/admin/packages", "packages.workflow"},
        {"GET", "/admin/update", "update_info.workflow"},
        {"POST", "/admin/update", "update_trigger.workflow"},
        {"POST", "/admin/update/upload", "update_upload.workflow"},
        {"GET", "/admin/update/upload", {}},
        {"GET", "/admin/yara/sources/", {}},
        {"POST", "/admin/config/scan", "schemaconfig/create.workflow"},
        {"GET", "/file/0123456789abcdef0123456789abcdef/children", "file_children.workflow"},
        {"GET", "/file/0123456789abcdef0123456789abcdef/blocked", "file_blocked.workflow"},
        {"GET", "/file/0123456789abcdef0123456789abcdef/child", {}},
        {"GET", "/file/0123456789abcdef0123456789abcdef/children/", {}},
        {"GET", "/file/0123456789ABCDEF0123456789ABCDEF/children", {}},
        {"GET", "/file/0123456789abcdef0123456789abcde/blocked", {}},
        {"POST", "/file/0123456789abcdef0123456789abcdef/children", {}},
        {"DELETE", "/file/0123456789abcdef0123456789abcdef/blocked", {}},
        {"GET", "/admin/scanlog", "scanlog.workflow"},
        {"POST", "/admin/scanlog/cleanup", "scanlog_cleanup.workflow"},
        {"POST", "/admin/scanlog", {}},
        {"GET", "/admin/scanlog/cleanup", {}},
        {"GET", "/admin/scanlog/export", "scanlog_export.workflow"},
        {"POST", "/admin/scanlog/export", {}},
        {"GET", "/admin/scanlog/export/", {}},
        {"GET", "/resulttemplate/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
         "resulttemplate_get.workflow"},
        {"GET", "/resulttemplate/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", {}},
        {"GET", "/resulttemplate/0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", {}},
        {"POST", "/resulttemplate/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", {}},
        {"POST", "/resulttemplate/log", "resulttemplate_log.workflow"},
        {"GET", "/resulttemplate/log", {}},
        {"GET", "/admin/report/logo", "report_logo.workflow"},
        {"POST", "/admin/report/logo", {}},
        {"GET", "/admin/report/logo/", {}},
        {"GET", "/file/download/0123456789abcdef0123456789abcdef", "file_download.workflow"},
        {"GET", "/file/download/0123456789abcdef0123456789abcdef/watermarked", "file_download_watermarked.workflow"},
        {"GET", "/file/0123456789abcdef0123456789abcdef/archive", "file_archive.workflow"},
        {"GET", "/file/download/0123456789abcdef0123456789abcde", {}},
        {"GET", "/file/download/0123456789abcdef0123456789abcdef/other", {}},
        {"POST", "/file/download/0123456789abcdef0123456789abcdef", {}},
        {"HEAD", "/file/download/0123456789abcdef0123456789abcdef", "file_download_head.workflow"},
        {"HEAD", "/file/download/0123456789abcdef0123456789abcdef/watermarked", "file_download_watermarked_head.workflow"},
        {"HEAD", "/file/0123456789abcdef0123456789abcdef", {}},
        {"HEAD", "/file/download/0123456789abcdef0123456789abcde", {}},
        {"HEAD", "/file/download/0123456789ABCDEF0123456789ABCDEF", {}},
        {"HEAD", "/file/download/0123456789abcdef0123456789abcdef/other", {}},
        {"HEAD", "/file/download/0123456789abcdef0123456789abcdef/watermarked/", {}},
        {"GET", "/file/0123456789abcdef0123456789abcdef", "file_result.workflow"},
        {"GET", "/file/0123456789ABCDEF0123456789ABCDEF", {}},
        {"GET", "/file/0123456789abcdef0123456789abcde", {}},
        {"GET", "/file/0123456789abcdef0123456789abcdef0", {}},
        {"GET", "/file/0123456789abcdef0123456789abcdef/webhook", "file_webhook_status.workflow"},
        {"POST", "/file/0123456789abcdef0123456789abcdef/webhook", {}},
        {"GET", "/file/0123456789abcdef0123456789abcdef/report", "file_report.workflow"},
        {"POST", "/file/0123456789abcdef0123456789abcdef/report", {}},
        {"GET", "/file/0123456789ABCDEF0123456789ABCDEF/report", {}},
        {"GET", "/file/0123456789abcdef0123456789abcdef/report/", {}},
        {"GET", "/hash/0123456789abcdef0123456789ABCDEF", "hash_result.workflow"},
        {"GET", "/hash/0123456789abcdef0123456789abcdef01234567", "hash_result.workflow"},
        {"GET", "/hash/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "hash_result.workflow"},
        {"GET", "/hash/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", {}},
        {"GET", "/hash/0123456789abcdef0123456789abcdeg", {}},
        {"PUT", "/hash/0123456789abcdef0123456789abcdef", {}},
        {"GET", "/admin/quarantine", "quarantine_list.workflow"},
        {"GET", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/download", "quarantine_download.workflow"},
        {"PUT", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "quarantine_modify.workflow"},
        {"DELETE", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "quarantine_remove.workflow"},
        {"POST", "/admin/quarantine/cleanup", "quarantine_cleanup.workflow"},
        {"PUT", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", {}},
        {"DELETE", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", {}},
        {"GET", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde/download", {}},
        {"GET", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0/download", {}},
        {"PUT", "/admin/quarantine/0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", {}},
        {"GET", "/admin/quarantine/0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef/download", {}},
        {"POST", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", {}},
        {"GET", "/admin/quarantine/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", {}},
        {"DELETE", "/admin/quarantine/cleanup", {}},
        {"GET", "/admin/quarantine/cleanup", {}},
        {"POST", "/admin/quarantine", {}},
        {"GET", "/admin/quarantine/", {}},
        {"POST", "/file/batch", "batch_open.workflow"},
        {"POST", "/file/batch/0123456789abcdef0123456789abcdef/close", "batch_close.workflow"},
        {"POST", "/file/batch/0123456789abcdef0123456789abcdef/cancel", "batch_cancel.workflow"},
        {"GET", "/file/batch/0123456789abcdef0123456789abcdef", "batch_status.workflow"},
        {"GET", "/file/batch/0123456789abcdef0123456789abcdef/certificate", "batch_certificate.workflow"},
        {"POST", "/file/batch/0123456789abcdef0123456789abcdef/certificate", {}},
        {"GET", "/file/batch/0123456789abcdef0123456789abcdef/cert", {}},
        {"GET", "/file/batch/0123456789ABCDEF0123456789abcdef/certificate", {}},
        {"GET", "/file/batch", {}},
        {"POST", "/file/batch/0123456789abcdef0123456789abcdef", {}},
        {"PUT", "/file/batch/0123456789abcdef0123456789abcdef/close", {}},
        {"POST", "/file/batch/0123456789ABCDEF0123456789ABCDEF/close", {}},
        {"POST", "/file/batch/0123456789abcdef0123456789abcde/cancel", {}},
        {"GET", "/file/batch/0123456789abcdef0123456789abcdef/", {}},
        {"POST", "/file/batch/", {}},
        {"GET", "/admin/config/rule", "schemaconfig/list.workflow"},
        {"GET", "/admin/config/scan", "schemaconfig/list.workflow"},
        {"PUT", "/admin/config/scan", "core/config_put.workflow"},
        {"GET", "/admin/config/file/sync", "config_file_sync_get.workflow"},
        {"PUT", "/admin/config/file/sync", "config_file_sync_put.workflow"},
        {"GET", "/admin/config/rule/7", "schemaconfig/item_get.workflow"},
        {"GET", "/admin/user/12", "admin_user_get.workflow"},
        {"GET", "/admin/user/x", {}},
        {"GET", "/admin/userdirectory/order", {}},
        {"PUT", "/admin/userdirectory/order", "userdirectory_order.workflow"},
        {"DELETE", "/admin/role/3", "admin_role_delete.workflow"},
        {"GET", "/admin/config/certs", "schemaconfig/list.workflow"},
        {"PUT", "/admin/config/certs", "core/config_put.workflow"},
        {"GET", "/admin/certinfo/3", "certinfo.workflow"},
        {"GET", "/admin/certinfo/x", {}},
        {"GET", "/admin/certinfo/-1", {}},
        {"PUT", "/admin/certinfo/3", {}},
        {"GET", "/admin/webhookcert", "webhookcert_list.workflow"},
        {"POST", "/admin/webhookcert", "webhookcert_generate.workflow"},
        {"GET", "/admin/webhookcert/42", "webhookcert_info.workflow"},
        {"DELETE", "/admin/webhookcert/42", "webhookcert_delete.workflow"},
        {"GET", "/admin/webhookcert/42/publickey", "webhookcert_publickey.workflow"},
        {"PUT", "/admin/webhookcert/42", {}},
        {"DELETE", "/admin/webhookcert", {}},
        {"GET", "/admin/webhookcert/abc", {}},
        {"GET", "/admin/webhookcert/-1", {}},
        {"GET", "/admin/webhookcert/42/privatekey", {}},
        {"POST", "/admin/webhookcert/42/publickey", {}},
        {"GET", "/admin/webhookcert/", {}},
        {"POST", "/admin/cleanupdb/dlp", "cleanupdb.workflow"},
        {"POST", "/admin/cleanupdb/sanitized", "cleanupdb.workflow"},
        {"POST", "/admin/cleanupdb/quarantine", "cleanupdb.workflow"},
        {"GET", "/admin/cleanupdb", "cleanupdb_status.workflow"},
        {"POST", "/admin/vacuum", "vacuum.workflow"},
        {"GET", "/admin/vacuum", "vacuum_status.workflow"},
        {"POST", "/admin/cleanupdb/scan", {}},
        {"POST", "/admin/cleanupdb/Quarantine", {}},
        {"POST", "/admin/cleanupdb/quarantine/x", {}},
        {"POST", "/admin/cleanupdb", {}},
        {"GET", "/admin/cleanupdb/quarantine", {}},
        {"PUT", "/admin/vacuum", {}},
        {"GET", "/migration/stat", "core/migration_stat.workflow"},
        {"POST", "/migration/finish", "core/migration_finish.workflow"},
        {"GET", "/upgrade/stat", "core/upgrade_stat.workflow"},
        {"POST", "/migration/stat", {}},
        {"GET", "/migration/finish", {}},
        {"GET", "/upgrade/stat/", {}},
        {"POST", "/file/0123456789abcdef0123456789abcdef/cancel", "file_cancel.workflow"},
        {"GET", "/file/0123456789abcdef0123456789abcdef/cancel", {}},
        {"POST", "/file/0123456789abcdef0123456789abcde/cancel", {}},
        {"POST", "/file/0123456789ABCDEF0123456789ABCDEF/cancel", {}},
        {"POST", "/file/0123456789abcdef0123456789abcdef/cancel/", {}},
        {"DELETE", "/admin/engine/sigav_*_linux", "engine_remove.workflow"},
        {"DELETE", "/admin/engine/sig-av.2_10_linux", "engine_remove.workflow"},
        {"DELETE", "/admin/engine/sigav_1_Linux", {}},
        {"DELETE", "/admin/engine/sigav_x_linux", {}},
        {"DELETE", "/admin/engine/sigav_1_linux_x", {}},
        {"DELETE", "/admin/engine/sig_av_1_linux", {}},
        {"DELETE", "/admin/engine/sigav", {}},
        {"GET", "/admin/engine/sigav_1_linux", {}},
        {"GET", "/admin/cloud/0123456789abcdef0123456789abcdef", "cloud_status.workflow"},
        {"GET", "/admin/cloud/0123456789ABCDEF0123456789ABCDEF", {}},
        {"GET", "/admin/cloud/0123456789abcdef0123456789abcde", {}},
        {"POST", "/admin/cloud/0123456789abcdef0123456789abcdef", {}},
        {"GET", "/health", "core/health.workflow"},
        {"GET", "/ready", "core/ready.workflow"},
        {"GET", "/admin/status", "core_status.workflow"},
        {"GET", "/admin/config/healthcheck", "schemaconfig/list.workflow"},
        {"POST", "/ready", {}},
        {"GET", "/ready/", {}},
        {"GET", "/admin/status/x", {}},
        {"POST", "/admin/config/proxy/test", "admin_proxy_test.workflow"},
        {"GET", "/admin/config/proxy/test", {}},
        {"GET", "/admin/config/proxy", "schemaconfig/list.workflow"},
        {"PUT", "/admin/config/proxy", "core/config_put.workflow"},
        {"GET", "/admin/workflowgroups", "workflowgroups.workflow"},
        {"POST", "/admin/workflowgroups", {}},
        {"GET", "/admin/workflowgroups/1", {}},
        {"GET", "/admin/config/email", "schemaconfig/list.workflow"},
        {"PUT", "/admin/config/email", "core/config_put.workflow"},
        {"POST", "/admin/config/email/verify", "config_email_verify.workflow"},
        {"POST", "/forgotpassword", "forgotpassword.workflow"},
        {"GET", "/forgotpassword", {}},
        {"POST", "/admin/user/12/resetpassword", "user_resetpassword_admin.workflow"},
        {"POST", "/admin/export", "admin_export.workflow"},
        {"POST", "/admin/export/", {}},
        // The schema configuration's own export, not the package.
        {"GET", "/admin/export", "schemaconfig/export.workflow"},
        {"GET", "/admin/issues", "admin_issues.workflow"},
        {"GET", "/admin/agents", "admin_agents.workflow"},
        {"GET", "/admin/agents/ids", "admin_agents_ids.workflow"},
        {"GET", "/admin/status/instances", "status_instances.workflow"},
        {"GET", "/stat/general", "stat_general.workflow"},
        {"GET", "/stat/scan", "stat_scan.workflow"},
        {"GET", "/admin/agents/x", {}},
        {"GET", "/admin/status/instance", {}},
        {"POST", "/stat/general", {}},
        {"GET", "/stat/scan/", {}},
        {"GET", "/stat/performance", "stat_performance.workflow"},
        {"GET", "/stat/rules", "stat_rules.workflow"},
        {"GET", "/stat/rules/x", {}},
        {"GET", "/stat/info", "stat_info.workflow"},
        {"GET", "/stat/info/export", "stat_info_export.workflow"},
        {"POST", "/stat/info/export", {}},
        {"GET", "/stat/info/export/x", {}},
        {"POST", "/stat/info", {}},
        {"POST", "/stat/performance", {}},
        {"POST", "/admin/import", "admin_import.workflow"},
        {"GET", "/admin/import", {}},
        {"POST", "/admin/import/", {}},
    };
    for (const Route& route : routes) {
        // Many rows differ only in one character of a long id, so the trace names method and URL;
        // the compared values alone would not tell which row failed.
        SCOPED_TRACE(std::string(route.method) + " " + route.url);
        tesk::workflow::WorkflowContext context = factory.getTemplateContext();
        // This overload picks a definition by method and URL, unlike the one that takes a file
        // name. A null result is a normal outcome here and stands for the rows with an empty
        // definition.
        const std::unique_ptr<tesk::workflow::BaseWorkflow> reached(
            factory.createWorkflow(context, methods.value(QString::fromLatin1(route.method)), std::string(route.url)));
        // Three outcomes stay distinct: a null workflow gives an empty string, a known one its
        // file path, and a workflow whose method and pattern are not in the map gives "an unknown
        // definition". Without that default the last case would look like no match and satisfy a
        // row that expects none.
        const QString definition = reached
            ? byTrigger.value(QString::fromLatin1(route.method) + QLatin1Char(' ') + reached->getRegexp().pattern(),
                              QStringLiteral("an unknown definition"))
            : QString();
        EXPECT_EQ(definition.toStdString(), route.definition.toStdString());
    }
}

// "user_id" of the rule selection stands in for the caller's session: no
// shipped definition may let request data choose it.
TEST(CoreWorkflowBlockRegistryTest, NoShippedDefinitionTakesTheRuleSelectionsUserFromTheRequest)
{
    // References into the request start with one of these prefixes. The final dot is part of them,
    // so what is caught is a value taken from a header, a query item or a URL parameter, for
    // instance "&rest.query.user_id".
    const QStringList requestData{QStringLiteral("&rest.header."), QStringLiteral("&rest.query."),
                                  QStringLiteral("&rest.params.")};
    const QMap<QString, QVariantMap> definitions = shippedDefinitions();
    // Makes sure the definitions were really loaded before the loop, which would pass on an empty
    // map.
    ASSERT_TRUE(definitions.contains(QStringLiteral("file_rules.workflow")));
    for (auto it = definitions.cbegin(); it != definitions.cend(); ++it) {
        const QVariantMap blocks = it->value(QStringLiteral("blocks")).toMap();
        for (const QVariant& block : blocks) {
            // These two block types are the ones whose "user_id" is checked; other blocks may use
            // an option of that name for something else. A new block type that selects rules for a
            // user has to be added to this condition.
            const QString type = block.toMap().value(QStringLiteral("type")).toString();
            if (type != QLatin1String("SelectWorkflowByRule") && type != QLatin1String("GetAvailableWorkflowsForScan"))
                continue;
            // A block that leaves the option out yields an empty string, which starts with none of
            // the prefixes and passes. So does a fixed text or a reference to something other than
            // the request data.
            const QString userId =
                block.toMap().value(QStringLiteral("options")).toMap().value(QStringLiteral("user_id")).toString();
            for (const QString& prefix : requestData)
                EXPECT_FALSE(userId.startsWith(prefix)) << it.key().toStdString() << ": " << userId.toStdString();
        }
    }
}

// The expressions of a definition and of the definitions inline in its
// blocks' options: transition conditions and the scripts of "Js" steps.
void collectExpressions(const QVariant& value, const QString& where, QList<std::pair<QString, QString>>& found)
{
    // Lists carry no name of their own, so their items are searched under the same label. This is
    // how definitions held in an array inside a block's options are found.
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant& item : value.toList())
            collectExpressions(item, where, found);
        return;
    }
    // Texts, numbers, booleans and null end the recursion. Since the input is a tree parsed from
    // JSON, the descent is finite.
    if (value.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap map = value.toMap();
    // Looked up at every level, as an inline definition has the same shape as a whole file. In a
    // map that has no "blocks" key the result is empty and the loop does nothing.
    const QVariantMap blocks = map.value(QStringLiteral("blocks")).toMap();
    for (auto block = blocks.cbegin(); block != blocks.cend(); ++block) {
        const QVariantMap body = block->toMap();
        // The label is the file followed by the block's name, for example "file_scan.workflow" and
        // then the block. A block of an inline definition is labelled with the file and its own
        // name, without the block that contains it.
        const QString at = where + QLatin1Char(' ') + block.key();
        // The conditions are the keys of the "transition" map, and the values, where the flow goes
        // next, are not needed. "default" and "error" are skipped because they are reserved names
        // and not expressions to evaluate.
        for (const QString& condition : body.value(QStringLiteral("transition")).toMap().keys()) {
            if (condition != QLatin1String("default") && condition != QLatin1String("error"))
                found.append({at, condition});
        }
        if (body.value(QStringLiteral("type")) == QLatin1String("Js"))
            found.append({at, body.value(QStringLiteral("options")).toMap().value(QStringLiteral("script")).toString()});
    }
    // Descends through every value, including the "blocks" map just handled, because inline
    // definitions sit deeper, in the options of those blocks. Nothing is collected twice by this:
    // expressions are only taken from what stands under a "blocks" key, and the recursion enters
    // the value of that key, not the key again.
    for (const QVariant& item : map)
        collectExpressions(item, where, found);
}

// A fresh script engine per evaluation costs more than a whole typical one:
// every expression the shipped definitions evaluate (with its placeholders
// as texts, numbers or script variables) runs on the engine that stays.
TEST(CoreWorkflowBlockRegistryTest, EveryShippedExpressionRunsOnTheEngineThatStays)
{
    const QMap<QString, QVariantMap> definitions = shippedDefinitions();
    QList<std::pair<QString, QString>> expressions;
    for (auto it = definitions.cbegin(); it != definitions.cend(); ++it)
        collectExpressions(*it, it.key(), expressions);
    // A lower bound, not the exact number: it catches a walk that finds no or hardly any
    // expressions, for instance after a change to the layout of the definitions, without needing
    // an update for each new condition.
    ASSERT_GT(expressions.size(), 50);
    // A placeholder is a name between percent signs, with further parts after dots. In
    // "%user.name% == 1" the first capture is "user.name", the whole dotted name, which is the key
    // the variables are filled under.
    static const QRegularExpression placeholder(QStringLiteral("%(\\w+(\\.\\w+)*)%"));
    // One value for each way a placeholder can be filled: a text, a number, and a map, which
    // stands for structured data handed to the script as a variable. An expression can be fine
    // with one and not with another, so each is tried on its own.
    const QVariant kinds[] = {QStringLiteral("text"), 7, QVariantMap{{QStringLiteral("k"), 1}}};
    for (const auto& [where, expression] : std::as_const(expressions)) {
        for (const QVariant& kind : kinds) {
            // Within one pass every placeholder gets the same kind of value, and a name that
            // occurs twice simply overwrites its entry with an equal one. An expression without
            // placeholders leaves the map empty and is checked as it stands.
            QVariantMap variables;
            for (auto match = placeholder.globalMatch(expression); match.hasNext();)
                variables.insert(match.next().captured(1), kind);
            const tesk::workflow::FilledExpression filled = tesk::workflow::fillPlaceholders(expression, variables);
            const QStringList names = filled.variables.keys();
            // Both conditions have to hold for the engine to be reused: the filled text must have
            // no side effects that a later evaluation could see, and the variables left over must
            // have names that can serve as parameters. With no variables left all_of() is true, so
            // the first condition decides alone. The message shows the filled text, as that is
            // what was judged.
            EXPECT_TRUE(tesk::workflow::isSideEffectFree(filled.expression)
                        && std::all_of(names.cbegin(), names.cend(), tesk::workflow::isParameterName))
                << where.toStdString() << ": " << filled.expression.toStdString();
        }
    }
}

// A path the gate checked may name another file by the time it is
// registered (a link swapped meanwhile): every registration of a shipped
// definition takes the canonical path the gate left, not the client's text.
TEST(CoreWorkflowBlockRegistryTest, ShippedLocalFileRegistrationsTakeThePathTheGateChecked)
{
    const QMap<QString, QVariantMap> definitions = shippedDefinitions();
    // Counted over all the definitions, so that the test can tell "every registration is right"
    // from "no registration was found".
    int registrations = 0;
    for (auto it = definitions.cbegin(); it != definitions.cend(); ++it) {
        // Started anew for each definition: a gate in one file says nothing about a registration
        // in another, even if both use the same output name.
        QStringList checked;
        const QVariantMap blocks = it->value(QStringLiteral("blocks")).toMap();
        // The gates are gathered in a pass of their own because the map yields blocks by name, not
        // in the order they run. In a single pass a registration whose name sorts before its gate
        // would be reported wrongly.
        for (const QVariant& block : blocks) {
            const QVariantMap body = block.toMap();
            const QString output = body.value(QStringLiteral("options")).toMap().value(QStringLiteral("output")).toString();
            // Builds the reference that a later block uses for the path the gate put out: the
            // output "local" gives "&local.path". The registration below must use exactly this
            // text.
            if (body.value(QStringLiteral("type")) == QLatin1String("HandleLocalFile"))
                checked << QLatin1Char('&') + output + QStringLiteral(".path");
        }
        for (const QVariant& block : blocks) {
            const QVariantMap body = block.toMap();
            // Files the program downloaded itself are left out, as their path does not come from
            // the client. A missing "is_downloaded_file" reads as false, so a registration is
            // checked unless it states otherwise.
            if (body.value(QStringLiteral("type")) != QLatin1String("ProcessLocalFile")
                || body.value(QStringLiteral("options")).toMap().value(QStringLiteral("is_downloaded_file")).toBool())
                continue;
            ++registrations;
            const QString file = body.value(QStringLiteral("options")).toMap().value(QStringLiteral("file")).toString();
            // A missing "file" option fails as well: it reads as an empty string, while even a
            // gate without an output name contributes "&.path". A definition that registers a file
            // but has no gate has an empty list and fails too.
            EXPECT_TRUE(checked.contains(file)) << it.key().toStdString() << ": " << file.toStdString();
        }
    }
    EXPECT_GT(registrations, 0);
}

// The factory keeps one definition per event name, so a second definition
// of a name would silently replace the first: every event name the shipped
// definitions take is taken exactly once, the core update pool's among them.
TEST(CoreWorkflowBlockRegistryTest, EveryEventNameHasExactlyOneShippedDefinition)
{
    // This test asks the factory and does not go through shippedDefinitions(), so it has to run
    // the init functions itself before the factory is built.
    tesk::workflow::initShippedWorkflows();
    tesk::schemaconfig::initSchemaConfigWorkflows();
    tesk::core::initCoreWorkflows();
    CoreWorkflowBlockRegistry registry;
    tesk::workflow::WorkflowFactory factory(QStringLiteral(":/workflows"), &registry, {});
    QMap<QString, int> definitionsByEvent;
    // The pointers handed out are owned by the caller, so each is put into a unique_ptr at once
    // and freed at the end of its turn. The names are copied into the counting map, which
    // therefore stays valid after the workflows are gone.
    for (tesk::workflow::BaseWorkflow* made : factory.getWorkflows()) {
        const std::unique_ptr<tesk::workflow::BaseWorkflow> workflow(made);
        const QString event = workflow->getTriggers().internal;
        // Definitions started by other triggers have no event name. Counting them would gather
        // them under the empty name and fail the check for duplicates.
        if (!event.isEmpty())
            ++definitionsByEvent[event];
    }
    // Finds names taken twice, but cannot notice a name that is missing, as only counted names are
    // in the map. The loop below covers that for the events listed there.
    for (auto it = definitionsByEvent.cbegin(); it != definitionsByEvent.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    // Events that need a definition to be there. One that nobody takes is absent from the map, and
    // value() then gives 0 instead of 1. An event whose handling must not be lost when definitions
    // are renamed belongs in this list.
    for (const QString& event : {tesk::EVENT_TEST_ENGINE, tesk::EVENT_TEST_DATABASE, tesk::EVENT_UPDATE_ENGINE,
                                 tesk::EVENT_REMOVE_ENGINE, tesk::EVENT_RELOAD_ENGINE_CONFIG,
                                 tesk::EVENT_REPORT_STATISTIC_INFO, tesk::rest::IMPORT_CONFIG_IGNITION_EVENT}) {
        EXPECT_EQ(definitionsByEvent.value(event), 1) << event.toStdString();
        tesk::workflow::WorkflowContext context = factory.getTemplateContext();
        // Goes the way of a real event: the factory gets a TESKEvent carrying just the name and
        // has to find the definition for it. This ties the constant to the lookup, where the count
        // above only read the trigger's text.
        const std::unique_ptr<tesk::workflow::BaseWorkflow> workflow(
            factory.createWorkflow(context, tesk::TESKEvent(event)));
        EXPECT_NE(workflow, nullptr) << event.toStdString();
    }
}

} // namespace
