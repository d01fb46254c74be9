#pragma once

#include <QtCore/QSettings>
#include <QtCore/QString>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

// The internal event whose workflow imports a configuration package named by
// the ignition file.
inline const QString IMPORT_CONFIG_IGNITION_EVENT = QStringLiteral("IMPORT_CONFIG_IGNITION");

// The ignition file: an INI file that answers the first-start wizard in
// advance (EULA, first administrator account, configuration to import,
// SameSite attribute of the session cookie, skipping the start-up pages).
// The core builds one per start, after its modules are ready, and calls
// process() once on the thread that initialised them.
//
// The file itself is only read, never changed, moved or deleted: what keeps
// it from being applied twice is the welcome wizard's finished flag in the
// configuration store. Until that flag is set, every start applies the
// whole file again; what an earlier start already applied (an import whose
// values are stored, an account of the file's name) counts as done, so a
// corrected file finishes a start that stopped half way. Its values are all
// checked before anything is written.
class IgnitionConfig
{
public:
    // The keys of the file that are read here.
    static const QString EULA_KEY;
    static const QString USER_NAME_KEY;
    static const QString USER_PASSWORD_KEY;
    static const QString USER_EMAIL_KEY;
    static const QString USER_APIKEY_KEY;
    static const QString CONFIG_IMPORT_KEY;
    static const QString CONFIG_IMPORT_PASS;
    static const QString SKIP_STARTUP_PAGES;
    static const QString SESSION_COOKIE_SAMESITE;

    // Opens the settings on the path (INI). A path that holds something
    // other than a regular file, or values the settings library would decode
    // into typed ones ("@Variant(" and the like), is never read: process()
    // refuses it. The registry is not owned; it must hold the configuration store, the
    // schema configuration store, the workflow factory and the process-wide
    // state while process() runs.
    IgnitionConfig(const QString& path, tesk::ServiceRegistry* registry);
    IgnitionConfig(const IgnitionConfig&) = delete;
    IgnitionConfig& operator=(const IgnitionConfig&) = delete;

    // Applies the file and logs the outcome under "common.ignition". What
    // the file itself or the stores refuse ends it with a log line; an
    // exception a service throws passes to the caller. Secrets of the file
    // never reach a log line.
    void process();

private:
    // Each step throws the component's own exception on failure.
    void checkIgnitionFile();
    // Checks what the later steps would write (the cookie setting, the
    // schema file, the account) before the first write; nothing once the
    // wizard is finished.
    void checkValues();
    void checkSkipStartupPages();
    void checkWizardState();
    void checkForEula();
    void importConfig(bool& created);
    void importSchema();
    void createUser(bool& created);
    void createSameSite();
    // Finishes the wizard and, outside import mode, removes its account;
    // false (logged as a warning) when either fails.
    bool finalize();

    // The value of the key as text (a list comma-joined, as the file has
    // it); the default when the key is absent.
    QString text(const QString& key, const QString& defaultValue = QString()) const;
    // The file's import path, a relative one taken below the ignition
    // file's folder.
    QString importPath() const;
    // The schema file's content as a map; throws when it cannot be read or
    // is not JSON.
    QVariantMap importDocument() const;
    // The account the file names, as the user feature takes it; empty when
    // it names none. Throws for a name without password or e-mail, or the
    // other way round.
    QVariantMap account() const;
    // Whether a local account of the file's name is there already.
    bool accountExists() const;
    QVariantMap cookie() const;

    // Why the file is refused before the settings read it; empty when not.
    const QString refusal;
    QSettings settings;
    tesk::ServiceRegistry* const registry;
    bool importMode = false;
};

} // namespace tesk::rest
