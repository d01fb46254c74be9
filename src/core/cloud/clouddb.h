#pragma once

#include "core/cloud/cloudrequeststate.h"

#include "common/extension/dbprivate.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <string>

namespace tesk::core {

// One submission of a quarantined file to a cloud-capable engine.
struct CloudRequest
{
    QString dataId;
    QString reserved; // written empty, never read
    QString fileId;
    QString state = CloudRequestState::INVALID;
    quint64 startTime = 0; // milliseconds since the epoch
    QString cloudDataId;
    QString result; // the engine's latest result, a JSON object text
    QString engineId;
};

// What a cloud engine answered.
struct CloudDetails
{
    QString cloudDataId;
    QString result;
    QString engineId;
};

// A request whose analysis still runs.
struct CloudRequestInProgress
{
    QString reserved;
    QString engineId;
    QString cloudDataId;
};

// A quarantined file with a request in one of these states is not taken
// into the cloud-upload cache when the cache is rebuilt from the database.
inline const QSet<QString> NO_SUBMIT_STATES{CloudRequestState::FINISHED, CloudRequestState::UPLOADING,
                                            CloudRequestState::ANALYZING};

// The records of the cloud requests (schema "cloud", version 3) and the
// in-memory list of the requests whose analysis runs. Any thread, also at
// once: the database commands take no lock of this store, and one mutex
// guards the in-progress list, held only for the map operation. Failures
// are logged ("core.cloud"; linking as 4308 under "core.quarantine") and
// reported by the result only; nothing throws but init(). The signals are
// emitted on the calling thread.
class CloudDb : public QObject, public tesk::sql::DbPrivate
{
    Q_OBJECT

public:
    CloudDb();
    ~CloudDb() override;

    // The base's init (throws on a schema-version mismatch, and then sends
    // nothing), then this instance's "UPLOADING" and "ANALYZING" requests,
    // left by an earlier run, become "NOT_ANALYZED".
    void init(tesk::Extension::ExtensionManager* extensionManager) override;

    // Emits insertCloudRequest_signal(fileId) once stored.
    void insertRequest(const CloudRequest& request);
    bool updateRequestState(const QString& dataId, const QString& state);
    // Emits finishCloudRequest_signal with the request's file id when the
    // store answered one; true on success, also when it answered none.
    bool finishRequest(const QString& dataId, const QString& state);
    void updateResult(const QString& dataId, const QString& result);
    void setDetails(const QString& dataId, const CloudDetails& details);
    void linkCloud(const QString& fileId, const QString& dataId);
    // instanceId 0: this instance. False, with request untouched, when the
    // request is unknown (not logged) or the read failed (logged).
    bool getRequest(const QString& dataId, CloudRequest& request, short instanceId);

    // True for a JSON object text with a "data_id" of text, number or
    // boolean, whose text goes to cloudDataId (left alone otherwise).
    static bool validateResult(const std::string& result, QString* cloudDataId);

    // Empty data ids are ignored; an entry is replaced.
    void addToInProgressRequestList(const QString& dataId, const CloudRequestInProgress& entry);
    void removeFromInProgressRequestList(const QString& dataId);
    // An empty record when there is none.
    CloudRequestInProgress getInProgressRequest(const QString& dataId);
    // Ascending.
    QList<QString> getInProgressRequestDataIds();

Q_SIGNALS:
    void insertCloudRequest_signal(const QString& fileId);
    void finishCloudRequest_signal(const QString& fileId, const QString& state);

private:
    void cleanUpInProgressFile();

    QMutex m_inProgressMutex;
    QMap<QString, CloudRequestInProgress> m_inProgress;
};

} // namespace tesk::core
