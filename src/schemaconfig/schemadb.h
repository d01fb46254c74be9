#pragma once

#include "common/extension/dbprivate.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <mutex>

namespace tesk::schemaconfig {

class SchemaDBTestAccess;

// The stored schema configuration: one current document (JSON text) in the
// database and a history of diff-match-patch patches, one per save, each
// from the text stored before to the text saved. Instances that share the
// database follow each other's saves through the "on_config_changed" event.
//
// init() runs once, before the object is shared. getLatestConfiguration()
// and updateNewConfiguration() run on the caller's thread, from any threads;
// saves run one at a time. The signals are emitted from init()'s thread and
// from the module's event thread; connect them queued. The extension
// manager must outlive the object.
class SchemaDB : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    SchemaDB();
    // Withdraws the event booking first, so no event reaches a half-destroyed object.
    ~SchemaDB() override;

    // Checks the schema version, books "on_config_changed" and reads the
    // latest document: found -> loadConfiguration_signal(text); none stored
    // -> loadDefaultConfiguration_signal(); a failed read is logged (ERROR
    // 4003) and emits neither, so a configuration that may exist is never
    // replaced by the defaults. Throws what DbPrivate::init() throws.
    void init(Extension::ExtensionManager* extensionManager) override;

    // The latest stored document; "" when none is stored (INFO 4004) and
    // when the read failed (ERROR 4003).
    QString getLatestConfiguration();

    // Reloads the configuration when another writer changed the stored text.
    void handleEvent(const QVariantMap& event) override;

Q_SIGNALS:
    void loadConfiguration_signal(const QString& configuration);
    void loadDefaultConfiguration_signal();

public Q_SLOTS:
    // Stores the document as the current one. Unless skipHistory, first
    // writes the patch from the latest stored text to it (none when the
    // texts are equal); a failed read of that text or a failed history write
    // leaves the current document as it was. A history row stays when the
    // document write after it fails. *ok (when given) and the result are
    // true only when every write succeeded.
    bool updateNewConfiguration(const QString& configuration, bool* ok, bool skipHistory);

private:
    friend class SchemaDBTestAccess;

    enum class Latest { Found, Missing, Failed };
    // The latest stored text into *text; logs 4004 or 4003 as
    // getLatestConfiguration() describes.
    Latest readLatest(QString* text) const;
    // Runs a command that answers no rows; logs a failure under `what`.
    bool write(const QString& command, const QString& argument, int messageId, const QString& what) const;

    // Serialises saves and event reloads, so that a patch is always made
    // against the text the previous save stored, and an event never takes
    // our own save, not yet recorded as loaded, for another writer's.
    std::mutex m_saveLock;
    // The text the store last loaded or saved; guarded by m_saveLock.
    QString m_loaded;
};

} // namespace tesk::schemaconfig
