#pragma once

#include "common/foundation/thread/eventloopthread.h"
#include "rest/configdb.h"

#include <QtCore/QMutex>
#include <QtCore/QTimer>

namespace tesk::core {

class CloudDb;
class Quarantine;

// The configuration path of the cloud settings.
inline const QString CLOUD_CONFIGURATION_KEY = QStringLiteral("/admin/config/cloud");

// Sends quarantined files to cloud analysis and keeps the running analyses
// followed, by posting events to the internal event handler, whose event
// workflows answer each with one reply of the same name.
//
// Update cycle: "cloud_query_freq" seconds after the previous reply (or a
// settings change) it posts EVENT_UPDATE_CLOUD_PROCESSES. Sending cycle,
// while "cloud_quarantine_files" is on: every "cloud_quarantine_send_freq"
// seconds it posts EVENT_CLOUD_QUARANTINED_FILE for each file of the
// quarantine's cloud-upload cache not being analysed, in ascending id order,
// and waits for every reply before the next cycle; the first cycle after a
// settings change rebuilds the cache from the database. Intervals above
// 2147483 s are used as 2147483 s.
//
// notify() runs on the caller's thread and hands the settings over under a
// mutex; everything else runs on the service's own thread, which owns both
// timers. The three services are not owned and must outlive the thread.
// Reports by the log only ("core.cloud"); nothing throws.
class Cloud : public EventLoopThread, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    Cloud(QObject* eventReceiver, CloudDb* cloudDb, Quarantine* quarantine);
    ~Cloud() override;

    void notify(const QString& key, const QVariantMap& configuration) override;
    QList<QString> registerFor() override;

Q_SIGNALS:
    void newConfiguration_signal();

public Q_SLOTS:
    // Connected to the store's signals: while sending is on, the quarantine's
    // cache follows the request (being analysed; finished or failed).
    void insertCloudRequest_slot(const QString& fileId);
    void finishCloudRequest_slot(const QString& fileId, const QString& state);

private Q_SLOTS:
    void startUpdate_slot();
    void checkQuarantine_slot();
    void newConfiguration_slot();

protected:
    void customEvent(QEvent* event) override;
    void init() override;
    void deinit() override;

private:
    friend class CloudTestAccess;

    struct Settings
    {
        bool sendQuarantinedFiles = false;
        quint64 sendInterval = 0;  // seconds
        quint64 queryInterval = 0; // seconds
    };

    Settings settings() const;
    void initCacheQuarantineFromDb();

    QObject* eventReceiver;
    CloudDb* cloudDb;
    Quarantine* quarantine;
    QTimer updateTimer;
    QTimer sendTimer;
    mutable QMutex settingsMutex;
    Settings m_settings;
    // The service thread's copy of whether sending is on.
    bool sendQuarantinedFiles = false;
    qint64 pendingUploads = 0;
    bool reloadCache = false;
};

} // namespace tesk::core
