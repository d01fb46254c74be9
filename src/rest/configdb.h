#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMultiMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::rest {

// Keys that name events rather than stored settings: listeners may follow
// them, and hear of them only through setConfigurationWithoutSavingDb().
extern const QSet<QString> g_non_config_keys;

// The configuration store: JSON objects stored under configuration paths.
//
// The validator and listener tables are filled during start-up on the thread
// that builds the core and only read afterwards, without a lock; validation
// and notification then run on whichever thread calls.
class ConfigDb : public QObject
{
    Q_OBJECT

public:
    // Decides whether a value may be stored under a path.
    class Validator
    {
    public:
        virtual ~Validator() = default;

        // The error text for the value; empty when it is valid.
        virtual QString validate(const QVariantMap& value) = 0;
        // True only when the key is present and holds a real bool (not a
        // number, not the text "true").
        virtual bool validateBoolValue(const QVariantMap& value, const QString& key) const;

        // Runs validate(), always replacing error with its text; true when
        // the text is empty. A refusal is logged with the path.
        bool validateConfig(const QString& path, const QVariantMap& value, QString& error);
    };

    // Follows configuration paths. Kept free of out-of-line code so that
    // listeners in libraries below this one need not link it.
    class Listener
    {
    public:
        virtual ~Listener() = default;

        // Called with the whole configuration object of a followed path, once
        // when the listener is added and again after every stored change of
        // it, on the thread that added it or stored the change.
        virtual void notify(const QString& key, const QVariantMap& configuration) = 0;

        // The configuration paths this listener follows.
        virtual QList<QString> registerFor() = 0;
    };

    explicit ConfigDb(QObject* parent = nullptr);
    // Deletes every validator; listeners belong to their owners.
    ~ConfigDb() override;

    // Runs the path's validator; false, with error left as it was, when the
    // path has none. Any thread.
    bool validateConfiguration(const QString& path, const QVariantMap& value, QString& error) const;
    // Takes ownership of the validator; the path's previous one is deleted.
    // Start-up thread only.
    void addValidator(const QString& path, Validator* validator);
    // Tells the path's listeners the value, newest first, on the calling
    // thread; nothing is validated, stored or audited. Any thread.
    void setConfigurationWithoutSavingDb(const QString& path, const QVariantMap& value);

protected:
    // Puts the listener ahead of those already following the path, so that it
    // is told first. Not owned. Start-up thread only.
    void insertListener(const QString& path, Listener* listener);
    // Tells the path's listeners the value, newest first, over a copy of the
    // list: a listener may register others while it is told. An exception of
    // a listener passes to the caller and the rest are not told.
    void notifyListeners(const QString& path, const QVariantMap& value);

private:
    QMultiMap<QString, Listener*> m_listeners;
    QMap<QString, Validator*> m_validators;
};

} // namespace tesk::rest
