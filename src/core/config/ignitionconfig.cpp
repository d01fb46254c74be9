/*
 * Applies an INI file that stands in for the first-start wizard. process() runs the steps in a
 * fixed order; a step ends the run by throwing IgnitionException, which process() catches and
 * turns into a log line. importMode, set once at the top of process(), chooses between a package
 * imported by a workflow and a JSON schema import followed by account creation. finalize() alone
 * sets the wizard's finished flag, so a run that stops before it is repeated at the next start.
 * The services come from the registry at the time a step needs them.
 */
#include "core/config/ignitionconfig.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/config/configvalidator.h"
#include "common/foundation/exception.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/teskevent.h"
#include "core/config/coreconfigkeys.h"
#include "core/logcategory.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "rest/intropagevalidator.h"
#include "rest/sessioncookievalidator.h"
#include "rest/welcomewizardvalidator.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "users/userfeature.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <memory>

#include <sys/stat.h>

namespace tesk::rest {

// QSettings reads the part before the slash as the INI section: "user/name" is the entry "name"
// below "[user]".
const QString IgnitionConfig::EULA_KEY = QStringLiteral("eula");
const QString IgnitionConfig::USER_NAME_KEY = QStringLiteral("user/name");
const QString IgnitionConfig::USER_PASSWORD_KEY = QStringLiteral("user/password");
const QString IgnitionConfig::USER_EMAIL_KEY = QStringLiteral("user/email");
const QString IgnitionConfig::USER_APIKEY_KEY = QStringLiteral("user/apikey");
const QString IgnitionConfig::CONFIG_IMPORT_KEY = QStringLiteral("config/import");
const QString IgnitionConfig::CONFIG_IMPORT_PASS = QStringLiteral("config/import_password");
const QString IgnitionConfig::SKIP_STARTUP_PAGES = QStringLiteral("internal/skip_startup_pages");
const QString IgnitionConfig::SESSION_COOKIE_SAMESITE = QStringLiteral("security/session_cookie_samesite");

// A named namespace keeps these apart from other sources of a unity build.
namespace ignition {

// Keys of the process configuration an installation may leave in the file;
// accepted, read elsewhere.
const QList<QString> processConfigKeys = {
    core::corekeys::KEY_DBSERVER_TYPE,
    core::corekeys::KEY_DBSERVER_HOST,
    core::corekeys::KEY_DBSERVER_PORT,
    core::corekeys::KEY_DBSERVER_DBNAME,
    core::corekeys::KEY_DBSERVER_USER,
    core::corekeys::KEY_DBSERVER_PASSWORD,
    core::corekeys::KEY_DBSERVER_PRIVATE_PASSWORD,
    core::corekeys::KEY_DBSERVER_PRIVATE_USERNAME,
    core::corekeys::KEY_DBSERVER_CURRENT_HOST,
    core::corekeys::KEY_INSTANCE_NAME,
    QStringLiteral("global/storage_path"),
    core::corekeys::KEY_DBMODE,
    core::corekeys::KEY_SKIP_UPGRADE_SCAN_DATA,
    core::corekeys::KEY_REDIS_HOST,
    core::corekeys::KEY_REDIS_PORT,
    core::corekeys::KEY_REDIS_PASSWORD,
    core::corekeys::KEY_NSH2_HOST,
    core::corekeys::KEY_NSH2_PORT,
    core::corekeys::KEY_NSH2_WORKER_COUNT,
    core::corekeys::KEY_MQRB_SERVER,
    core::corekeys::KEY_MQRB_PORT,
    core::corekeys::KEY_MQRB_USER,
    core::corekeys::KEY_MQRB_PASSWORD,
};

// Stands in for an absent key only; a key that is present without a value stays an empty text and
// goes to the cookie validator like that.
const QString DEFAULT_SAMESITE = QStringLiteral("Lax");

// The first two names are read from the context after the import workflow has run, the other three
// are set before it.
const QString WORKFLOW_RESULT = QStringLiteral("workflow.result");
const QString WORKFLOW_ERROR_MESSAGE = QStringLiteral("errorMessage");
const QString IMPORT_FILE_PATH = QStringLiteral("_internal.header.filepath");
const QString IMPORT_PASSWORD = QStringLiteral("_internal.header.password");
const QString IMPORT_FILE_NAME = QStringLiteral("_internal.header.filename");

// Ends process() early; never leaves it.
struct IgnitionException
{
    // The kind decides how process() reports the end: Failure gives an error line with the message
    // as reason, NothingToDo a debug line without it.
    enum Kind {
        Failure = 0,
        NothingToDo = 1,
    };

    Kind kind;
    QString message;
};

// Only builds the exception; the run goes on unless the caller throws what this returns.
IgnitionException failure(const QString& message)
{
    return {IgnitionException::Failure, message};
}

IgnitionException nothingToDo(const QString& message = QString())
{
    return {IgnitionException::NothingToDo, message};
}

// The file's keys: the base check for missing and unknown keys, then every
// required key must hold a value.
class IgnitionConfigValidator : public config::ConfigValidator
{
public:
    explicit IgnitionConfigValidator(const QSettings& settings)
        : ConfigValidator(settings)
    {
        requiredKeys << IgnitionConfig::EULA_KEY;
        optionalKeys << IgnitionConfig::USER_NAME_KEY << IgnitionConfig::USER_PASSWORD_KEY
                     << IgnitionConfig::USER_EMAIL_KEY << IgnitionConfig::USER_APIKEY_KEY
                     << IgnitionConfig::CONFIG_IMPORT_KEY << IgnitionConfig::CONFIG_IMPORT_PASS
                     << IgnitionConfig::SKIP_STARTUP_PAGES << IgnitionConfig::SESSION_COOKIE_SAMESITE
                     << processConfigKeys;
    }

    void validate() override
    {
        ConfigValidator::validate();
        // A key can be present and still hold nothing: a bare "eula=" is listed among the keys,
        // but gives an empty text here and is refused.
        for (const QString& key : std::as_const(requiredKeys)) {
            if (config::ConfigLoader::valueText(settings.value(key)).isEmpty())
                throw ConfigException(QStringLiteral("%1 is empty").arg(key));
        }
    }
};

// The registry's service of type T; a missing one ends the run.
template<typename T>
T* requireService(const ServiceRegistry* registry, const char* name)
{
    // A null registry is treated like one that lacks the service, so callers need no check of
    // their own.
    T* const service = registry ? registry->get<T>() : nullptr;
    if (!service)
        throw failure(QStringLiteral("Cannot find service \"%1\"").arg(QLatin1String(name)));
    return service;
}

ConfigDb* configDb(const ServiceRegistry* registry)
{
    return requireService<ConfigDb>(registry, "ConfigDb");
}

UserFeature* userFeature(const ServiceRegistry* registry)
{
    // The cast gives null both when the store has no such feature and when the feature is of
    // another type; either one ends the run.
    auto* const users = qobject_cast<UserFeature*>(configDb(registry)->selectConfigFeature(USER));
    if (!users)
        throw failure(QStringLiteral("Cannot find service \"UserFeature\""));
    return users;
}

// Why the file at the path may not be read: reading a FIFO would wait for a
// writer, and decoding a forged typed value can ask for gigabytes. Empty for
// a regular file without such values, and for no file at all.
QString refusalOf(const QString& path)
{
    // stat() follows symbolic links, so a link to a regular file is accepted. If it fails, no
    // refusal is given and checkIgnitionFile() decides what the missing file means.
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("ignition file \"%1\" is not a regular file").arg(path);
    // This runs inside the constructor's initialiser list, so the exception is turned into text
    // here and raised as a failure later by checkIgnitionFile().
    try {
        config::ConfigLoader::refuseEncodedValues(path);
    } catch (const ConfigException& e) {
        return QStringLiteral("ignition file invalid, %1").arg(e.message());
    }
    return QString();
}

// Any text but empty, the digit zero and "false" in any letter case.
bool isTrue(const QString& text)
{
    // "1", "yes" and also "no" are therefore true, while "0", "False" and an empty text are false.
    return QVariant(text).toBool();
}

} // namespace ignition

// The order of the members in the class matters: refusal is declared before settings and so is
// ready when settings picks its path. A refused file is replaced by an empty path and its content
// is not parsed.
IgnitionConfig::IgnitionConfig(const QString& path, tesk::ServiceRegistry* registry)
    : refusal(ignition::refusalOf(path))
    , settings(refusal.isEmpty() ? path : QString(), QSettings::IniFormat)
    , registry(registry)
{
}

void IgnitionConfig::process()
{
    TESK_LOG(Log::DEBUG, 3369, core::ignitionLogCategory(), QStringLiteral("Check for ignition config"));
    // Both values are needed. A path without a password means a JSON schema for importSchema(); a
    // password without a path means no import at all. For a refused file both texts are empty, so
    // this is false.
    importMode = !text(CONFIG_IMPORT_PASS).isEmpty() && !text(CONFIG_IMPORT_KEY).isEmpty();
    try {
        bool created = false;
        // Must come first: the later steps read values on the assumption that the file exists, has
        // been parsed and holds its required keys.
        checkIgnitionFile();
        checkValues();
        // Stands before the wizard check, so the start-up page setting is stored from the file at
        // every start, even when the wizard is finished and the next step ends the run.
        checkSkipStartupPages();
        checkWizardState();
        checkForEula();
        if (importMode) {
            importConfig(created);
        } else {
            importSchema();
            createUser(created);
        }
        createSameSite();
        // Without an account the wizard is left unfinished, so that somebody can still create one
        // there. The import and the cookie setting stay stored, and the next start goes through
        // the file again.
        if (!created) {
            TESK_LOG(Log::INFO, 4809, core::ignitionLogCategory(),
                     QStringLiteral("Ignition file processed without creating local admin account"));
        } else if (finalize()) {
            TESK_LOG(Log::INFO, 3372, core::ignitionLogCategory(), QStringLiteral("Ignition file processed"));
        } else {
            TESK_LOG(Log::ERROR, 3373, core::ignitionLogCategory(), QStringLiteral("Ignition file processing failed"));
        }
    } catch (const ignition::IgnitionException& e) {
        if (e.kind == ignition::IgnitionException::NothingToDo) {
            TESK_LOG(Log::DEBUG, 3371, core::ignitionLogCategory(),
                     QStringLiteral("Ignition file processing not needed"));
            return;
        }
        TESK_LOG(Log::ERROR, 3370, core::ignitionLogCategory(),
                 QStringLiteral("Failed to initialize the product with config file"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message));
    }
}

void IgnitionConfig::checkIgnitionFile()
{
    // Has to precede the file check: a refused file was opened under an empty path and would
    // otherwise pass for a missing one.
    if (!refusal.isEmpty())
        throw ignition::failure(refusal);
    // Listing the keys parses every section, so that the status covers the
    // whole file.
    settings.allKeys();
    // A missing file and one that QSettings reports an error for end alike, as nothing to do and
    // not as a failure.
    if (!QFileInfo::exists(settings.fileName()) || settings.status() != QSettings::NoError)
        throw ignition::nothingToDo();
    try {
        ignition::IgnitionConfigValidator(settings).validate();
    } catch (const ConfigException& e) {
        throw ignition::failure(QStringLiteral("ignition file invalid, %1").arg(e.message()));
    }
    TESK_LOG(Log::INFO, 3374, core::ignitionLogCategory(), QStringLiteral("Ignition file present processing"));
}

void IgnitionConfig::checkValues()
{
    const QVariantMap wizard = ignition::configDb(registry)->getConfiguration(WELCOME_WIZARD_CONFIG_PATH);
    // The values no longer matter then, because checkWizardState() ends the run before one of the
    // checked steps is reached.
    if (wizard.value(WELCOME_WIZARD_FINISHED_KEY).toBool())
        return;
    // The validator answers with a text, and an empty one means accepted. It gets the same map
    // that createSameSite() stores later.
    if (!SessionCookieValidator().validate(cookie()).isEmpty())
        throw ignition::failure(QStringLiteral("Invalid value for %1").arg(SESSION_COOKIE_SAMESITE));
    // An import package is the import workflow's to read.
    if (importMode)
        return;
    // The result is dropped; the call is made for its exceptions, so that an unreadable or
    // malformed file stops the run before the first write.
    if (!text(CONFIG_IMPORT_KEY).isEmpty())
        importDocument();
    const QVariantMap user = account();
    if (user.isEmpty())
        return;
    // createUser() makes no account in this case, so there is no new one to check.
    if (accountExists())
        return;
    QString error;
    ignition::userFeature(registry)->checkNewUser(user, error);
    if (!error.isEmpty())
        throw ignition::failure(QStringLiteral("failed to save user, %1").arg(error));
}

void IgnitionConfig::checkSkipStartupPages()
{
    const bool skip = ignition::isTrue(text(SKIP_STARTUP_PAGES));
    ConfigDb* const store = ignition::configDb(registry);
    // The stored page is read, changed and written back whole, so its other entries survive.
    QVariantMap page = store->getConfiguration(FIRST_START_PAGE_CONFIG_PATH);
    page.insert(FIRST_START_PAGE_SKIP_KEY, skip);
    // The finished mark is set for a skip but not taken back without one: if the file later says
    // false, the stored mark stays as it was.
    if (skip) {
        page.insert(FIRST_START_PAGE_FINISHED_KEY, true);
        GlobalAsset* const asset = registry ? registry->get<GlobalAsset>() : nullptr;
        if (!asset)
            throw ignition::failure(QStringLiteral("Can not get Migration status"));
        MigrationStruct migration = asset->getMigrationStage();
        // Both conditions must hold for the migration to be confirmed. One that is FINISHED at 60
        // percent, or at 100 percent in another status, is left alone.
        if (migration.status == FINISHED && migration.percentage == 100) {
            migration.confirmed = true;
            asset->updateMigrationStage(migration);
        }
    }
    QString error;
    if (!store->setConfiguration(FIRST_START_PAGE_CONFIG_PATH, page, QString(), error))
        throw ignition::failure(QStringLiteral("Invalid value for %1").arg(SKIP_STARTUP_PAGES));
}

void IgnitionConfig::checkWizardState()
{
    const QVariantMap wizard = ignition::configDb(registry)->getConfiguration(WELCOME_WIZARD_CONFIG_PATH);
    if (wizard.value(WELCOME_WIZARD_FINISHED_KEY).toBool())
        throw ignition::nothingToDo(QStringLiteral("welcome wizard already finished"));
}

void IgnitionConfig::checkForEula()
{
    // Validation has made sure that the key holds something; here the value must also count as
    // true. "eula=false" passes the validator and fails at this point.
    if (!ignition::isTrue(text(EULA_KEY)))
        throw ignition::failure(QStringLiteral("eula not accepted"));
    TESK_LOG(Log::INFO, 3375, core::ignitionLogCategory(), QStringLiteral("Ignition: eula accepted"));
}

void IgnitionConfig::importConfig(bool& created)
{
    created = false;
    const QString path = importPath();
    auto* const factory = ignition::requireService<workflow::WorkflowFactory>(registry, "WorkflowFactory");
    // The workflow takes its input from this context and leaves its outcome there, so the file's
    // path, password and name go in before it is created and the result is read after it ran.
    workflow::WorkflowContext context = factory->getTemplateContext();
    context.insert(ignition::IMPORT_FILE_PATH, path);
    context.insert(ignition::IMPORT_PASSWORD, text(CONFIG_IMPORT_PASS));
    context.insert(ignition::IMPORT_FILE_NAME, QFileInfo(path).fileName());
    // Without a workflow for the event nothing is imported: a failed import.
    const std::unique_ptr<workflow::BaseWorkflow> run(
        factory->createWorkflow(context, TESKEvent(IMPORT_CONFIG_IGNITION_EVENT)));
    if (run)
        run->run();
    // A result variable that was not set reads as false, so a run that ended without a result
    // counts as failed too.
    if (!context.m_variables.value(ignition::WORKFLOW_RESULT).toBool()) {
        TESK_LOG(Log::INFO, 5116, core::ignitionLogCategory(),
                 QStringLiteral("Ignition: Failed to import config from the package"),
                 Log::createLogParameter(QStringLiteral("schemaImportPath"), path),
                 Log::createLogParameter(QStringLiteral("errorMessage"),
                                         context.m_variables.value(ignition::WORKFLOW_ERROR_MESSAGE).toString()));
        throw ignition::failure(QStringLiteral("Failed import file, %1").arg(path));
    }
    TESK_LOG(Log::INFO, 5115, core::ignitionLogCategory(),
             QStringLiteral("Ignition: Config package has been imported!"),
             Log::createLogParameter(QStringLiteral("schemaImportPath"), path));
    // No account is created in this method. The flag makes process() go on to finalize(), since
    // the package is expected to bring the accounts.
    created = true;
}

void IgnitionConfig::importSchema()
{
    // Reached outside import mode only, so a path found here came without an import password and
    // names a JSON document.
    if (text(CONFIG_IMPORT_KEY).isEmpty())
        return;
    auto* const schema = ignition::requireService<schemaconfig::SchemaConfig>(registry, "SchemaConfig");
    QString error;
    // Values stored already (by an earlier start that stopped later on) are
    // an import done.
    if (!schema->importConfig(importDocument(), QString(), &error, false) && error != schemaconfig::SAME_ERROR)
        throw ignition::failure(QStringLiteral("failed to import config, %1").arg(error));
    TESK_LOG(Log::INFO, 3377, core::ignitionLogCategory(), QStringLiteral("Ignition: config imported"));
}

// created tells process() whether the file's account now exists, be it made here or by an earlier
// start. It stays false when the file names none, and the wizard is then not finished.
void IgnitionConfig::createUser(bool& created)
{
    created = false;
    const QVariantMap user = account();
    if (user.isEmpty()) {
        TESK_LOG(Log::INFO, 4035, core::ignitionLogCategory(),
                 QStringLiteral("Local admin account auto creation skipped, no pre-defined info found"));
        return;
    }
    // An earlier start that stopped later on made it already.
    if (accountExists()) {
        created = true;
        return;
    }
    QString error;
    ignition::userFeature(registry)->createUser(user, error);
    // Success is judged by the error text alone, so an empty text means that the account was made.
    if (!error.isEmpty())
        throw ignition::failure(QStringLiteral("failed to save user, %1").arg(error));
    TESK_LOG(Log::INFO, 3376, core::ignitionLogCategory(), QStringLiteral("Ignition: user created"));
    created = true;
}

// Runs after either kind of import, so the value of the file, or "Lax" when it has none, is the
// last one written to this path.
void IgnitionConfig::createSameSite()
{
    QString error;
    if (!ignition::configDb(registry)->setConfiguration(SESSION_COOKIE_CONFIG_PATH, cookie(), QString(), error))
        throw ignition::failure(QStringLiteral("Invalid value for %1").arg(SESSION_COOKIE_SAMESITE));
}

bool IgnitionConfig::finalize()
{
    ConfigDb* const store = ignition::configDb(registry);
    QVariantMap wizard = store->getConfiguration(WELCOME_WIZARD_CONFIG_PATH);
    wizard.insert(WELCOME_WIZARD_FINISHED_KEY, true);
    QString error;
    // The flag is stored before the wizard's account is removed: if the store refuses it, the
    // wizard is still open and its account still there to use it.
    if (!store->setConfiguration(WELCOME_WIZARD_CONFIG_PATH, wizard, QString(), error)) {
        TESK_LOG(Log::WARNING, 3378, core::ignitionLogCategory(), QStringLiteral("Failed to finish welcome wizard"));
        return false;
    }
    // An imported package brings its own accounts; the wizard's stays.
    if (importMode)
        return true;
    UserFeature* const users = ignition::userFeature(registry);
    const quint64 wizardUser = users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME);
    // User ids start above 0 here; 0 is the answer for a name that was not found.
    if (wizardUser == 0) {
        TESK_LOG(Log::WARNING, 3379, core::ignitionLogCategory(), QStringLiteral("Welcome wizard user not found"));
        return false;
    }
    if (!users->deleteUser(wizardUser)) {
        TESK_LOG(Log::WARNING, 3380, core::ignitionLogCategory(),
                 QStringLiteral("Failed to remove welcome wizard user"));
        return false;
    }
    return true;
}

QString IgnitionConfig::text(const QString& key, const QString& defaultValue) const
{
    // contains() keeps an absent key apart from an empty one. For
    // "security/session_cookie_samesite" left out the default applies, for the same key with
    // nothing behind it the result is empty.
    return settings.contains(key) ? config::ConfigLoader::valueText(settings.value(key)) : defaultValue;
}

QString IgnitionConfig::importPath() const
{
    // absoluteFilePath() returns an absolute path unchanged. With the ignition file in "/etc/app",
    // "pkg/a.json" becomes "/etc/app/pkg/a.json", while "/tmp/a.json" stays as it is.
    return QDir(QFileInfo(settings.fileName()).absolutePath()).absoluteFilePath(text(CONFIG_IMPORT_KEY));
}

QVariantMap IgnitionConfig::importDocument() const
{
    const QString path = importPath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ignition::failure(QStringLiteral("failed to open import file, %1").arg(path));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw ignition::failure(QStringLiteral("import file format invalid, %1").arg(path));
    // A document whose top level is an array parses without an error, but has no object and so
    // gives an empty map.
    return document.object().toVariantMap();
}

QVariantMap IgnitionConfig::account() const
{
    const QString name = text(USER_NAME_KEY);
    const QString password = text(USER_PASSWORD_KEY);
    const QString email = text(USER_EMAIL_KEY);
    const QString apiKey = text(USER_APIKEY_KEY);
    // Without a name the other three values must be empty too, or the file is refused; a lone API
    // key is enough for that. With a name, password and e-mail are required and the API key may be
    // empty.
    if (name.isEmpty()) {
        if (!password.isEmpty() || !email.isEmpty() || !apiKey.isEmpty())
            throw ignition::failure(QStringLiteral("user input is invalid"));
        return {};
    }
    if (password.isEmpty() || email.isEmpty())
        throw ignition::failure(QStringLiteral("user input is invalid"));
    // The file has no key for the display name, the role or the directory: the name serves twice,
    // and the account is a local one with the administrator role.
    return {
        {entitykey::DIRECTORY_ID, LOCAL_DIRECTORY_ID},
        {entitykey::NAME, name},
        {entitykey::DISPLAY_NAME, name},
        {entitykey::ROLES, QStringList{ADMINISTRATOR_ROLE_ID}},
        {entitykey::PASSWORD, password},
        {entitykey::EMAIL, email},
        {entitykey::API_KEY, apiKey},
    };
}

bool IgnitionConfig::accountExists() const
{
    // The wizard's own account is removed once the file's is there: it never
    // stands for the file's.
    const QString name = text(USER_NAME_KEY);
    // For the wizard's own name the lookup is skipped and the answer is false, so createUser()
    // does not take that account for its own. Otherwise an id of 0 means that no such user was
    // found.
    return name != UserFeature::WELCOME_WIZARD_USER_NAME
        && ignition::userFeature(registry)->_getUserByNameUnderDirectory(name, LOCAL_DIRECTORY_ID).id() != 0;
}

QVariantMap IgnitionConfig::cookie() const
{
    // checkValues() and createSameSite() both build the map here, so what is stored is what was
    // checked.
    return {{SESSION_COOKIE_SAMESITE_KEY, text(SESSION_COOKIE_SAMESITE, ignition::DEFAULT_SAMESITE)}};
}

} // namespace tesk::rest
